#pragma once
// The colour dialog. Colours travel as the stored colour value 0x00BBGGRR (red lowest).
// Every request is recorded (`Asked`) with its answer; in test mode nothing is shown and the
// answers come from `QueueAnswer` (an empty queue answers "cancelled").

#include <cstdint>
#include <optional>
#include <vector>

class QWidget;

struct TKXColorDialogRequest {
  int32_t Initial = 0;
  std::optional<int32_t> Answer;  // empty when cancelled
};

class TKXColorDialog {
 public:
  // The picked colour, or nothing when the user cancelled.
  static std::optional<int32_t> Execute(int32_t initial, QWidget* owner = nullptr);

  static std::vector<TKXColorDialogRequest> Asked();
  static void ClearAsked();
  // Test mode: the next answer (nothing = cancel).
  static void QueueAnswer(std::optional<int32_t> color);
  static void ClearAnswers();
};
