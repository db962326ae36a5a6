/*
 * Puts a question to the user and logs it with the answer. Small pure functions turn button masks
 * into a default button, an escape answer and a result code. Show settles the default first, then
 * takes the answer from the script in test mode, or from the session's ShowMessageBox hook on the
 * main thread. The log and the script share one mutex, which is not held while a box is open.
 */
#include "platform/desktop/KXMessageBox.h"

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

}  // namespace

TKXModalResult KXButtonResult(TKXMsgButton button) {
  // Expects a single button. A combined mask such as mbYesNo matches no case and gives mrNone.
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

TKXMsgButton KXDefaultButton(TKXMsgButtons buttons, std::uint32_t defaultButton) {
  if (buttons == 0) buttons = mbOK;
  // The wanted default counts only if the box has that button; otherwise the first one in
  // kKXButtonOrder is taken. For mbYesNoCancel, mbNo gives mbNo, while 0 or mbRetry gives mbYes.
  for (TKXMsgButton b : kKXButtonOrder)
    if (defaultButton == b && (buttons & b)) return b;
  for (TKXMsgButton b : kKXButtonOrder)
    if (buttons & b) return b;
  return mbOK;
}

// Tests the buttons from the most to the least refusing. mbYesNo gives mrNo, and Abort with Retry
// and Ignore gives mrAbort. Yes with Retry matches no test and falls through to the default
// button, so mrYes.
TKXModalResult KXEscapeAnswer(TKXMsgButtons buttons) {
  if (buttons == 0) buttons = mbOK;
  if (buttons & mbCancel) return TKXModalResult::mrCancel;
  if (buttons & mbNo) return TKXModalResult::mrNo;
  if (buttons & mbAbort) return TKXModalResult::mrAbort;
  // An equality, not a bit test: OK counts as the dismissal only when it stands alone. OK with
  // Ignore goes on to mrIgnore.
  if (buttons == mbOK) return TKXModalResult::mrOk;
  if (buttons & mbIgnore) return TKXModalResult::mrIgnore;
  return KXButtonResult(KXDefaultButton(buttons, 0));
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
      box.Answer = KXButtonResult(box.DefaultButton);
    }
    St().shown.push_back(box);
    return box.Answer;
  }
  // Windows live on the main thread; a worker that asks waits there for the answer.
  box.Answer = KXButtonResult(box.DefaultButton);
  // The default button's result is already in place, so it remains the answer when no
  // ShowMessageBox hook is installed. Capturing by reference relies on this call returning only
  // after the lambda has run.
  kx::RunOnMainThread([&box] {
    if (auto show = kx::desktop::TheSession().ShowMessageBox) box.Answer = show(box);
  });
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
