#pragma once
// The line-oriented TCP connection that the POP3, IMAP4 and SMTP clients talk through,
// plain or encrypted with TLS from the first byte (implicit TLS on the configured port).
//
// Threads: one thread owns a connection; it connects, reads, writes, disconnects and
// frees it. Another thread may only call Abort() (and Connected()): that ends any wait of
// the owner at once — a connect, a read or a write — with EMlNotConnected, and every later
// call of the owner fails the same way until it disconnects and connects again. The owner
// then closes the socket and frees the TLS state itself in Disconnect().
//
// No wait lasts for ever: every read or write that sees no progress for ReadTimeout()
// milliseconds fails with EMlReadTimeout, and connecting (name lookup, TCP and TLS
// handshakes) fails after the connect time-out.
//
// Nor does a server that sends its answer a byte at a time (each byte is progress): one
// line must arrive within LineTimeout(), and one whole reply (a status reply, a capture,
// a message read; see TKXReplyTime) within ReplyTimeout(). Both bounds grow by one second
// for every TransferRate() bytes that have come, so a large answer at an honest speed is
// never cut off, while a drip ends after about the bound.
//
// Once open, the socket blocks in recv and send with the read time-out set on the socket
// itself: a command and its reply then cost one send and, as a rule, one recv. Abort()
// shuts the socket down, which ends a blocked recv or send at once; connecting still
// waits in poll on the socket and a wake-up handle.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXSocketUtil.h"

// One server reply in the "code text" form shared by POP3 and SMTP: the status line and
// its continuation lines.
struct TMlReply {
  std::string CodeText;                // "+OK", "-ERR", "250": the status line's first four characters
  int NumericCode = 0;                 // CodeText as a decimal number, 0 when it is not one
  std::vector<std::string> TextLines;  // every reply line from its fifth character on

  // The text lines, each followed by CR LF (the message of a reply error).
  std::string Text() const;
};

// The reply and capture readers behind TKXLineConnection::ReadReply and Capture, on any
// supplier of lines (the connection's own ReadLn; texts in tests and fuzzers). `maxSize`
// bounds what they hold, as the connection's capture limit does.
using TKXReadLine = std::function<std::string()>;
TMlReply ReadReplyFrom(const TKXReadLine& readLine, size_t maxSize);
std::vector<std::string> CaptureFrom(const TKXReadLine& readLine, std::string_view delimiter, size_t maxSize);

class TKXLineConnection {
 public:
  static constexpr size_t kDefaultMaxLineLength = 16384;
  static constexpr int kDefaultTimeout = 60000;
  static constexpr int kDefaultLineTimeout = 60000;
  static constexpr int kDefaultReplyTimeout = 120000;
  static constexpr size_t kDefaultTransferRate = 8192;
  // Captures and replies are held in memory; this bounds what one hostile server can make
  // us hold (line bytes plus a small bookkeeping share per line).
  static constexpr size_t kDefaultMaxCaptureSize = 64u * 1024 * 1024;

  using StatusHandler = std::function<void(const std::string& text)>;

  TKXLineConnection();
  virtual ~TKXLineConnection();
  TKXLineConnection(const TKXLineConnection&) = delete;
  TKXLineConnection& operator=(const TKXLineConnection&) = delete;

  const std::string& Host() const { return host_; }
  void SetHost(std::string host) { host_ = std::move(host); }
  int Port() const { return port_; }
  void SetPort(int port) { port_ = port; }

  // Encrypt from the first byte: TLS 1.2 or newer, the system's trusted certificates
  // (SSL_CERT_FILE and SSL_CERT_DIR are honoured), the host name checked, SNI sent.
  bool UseTls() const { return useTls_; }
  void SetUseTls(bool on) { useTls_ = on; }

