// The message box on the screen: a Qt message box, modal over the active window.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"

namespace {

// Takes one button, not a mask; the callers walk kKXButtonOrder and convert bit by bit.
QMessageBox::StandardButton QtButton(TKXMsgButton button) {
  switch (button) {
    case mbOK: return QMessageBox::Ok;
    case mbCancel: return QMessageBox::Cancel;
    case mbYes: return QMessageBox::Yes;
    case mbNo: return QMessageBox::No;
    case mbAbort: return QMessageBox::Abort;
    case mbRetry: return QMessageBox::Retry;
    case mbIgnore: return QMessageBox::Ignore;
  }
  return QMessageBox::NoButton;
}

QMessageBox::Icon QtIcon(TKXMsgIcon icon) {
  switch (icon) {
    case TKXMsgIcon::None: return QMessageBox::NoIcon;
    case TKXMsgIcon::Information: return QMessageBox::Information;
    case TKXMsgIcon::Warning: return QMessageBox::Warning;
    case TKXMsgIcon::Error: return QMessageBox::Critical;
    case TKXMsgIcon::Question: return QMessageBox::Question;
  }
  return QMessageBox::NoIcon;
}

TKXModalResult ShowOnScreen(const TKXShownMessageBox& box) {
  // Without a widget application (engine tools) there is nobody to ask: the default
  // button answers.
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return KXButtonResult(box.DefaultButton);
  // The box starts without buttons, and the loop below adds those in the mask. It must run before
  // the default and escape buttons are set, since Qt looks both up among the buttons already
  // added.
  QMessageBox dialog(QtIcon(box.Icon), QString::fromStdString(box.Caption), QString::fromStdString(box.Text),
                     QMessageBox::NoButton, QApplication::activeWindow());
  for (TKXMsgButton b : kKXButtonOrder)
    if (box.Buttons & b) dialog.addButton(QtButton(b));
  dialog.setDefaultButton(QtButton(box.DefaultButton));
  TKXModalResult escape = KXEscapeAnswer(box.Buttons);
  // Each button has its own result, so at most one matches the escape answer. Yes and No give
  // mrNo, which makes No the button for Esc.
  for (TKXMsgButton b : kKXButtonOrder)
    if (KXButtonResult(b) == escape) dialog.setEscapeButton(QtButton(b));
  dialog.exec();
  auto* clicked = dialog.clickedButton();
  if (!clicked) return escape;
  QMessageBox::StandardButton pressed = dialog.standardButton(clicked);
  // Translates Qt's button back by trying each of ours: QMessageBox::Yes matches mbYes and gives
  // mrYes.
  for (TKXMsgButton b : kKXButtonOrder)
    if (QtButton(b) == pressed) return KXButtonResult(b);
  return escape;
}

// Initialising this constant installs the hook that TKXMessageBox::Show looks up; until then Show
// answers with the default button.
[[maybe_unused]] const bool installed = [] {
  kx::desktop::TheSession().ShowMessageBox = &ShowOnScreen;
  return true;
}();

}  // namespace
