#pragma once
// The program's exception root. Every failure is an exception that can name its own
// class, so that workers can report "%s: %s" lines (class name, message text).

#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// Declares an exception class `Name` derived from `Base` that reports its own name.
#define KX_DECLARE_EXCEPTION(Name, Base)                                        \
  class Name : public Base {                                                    \
   public:                                                                      \
    using Base::Base;                                                           \
    const char* ClassName() const noexcept override { return #Name; }           \
  };

// Root of the message and protocol layers' errors, and the connection errors that
// the line and datagram sockets raise.
KX_DECLARE_EXCEPTION(EMlException, Exception)
KX_DECLARE_EXCEPTION(EMlNotConnected, EMlException)
KX_DECLARE_EXCEPTION(EMlClosedSocket, EMlException)
KX_DECLARE_EXCEPTION(EMlReadLnMaxLineLengthExceeded, EMlException)
KX_DECLARE_EXCEPTION(EMlConnectionStateError, EMlException)
KX_DECLARE_EXCEPTION(EMlSocketError, EMlException)
KX_DECLARE_EXCEPTION(EMlReadTimeout, EMlException)
KX_DECLARE_EXCEPTION(EMlTlsError, EMlException)
// A multi-line capture or reply grew past the connection's limit.
KX_DECLARE_EXCEPTION(EMlCaptureLimitExceeded, EMlException)

// A server answered with a reply code that the command does not allow; the message is the
// server's reply text.
class EMlProtocolReplyError : public EMlException {
 public:
  EMlProtocolReplyError(int replyCode, std::string message)
      : EMlException(std::move(message)), replyCode_(replyCode) {}
  int ReplyCode() const noexcept { return replyCode_; }
  const char* ClassName() const noexcept override { return "EMlProtocolReplyError"; }

 private:
  int replyCode_;
};
// A data file, a stored value or another piece of persisted data is damaged.
KX_DECLARE_EXCEPTION(EDatabaseError, Exception)
KX_DECLARE_EXCEPTION(EKeyViolation, EDatabaseError)
// Failure of an operating-system call (file, process, socket set-up).
KX_DECLARE_EXCEPTION(EOSError, Exception)

// The class name of any exception: ours name themselves, others are reported by
// their standard kind.
const char* ExceptionClassName(const std::exception& error) noexcept;

// "ClassName: message", the form the worker threads report errors in.
std::string ExceptionLine(const std::exception& error);