  // Milliseconds without progress before a read or write fails; 0 or less means the default.
  int ReadTimeout() const { return readTimeout_; }
  void SetReadTimeout(int milliseconds) { readTimeout_ = milliseconds > 0 ? milliseconds : kDefaultTimeout; }
  // Milliseconds one line may take from the first wait for it, and one whole reply from
  // its first read (plus the allowance for the bytes that came, below); 0 or less means
  // the default.
  int LineTimeout() const { return lineTimeout_; }
  void SetLineTimeout(int milliseconds) { lineTimeout_ = milliseconds > 0 ? milliseconds : kDefaultLineTimeout; }
  int ReplyTimeout() const { return replyTimeout_; }
  void SetReplyTimeout(int milliseconds) { replyTimeout_ = milliseconds > 0 ? milliseconds : kDefaultReplyTimeout; }
  // Bytes per second that earn a line or a reply one more second; 0 means none do.
  size_t TransferRate() const { return transferRate_; }
  void SetTransferRate(size_t bytesPerSecond) { transferRate_ = bytesPerSecond; }
  // Used by Connect(-1).
  int ConnectTimeout() const { return connectTimeout_; }
  void SetConnectTimeout(int milliseconds) { connectTimeout_ = milliseconds > 0 ? milliseconds : kDefaultTimeout; }

  size_t MaxLineLength() const { return maxLineLength_; }
  void SetMaxLineLength(size_t length) { maxLineLength_ = length; }
  size_t MaxCaptureSize() const { return maxCaptureSize_; }
  void SetMaxCaptureSize(size_t size) { maxCaptureSize_ = size; }

  // Receives "Resolving hostname %s.", "Connecting to %s.", "Connected.", "Disconnecting."
  // and "Disconnected." on the owning thread.
  void SetOnStatus(StatusHandler handler) { onStatus_ = std::move(handler); }

  // Opens the connection to Host():Port(), the TLS handshake included; milliseconds < 0
  // means ConnectTimeout(). Raises EMlException "Already connected." when open.
  virtual void Connect(int timeoutMilliseconds = -1);
  // Closes the socket and frees the TLS state (owning thread only). Does nothing when
  // nothing is open.
  virtual void Disconnect();
  // Any thread: ends the owner's current and later waits with EMlNotConnected.
  void Abort() noexcept;
  // True while the connection is open, not aborted and not closed by the peer with
  // nothing left to read.
  bool Connected() const noexcept;

  // The negotiated TLS version ("TLSv1.3"), empty on a plain connection.
  std::string TlsVersion() const;

  // Bytes as they stand.
  void Write(std::string_view bytes);
  // One line followed by CR LF. A command line is built from outside text (user names,
  // addresses taken from mail), so a CR or LF inside it would smuggle in a second command:
  // such a line raises EMlException and nothing is sent.
  void WriteLn(std::string_view line = {});
  // Every line followed by CR LF, sent in large batches (message data).
  void WriteLines(const std::vector<std::string>& lines);

  // Bytes up to LF, without the LF and a CR before it. A line longer than MaxLineLength()
  // raises EMlReadLnMaxLineLengthExceeded "Max line length exceeded."; a connection that
  // ends inside a line raises EMlClosedSocket (the partial line is not returned). After
  // the line-length error the position in the stream is undefined: drop the connection.
  // A line that takes longer than its time bound raises EMlReadTimeout.
  std::string ReadLn();
  // The same with a limit of the caller's own: message data, whose lines are bounded by
  // what a whole message may hold rather than by the limit of a command reply.
  std::string ReadLn(size_t maxLength);
  // Exactly `count` bytes.
  std::string ReadBytes(size_t count);
  // Lines up to the line equal to `delimiter`, which is consumed but not returned; a line
  // beginning with ".." loses its first ".". Raises EMlCaptureLimitExceeded beyond
  // MaxCaptureSize(); the rest of the capture is then left unread.
  std::vector<std::string> Capture(std::string_view delimiter = ".");

  // Reads one reply: blanks trimmed from each line, empty lines skipped; a status line
  // whose fourth character is "-" continues until a line shorter than four characters or
  // one that begins with the status line's first three characters and a blank.
  TMlReply ReadReply();
  // Reads a reply into LastReply() and checks its numeric code (below); returns the code.
  virtual int GetResponse(const std::vector<int>& allowedCodes = {});
  // Raises EMlProtocolReplyError (the code, the reply text) when `allowedCodes` is not
  // empty and does not hold LastReply()'s numeric code.
  void CheckResponse(const std::vector<int>& allowedCodes) const;
  // WriteLn(line) followed by GetResponse(allowedCodes).
  int SendCmd(std::string_view line, const std::vector<int>& allowedCodes = {});
  const TMlReply& LastReply() const { return lastReply_; }
  TMlReply& LastReply() { return lastReply_; }

