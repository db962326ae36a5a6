#include "platform/desktop/KXMessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include <deque>
#include <mutex>

#include "platform/KXMessages.h"
#include "platform/desktop/KXDesktop.h"

namespace {

struct State {
  std::mutex mutex;
  std::vector<TKXShownMessageBox> shown;
  std::deque<TKXModalResult> answers;
};

State& St() {
  static State state;
  return state;
}

// Buttons in the order a box offers them and the default is chosen.
const TKXMsgButton kOrder[] = {mbOK, mbYes, mbRetry, mbAbort, mbIgnore, mbNo, mbCancel};

TKXModalResult ResultOf(TKXMsgButton button) {
  switch (button) {
    case mbOK: return TKXModalResult::mrOk;
    case mbCancel: return TKXModalResult::mrCancel;
    case mbYes: return TKXModalResult::mrYes;
    case mbNo: return TKXModalResult::mrNo;
    case mbAbort: return TKXModalResult::mrAbort;
    case mbRetry: return TKXModalResult::mrRetry;
    case mbIgnore: return TKXModalResult::mrIgnore;
  }
  return TKXModalResult::mrNone;
}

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
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return ResultOf(box.DefaultButton);
  QMessageBox dialog(QtIcon(box.Icon), QString::fromStdString(box.Caption), QString::fromStdString(box.Text),
                     QMessageBox::NoButton, QApplication::activeWindow());
  for (TKXMsgButton b : kOrder)
    if (box.Buttons & b) dialog.addButton(QtButton(b));
  dialog.setDefaultButton(QtButton(box.DefaultButton));
  TKXModalResult escape = KXEscapeAnswer(box.Buttons);
  for (TKXMsgButton b : kOrder)
    if (ResultOf(b) == escape) dialog.setEscapeButton(QtButton(b));
  dialog.exec();
  auto* clicked = dialog.clickedButton();
  if (!clicked) return escape;
  QMessageBox::StandardButton pressed = dialog.standardButton(clicked);
  for (TKXMsgButton b : kOrder)
    if (QtButton(b) == pressed) return ResultOf(b);
  return escape;
}

}  // namespace

TKXMsgButton KXDefaultButton(TKXMsgButtons buttons, std::uint32_t defaultButton) {
  if (buttons == 0) buttons = mbOK;
  for (TKXMsgButton b : kOrder)
    if (defaultButton == b && (buttons & b)) return b;
  for (TKXMsgButton b : kOrder)
    if (buttons & b) return b;
  return mbOK;
}

TKXModalResult KXEscapeAnswer(TKXMsgButtons buttons) {
  if (buttons == 0) buttons = mbOK;
  if (buttons & mbCancel) return TKXModalResult::mrCancel;
  if (buttons & mbNo) return TKXModalResult::mrNo;
  if (buttons & mbAbort) return TKXModalResult::mrAbort;
  if (buttons == mbOK) return TKXModalResult::mrOk;
  if (buttons & mbIgnore) return TKXModalResult::mrIgnore;
  return ResultOf(KXDefaultButton(buttons, 0));
}

TKXModalResult TKXMessageBox::Show(const std::string& caption, const std::string& text, TKXMsgIcon icon,
                                   TKXMsgButtons buttons, std::uint32_t defaultButton) {
  TKXShownMessageBox box;
  box.Caption = caption;
  box.Text = text;
  box.Icon = icon;
  box.Buttons = buttons == 0 ? mbOK : buttons;
  box.DefaultButton = KXDefaultButton(box.Buttons, defaultButton);
  if (kx::desktop::TestMode()) {
    std::lock_guard<std::mutex> lock(St().mutex);
    if (!St().answers.empty()) {
      box.Answer = St().answers.front();
      St().answers.pop_front();
    } else {
      box.Answer = ResultOf(box.DefaultButton);
    }
    St().shown.push_back(box);
    return box.Answer;
  }
  // Windows live on the main thread; a worker that asks waits there for the answer.
  box.Answer = ResultOf(box.DefaultButton);
  kx::RunOnMainThread([&box] { box.Answer = ShowOnScreen(box); });
  std::lock_guard<std::mutex> lock(St().mutex);
  St().shown.push_back(box);
  return box.Answer;
}

std::vector<TKXShownMessageBox> TKXMessageBox::Shown() {
  std::lock_guard<std::mutex> lock(St().mutex);
  return St().shown;
}

void TKXMessageBox::ClearShown() {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().shown.clear();
}

void TKXMessageBox::QueueAnswer(TKXModalResult answer) {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().answers.push_back(answer);
}

void TKXMessageBox::ClearAnswers() {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().answers.clear();
}
