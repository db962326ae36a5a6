#pragma once
// The application-wide exception handler. A failure that escapes a message handler, a
// timer callback or another piece of work run by the main thread's event loop must not
// end the program: it is handed to this hook, which the application's error display
// replaces. The default writes one "ClassName: message" line to stderr.

#include <exception>
#include <functional>

namespace kx {

using ExceptionHook = std::function<void(const std::exception& error)>;

// Installs the hook; an empty function restores the default. Returns the previous hook
// (empty when it was the default), so a test can put it back.
ExceptionHook SetExceptionHook(ExceptionHook hook);

// Hands `error` to the hook. Never throws: a hook that throws is reported on stderr.
void HandleException(const std::exception& error) noexcept;

// Call inside a catch block: hands the exception being handled to the hook, also when
// it is not derived from std::exception.
void HandleCurrentException() noexcept;

// Runs `work` and hands anything it throws to the hook.
void RunGuarded(const std::function<void()>& work) noexcept;

}  // namespace kx