  // While one lives, the reads of the connection are one reply, bounded in time as a
  // whole by ReplyTimeout(). Nested ones belong to the outermost (its bound holds).
  // ReadReply, Capture and ReadBytes open one themselves.
  class TKXReplyTime {
   public:
    explicit TKXReplyTime(TKXLineConnection& connection);
    ~TKXReplyTime();
    TKXReplyTime(const TKXReplyTime&) = delete;
    TKXReplyTime& operator=(const TKXReplyTime&) = delete;

   private:
    TKXLineConnection& connection_;
  };

  // The local machine's host name, as the greeting of an SMTP session names it.
  static std::string LocalHostName();

 protected:
  void Status(const std::string& text);

 private:
  struct Tls;

  void OpenSocket(const kx::SocketAddress& address, kx::Clock::time_point deadline);
  void Handshake(kx::Clock::time_point deadline);
  void CloseSocket() noexcept;
  void EnsureOpen() const;
  void Wait(short events, kx::Clock::time_point deadline, bool connecting);
  // Switches the open socket to blocking reads and writes.
  void MakeBlocking();
  // Sets the socket's receive and send time-outs, unless they already have this value.
  void SetSocketTimeout(int milliseconds);
  // After a recv or send gave up without progress: raises EMlNotConnected after an abort,
  // EMlReadTimeout (with `timeoutText`) once the deadline has passed; otherwise (a signal
  // or a time-out that the kernel rounded short) sets the time left and returns so the
  // caller tries again.
  void AfterNoProgress(kx::Clock::time_point deadline, const char* timeoutText = nullptr);
  // Reads more bytes into the input buffer; raises on end of stream, time-out or abort.
  // `lineStart` is when the wait for the line being read began (none outside ReadLn);
  // the line's and the open reply's bounds shorten the wait.
  void Fill(kx::Clock::time_point lineStart = {});
  void SendAll(std::string_view bytes);
  std::string TakeLine(size_t length);
  void ClearInput() noexcept;

  std::string host_;
  int port_ = 0;
  bool useTls_ = false;
  int readTimeout_ = kDefaultTimeout;
  int connectTimeout_ = kDefaultTimeout;
  int lineTimeout_ = kDefaultLineTimeout;
  int replyTimeout_ = kDefaultReplyTimeout;
  size_t transferRate_ = kDefaultTransferRate;
  size_t maxLineLength_ = kDefaultMaxLineLength;
  size_t maxCaptureSize_ = kDefaultMaxCaptureSize;
  StatusHandler onStatus_;

  // Written by the owner under fdLock_, so that Abort() on another thread never shuts
  // down a descriptor that is being closed (or has been reused since).
  int fd_ = -1;
  std::mutex fdLock_;
  std::unique_ptr<Tls> tls_;
  kx::TKXWaker waker_;
  std::atomic<bool> open_{false};
  std::atomic<bool> peerClosed_{false};
  std::atomic<size_t> buffered_{0};
  int socketTimeout_ = -1;  // the time-out now set on the socket, -1 when none

  // The open reply: how many TKXReplyTime live, when the outermost began, and what had
  // been received by then.
  int replyDepth_ = 0;
  kx::Clock::time_point replyStart_{};
  uint64_t replyStartBytes_ = 0;
  uint64_t received_ = 0;  // bytes received since the connection opened

  // Received bytes: input_[inputPos_, inputEnd_) are unread. A plain buffer rather than a
  // string, so that making room for a read does not clear it first.
  std::unique_ptr<char[]> input_;
  size_t inputSize_ = 0;
  size_t inputPos_ = 0;
  size_t inputEnd_ = 0;
  size_t scanned_ = 0;  // unread bytes already searched for LF
  std::string lineBuffer_;  // WriteLn's line with its CR LF

  TMlReply lastReply_;
};
