#pragma once
// The common base of the POP3, IMAP4 and SMTP clients: the line connection plus reading a
// message off it into a TMlMessage and writing a TMlMessage onto it in the form a DATA
// phase expects.
//
// Reading: ReceiveHeader and ReceiveBody read through LineSource(), a view of the
// connection that counts what one call reads against MaxCaptureSize(), so a server that
// never ends a message cannot make us hold (or store) more than that. The lines of a
// message are data: one may be as long as that allowance (the connection's line limit is
// for command replies). Each call is one reply for the connection's time bound.
//
// Writing: everything SendMsg, SendHeader, SendBody and WriteBodyText write goes through
// one data writer that makes every line end CR LF (a bare CR or LF included) and puts one
// more "." in front of every line that begins with ".", so no text of a message can end
// the data early or smuggle a line end past the server.
//
// Threads: as the connection's; another thread may only call Abort() and Connected().

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXException.h"
#include "platform/KXLineConnection.h"
#include "protocols/MlMessage.h"
#include "protocols/MlStream.h"

// A command line would carry CR, LF or NUL taken from a user's, a message's or a
// server's text; it is refused instead of being sent.
KX_DECLARE_EXCEPTION(EMlUnsafeArgument, EMlException)
// A server's reply that does not read as the protocol says. It carries the reply (its
// line, as an error shows it) and the position of the word at fault.
KX_DECLARE_EXCEPTION(EMlReplyParseError, EMlException)

enum TMlWorkMode { wmRead = 0, wmWrite = 1 };

class TMlMessageClient : public TKXLineConnection {
 public:
  // Fixed texts of the body writer.
  static constexpr std::string_view kPreamble = "This is a multi-part message in MIME format";
  static constexpr std::string_view kMainBoundary = "=_NextPart_2rfklbelsadvnqw3nerasdf";
  static constexpr std::string_view kRelatedBoundary = "=_NextPart_2relrfksadvnqlbelw3nerasdf";
  static constexpr std::string_view kAlternativeBoundary = "=_NextPart_2altrfklbelsadvnqw3nerasdf";

  // Called at the begin (true) and end (false) of a message read or write.
  using WorkHandler = std::function<void(TMlWorkMode mode, bool begin)>;

  TMlMessageClient();
  ~TMlMessageClient() override;

  // Reads the body up to the line `delimiter` (exact): raw into message.Body with
  // dot-stuffing undone when message.NoDecode is set, otherwise split into MIME parts and
  // decoded (attachments to new files in the private temporary folder).
  virtual void ReceiveBody(TMlMessage& message, std::string_view delimiter = ".");
  // Reads header lines into message.Headers and processes them. With an empty terminator
  // a line "." or an empty line ends the header; otherwise only the terminator does (empty
  // lines are skipped). Returns the line that ended the header. EMlEmailParseError of the
  // processing comes after all lines were read.
  virtual std::string ReceiveHeader(TMlMessage& message, std::string_view terminator = {});
  virtual void SendBody(TMlMessage& message);
  virtual void SendHeader(TMlMessage& message);
  // Every line of message.Body.
  virtual void WriteBodyText(TMlMessage& message);
  // The header lines, an empty line and (unless headersOnly) the body.
  virtual void SendMsg(TMlMessage& message, bool headersOnly = false);

  // The connection as a line source for decoders, bounded as described above. Each
  // ReceiveHeader / ReceiveBody starts a new count; ResetReadCount() starts one by hand.
  TMlLineSource& LineSource();
  void ResetReadCount();

  void SetOnWork(WorkHandler handler) { onWork_ = std::move(handler); }

  // Raises EMlUnsafeArgument when `text` holds CR, LF or NUL.
  static void CheckCommandText(std::string_view text);

 protected:
  // One command line: checked by CheckCommandText, then written with CR LF.
  void WriteCommand(std::string_view line);
  // WriteCommand followed by GetResponse(allowedCodes).
  int SendCommand(std::string_view line, const std::vector<int>& allowedCodes = {});

  // The data writer: `text` may hold several lines; see the header comment.
  void WriteData(std::string_view text);
  void WriteDataLn(std::string_view line = {});
  // Ends an unterminated last line and sends what is buffered.
  void FlushData();

  void BeginWork(TMlWorkMode mode);
  void EndWork(TMlWorkMode mode);

 private:
  class BoundedSource;
  class DataWriter;

  void WriteTextPart(TMlText& part, TTransfer transfer);

  std::unique_ptr<BoundedSource> source_;
  std::unique_ptr<DataWriter> writer_;
  WorkHandler onWork_;
};
