#pragma once
// The foot of a dialog: "&OK" (the dialog's default button) and "&Cancel" at the right of
// a row of their own, named "btnOK" and "btnCancel" unless other names are given. The
// dialog connects them and places the row.

class QDialog;
class QHBoxLayout;
class QPushButton;

struct TKXDialogButtons {
  QPushButton* ok;
  QPushButton* cancel;
  QHBoxLayout* row;
};

TKXDialogButtons KXMakeOkCancel(QDialog* dialog, const char* okName = "btnOK", const char* cancelName = "btnCancel");
