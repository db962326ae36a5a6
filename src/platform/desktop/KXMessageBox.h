#pragma once
// Message boxes. Callers name the caption, the text, the icon and the buttons and get the
// button the user pressed. Every box is recorded (`Shown`), also in test mode, where
// nothing is displayed and the answers come from `QueueAnswer` (the default button when
// the script is empty).

#include <cstdint>
#include <string>
#include <vector>

enum class TKXMsgIcon { None, Information, Warning, Error, Question };

// Buttons, combined with "|".
enum TKXMsgButton : std::uint32_t {
  mbOK = 1u << 0,
  mbCancel = 1u << 1,
  mbYes = 1u << 2,
  mbNo = 1u << 3,
  mbAbort = 1u << 4,
  mbRetry = 1u << 5,
  mbIgnore = 1u << 6,
};
using TKXMsgButtons = std::uint32_t;
inline constexpr TKXMsgButtons mbOKCancel = mbOK | mbCancel;
inline constexpr TKXMsgButtons mbYesNo = mbYes | mbNo;
inline constexpr TKXMsgButtons mbYesNoCancel = mbYes | mbNo | mbCancel;

// The answer; the numbers are the classic dialog result codes.
enum class TKXModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrAbort = 3, mrRetry = 4, mrIgnore = 5, mrYes = 6, mrNo = 7 };

struct TKXShownMessageBox {
  std::string Caption;
  std::string Text;
  TKXMsgIcon Icon = TKXMsgIcon::None;
  TKXMsgButtons Buttons = mbOK;
  TKXMsgButton DefaultButton = mbOK;
  TKXModalResult Answer = TKXModalResult::mrNone;
};

class TKXMessageBox {
 public:
  // Shows a modal box and answers the pressed button; called from another thread, the box
  // is shown by the main thread while the caller waits. Esc or closing
  // the box answers Cancel (or No, or the only button). `defaultButton` 0: the first of
  // OK, Yes, Retry, Abort, Ignore, No, Cancel that the box has. Texts are UTF-8.
  static TKXModalResult Show(const std::string& caption, const std::string& text, TKXMsgIcon icon,
                             TKXMsgButtons buttons, std::uint32_t defaultButton = 0);

  // What was shown, oldest first, with the answers given.
  static std::vector<TKXShownMessageBox> Shown();
  static void ClearShown();

  // Test mode: the answer for the next box (first queued, first used). An answer that
  // the box does not offer is still returned as queued, so a test sees its own mistake.
  static void QueueAnswer(TKXModalResult answer);
  static void ClearAnswers();
};

// Buttons in the order a box offers them and the default is chosen.
inline constexpr TKXMsgButton kKXButtonOrder[] = {mbOK, mbYes, mbRetry, mbAbort, mbIgnore, mbNo, mbCancel};
// The answer a button gives.
TKXModalResult KXButtonResult(TKXMsgButton button);
// The answer a box gives when it is dismissed without a choice (Esc, close).
TKXModalResult KXEscapeAnswer(TKXMsgButtons buttons);
// The button taken when `defaultButton` is 0.
TKXMsgButton KXDefaultButton(TKXMsgButtons buttons, std::uint32_t defaultButton);
