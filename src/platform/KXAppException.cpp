/*
 * Keeps one process-wide hook for exceptions and passes failures to it, or to stderr when none is
 * set. RunGuarded catches what its work throws and goes through HandleCurrentException, which
 * recovers the exception's type and calls HandleException. A mutex guards the hook while it is
 * swapped or copied.
 */
#include "platform/KXAppException.h"

#include <cstdio>
#include <mutex>

#include "platform/KXException.h"

namespace kx {
namespace {

std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}

ExceptionHook& Hook() {
  static ExceptionHook hook;
  return hook;
}

void WriteLine(const std::exception& error) noexcept {
  try {
    std::string line = ExceptionLine(error);
    std::fprintf(stderr, "%s\n", line.c_str());
  } catch (...) {
    std::fputs("Exception\n", stderr);
  }
}

}  // namespace

ExceptionHook SetExceptionHook(ExceptionHook hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  ExceptionHook previous = std::move(Hook());
  Hook() = std::move(hook);
  return previous;
}

void HandleException(const std::exception& error) noexcept {
  ExceptionHook hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    // The hook is copied under the lock and called after its release, so a hook may itself call
    // SetExceptionHook without a deadlock.
    hook = Hook();
  }
  if (!hook) {
    WriteLine(error);
    return;
  }
  try {
    hook(error);
  } catch (const std::exception& failure) {
    // The error display itself failed; both lines go where someone may read them.
    WriteLine(error);
    WriteLine(failure);
  } catch (...) {
    WriteLine(error);
  }
}

void HandleCurrentException() noexcept {
  std::exception_ptr current = std::current_exception();
  if (!current) return;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    HandleException(error);
  } catch (...) {
    HandleException(Exception("Unknown exception"));
  }
}

void RunGuarded(const std::function<void()>& work) noexcept {
  try {
    if (work) work();
  } catch (...) {
    HandleCurrentException();
  }
}

}  // namespace kx
