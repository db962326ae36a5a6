/*
 * Registers the update pages first, then lists them by path in an order that makes the main page
 * item 0.
 */
#include "data/KXPKResourceWeb.h"

#include <QtGlobal>

static void InitWebFiles() { Q_INIT_RESOURCE(KXPKResourceWeb); }

TdmResourceWeb* dmResourceWeb = nullptr;

TdmResourceWeb::TdmResourceWeb() {
  InitWebFiles();
  for (const char* name : {"KXUpdate.htm", "content.css", "KXPostkeeper.jpg"})
    kxrcembContent.Resources().Add().SetResourcePath(std::string(":/letterbell/web/") + name);
}
