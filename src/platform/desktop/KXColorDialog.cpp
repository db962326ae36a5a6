/*
 * Asks for a colour, through Qt's dialog or, in test mode, from a queue of prepared answers, and
 * records each request with its answer. One mutex guards both the queue and the record. It is not
 * held while the dialog is open, so Asked and the other calls do not block on the user.
 */
#include "platform/desktop/KXColorDialog.h"

#include <QApplication>
#include <QColor>
#include <QColorDialog>

#include <deque>
#include <mutex>

#include "platform/desktop/KXDesktop.h"

namespace {

struct State {
  std::mutex mutex;
  std::vector<TKXColorDialogRequest> asked;
  std::deque<std::optional<int32_t>> answers;
};

State& St() {
  static State state;
  return state;
}

// Reads red from the lowest byte and ignores the top one: 0x00FF8000 gives red 0, green 128, blue
// 255.
QColor ToQColor(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF));
}

int32_t FromQColor(const QColor& color) {
  return static_cast<int32_t>(static_cast<uint32_t>(color.red()) | (static_cast<uint32_t>(color.green()) << 8) |
                              (static_cast<uint32_t>(color.blue()) << 16));
}

}  // namespace

std::optional<int32_t> TKXColorDialog::Execute(int32_t initial, QWidget* owner) {
  TKXColorDialogRequest request;
  request.Initial = initial;
  if (kx::desktop::TestMode()) {
    std::lock_guard<std::mutex> lock(St().mutex);
    if (!St().answers.empty()) {
      request.Answer = St().answers.front();
      St().answers.pop_front();
    }
    St().asked.push_back(request);
    return request.Answer;
  }
  // Without a QApplication no widget can be shown, so the request counts as cancelled.
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    const QColor picked = QColorDialog::getColor(ToQColor(initial), owner);
    // getColor returns an invalid colour on cancel.
    if (picked.isValid()) request.Answer = FromQColor(picked);
  }
  std::lock_guard<std::mutex> lock(St().mutex);
  St().asked.push_back(request);
  return request.Answer;
}

std::vector<TKXColorDialogRequest> TKXColorDialog::Asked() {
  std::lock_guard<std::mutex> lock(St().mutex);
  return St().asked;
}

void TKXColorDialog::ClearAsked() {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().asked.clear();
}

void TKXColorDialog::QueueAnswer(std::optional<int32_t> color) {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().answers.push_back(color);
}

void TKXColorDialog::ClearAnswers() {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().answers.clear();
}
