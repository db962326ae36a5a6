#pragma once
// The program's exception root. Every failure is an exception that can name its own
// class, so that workers can report "%s: %s" lines (class name, message text).

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

class Exception : public std::exception {
 public:
  static constexpr size_t kNoPosition = static_cast<size_t>(-1);

  explicit Exception(std::string message) : message_(std::move(message)) {}
  // A parser's error: besides the message it says where it stopped, `position` being a
  // byte offset into `input` (which may be a whole file: only an excerpt is kept).
  Exception(std::string message, std::string_view input, size_t position);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  virtual const char* ClassName() const noexcept { return "Exception"; }

  bool HasPlace() const noexcept { return position_ != kNoPosition; }
  // The input as ShownInput gives it; empty without a place.
  const std::string& Input() const noexcept { return input_; }
  // The byte offset into the whole input; kNoPosition without a place.
  size_t Position() const noexcept { return position_; }
  // "at offset 4 of \"+OK abc 10\"", or empty without a place.
  std::string PlaceText() const;
  // Keeps the place of `cause` (when it has one), for an error that wraps another in its own
  // words.
  void TakePlaceOf(const std::exception& cause) noexcept;

 private:
  std::string message_;
  std::string input_;
  size_t position_ = kNoPosition;
};

// An excerpt of `input` for an error text: at most about kShownInputLength bytes around
// `position`, "..." where it was cut, and the control characters written as \r, \n, \t or
// \xNN so that the excerpt stays on one line and shows what was really there.
inline constexpr size_t kShownInputLength = 80;
std::string ShownInput(std::string_view input, size_t position);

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
// What EMlClosedSocket says when the peer ended the connection (or a source of lines ran out).
inline constexpr char kConnectionClosedGracefully[] = "Connection Closed Gracefully.";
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
// A data file that cannot be read for a reason of its own rather than its content (no
// parser, no memory for its bytes).
KX_DECLARE_EXCEPTION(EDataFileError, EDatabaseError)
// Failure of an operating-system call (file, process, socket set-up).
KX_DECLARE_EXCEPTION(EOSError, Exception)
// A value that cannot be converted (a date-time outside the calendar, a bad number).
KX_DECLARE_EXCEPTION(EConvertError, Exception)
// An index outside a list.
KX_DECLARE_EXCEPTION(ERangeError, Exception)

// Raises ERangeError "List index out of bounds (%d)".
[[noreturn]] void ThrowListIndexError(long long index);
// `index` when a list of `count` items has it, else the list-index error (an index that
// came from a negative number shows as that number).
inline size_t CheckedIndex(size_t index, size_t count) {
  if (index >= count) ThrowListIndexError(static_cast<long long>(index));
  return index;
}

// The class name of any exception: ours name themselves, others are reported by
// their standard kind.
const char* ExceptionClassName(const std::exception& error) noexcept;

// The message, followed by the place in parentheses for an error that has one: the text a
// report shows.
std::string ExceptionText(const std::exception& error);

// "ClassName: message", the form the worker threads report errors in (with the place, as
// ExceptionText gives it).
std::string ExceptionLine(const std::exception& error);
