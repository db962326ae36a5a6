/*
 * Logs each target, then passes it to the desktop's opener, or answers with the scripted result in
 * test mode. Log and scripted result share one mutex.
 */
#include "platform/desktop/KXShellOpen.h"

#include <mutex>

#include "platform/desktop/KXDesktop.h"

namespace {

struct State {
  std::mutex mutex;
  std::vector<std::string> opened;
  TKXLaunchResult testResult = TKXLaunchResult::lrStarted;
};

State& St() {
  static State* state = new State;  // link threads may still open while the process ends
  return *state;
}

}  // namespace

TKXLaunchResult TKXShellOpen::Open(const std::string& target) {
  TKXLaunchResult testResult;
  {
    // The lock covers only the log entry and the copy of the result, so a slow launch does not
    // block other threads. Logging comes first, so failed launches are recorded too.
    std::lock_guard<std::mutex> lock(St().mutex);
    St().opened.push_back(target);
    testResult = St().testResult;
  }
  if (kx::desktop::TestMode()) return testResult;
  return kx::OpenWithDesktop(target);
}

std::vector<std::string> TKXShellOpen::Opened() {
  std::lock_guard<std::mutex> lock(St().mutex);
  return St().opened;
}

void TKXShellOpen::ClearOpened() {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().opened.clear();
}

void TKXShellOpen::SetTestResult(TKXLaunchResult result) {
  std::lock_guard<std::mutex> lock(St().mutex);
  St().testResult = result;
}
