#include "ui/KXDialogButtons.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>

TKXDialogButtons KXMakeOkCancel(QDialog* dialog) {
  auto* ok = new QPushButton("&OK", dialog);
  ok->setObjectName("btnOK");
  ok->setDefault(true);
  auto* cancel = new QPushButton("&Cancel", dialog);
  cancel->setObjectName("btnCancel");
  cancel->setAutoDefault(false);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(ok);
  row->addWidget(cancel);
  return {ok, cancel, row};
}
