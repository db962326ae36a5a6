/*
 * Builds both buttons as children of the dialog but leaves the row unparented for the caller to
 * place; Cancel has auto-default off, so Enter still presses OK.
 */
#include "ui/KXDialogButtons.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>

TKXDialogButtons KXMakeOkCancel(QDialog* dialog, const char* okName, const char* cancelName) {
  auto* ok = new QPushButton("&OK", dialog);
  ok->setObjectName(okName);
  ok->setDefault(true);
  auto* cancel = new QPushButton("&Cancel", dialog);
  cancel->setObjectName(cancelName);
  cancel->setAutoDefault(false);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(ok);
  row->addWidget(cancel);
  return {ok, cancel, row};
}
