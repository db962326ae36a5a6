#include "platform/KXLineConnection.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "platform/KXException.h"
#include "platform/KXText.h"

using kx::Clock;

namespace {

// The input buffer's first size, and the least room one read is offered: big enough that
// a small reply comes in one recv and bulk data in few.
constexpr size_t kInputBufferSize = 64 * 1024;
constexpr size_t kLeastReadRoom = 16 * 1024;
// What one captured line costs us besides its bytes, counted against the capture limit so
// that a flood of empty lines is bounded as well.
constexpr size_t kLineOverhead = 32;

const char kNotConnected[] = "Not Connected";
const char kReadTimedOut[] = "Read timed out.";
const char kLineTimedOut[] = "Read timed out: the server sent one line too slowly.";
const char kReplyTimedOut[] = "Read timed out: the server sent one reply too slowly.";
const char kMaxLineLength[] = "Max line length exceeded.";

// Trim in place, keeping the string's own storage.
void TrimInPlace(std::string& text) {
  text.resize(kx::TrimRight(text).size());
  text.erase(0, text.size() - kx::TrimLeft(text).size());
}

// The OpenSSL error queue of this thread as one text, emptied.
std::string TakeOpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    text += reason ? reason : buffer;
  }
  return text;
}

// TLS runs over our own non-blocking socket through this small BIO, so that every wait
// goes through our poll (time-outs, abort) and a peer that has gone never raises SIGPIPE.
int BioWrite(BIO* bio, const char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t sent = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(sent);
}

int BioRead(BIO* bio, char* data, int length) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t received = recv(fd, data, static_cast<size_t>(length), 0);
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(received);
}

long BioCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "letterbell socket");
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

}  // namespace

std::string TMlReply::Text() const {
  std::string text;
  for (const auto& line : TextLines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

struct TKXLineConnection::Tls {
  SSL_CTX* Context = nullptr;
  SSL* Session = nullptr;
  ~Tls() {
    if (Session) SSL_free(Session);
    if (Context) SSL_CTX_free(Context);
  }
};

TKXLineConnection::TKXLineConnection() = default;

TKXLineConnection::~TKXLineConnection() { CloseSocket(); }

void TKXLineConnection::Status(const std::string& text) {
  if (onStatus_) onStatus_(text);
}

bool TKXLineConnection::Connected() const noexcept {
  if (!open_.load() || waker_.Woken()) return false;
  return !(peerClosed_.load() && buffered_.load() == 0);
}

void TKXLineConnection::Abort() noexcept {
  // The flag first: whatever the owner does next sees it. The wake-up handle ends a wait
  // in poll (connecting); the shutdown ends a blocked recv or send, which then reports
  // nothing or a broken pipe and finds the flag set.
  waker_.Wake();
  std::lock_guard lock(fdLock_);
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

std::string TKXLineConnection::TlsVersion() const {
  if (!tls_ || !tls_->Session) return {};
  return SSL_get_version(tls_->Session);
}

void TKXLineConnection::EnsureOpen() const {
  if (fd_ < 0 || waker_.Woken()) throw EMlNotConnected(kNotConnected);
}

void TKXLineConnection::Wait(short events, Clock::time_point deadline, bool connecting) {
  switch (kx::WaitForSocket(fd_, events, deadline, waker_)) {
    case kx::WaitResult::Ready: return;
    case kx::WaitResult::Woken: throw EMlNotConnected(kNotConnected);
    case kx::WaitResult::TimedOut:
      if (connecting) throw EMlSocketError("Connecting to " + host_ + " timed out.");
      throw EMlReadTimeout("Read timed out.");
  }
}

void TKXLineConnection::MakeBlocking() {
  int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    throw EMlSocketError("Cannot set up the socket: " + kx::ErrnoText(errno));
  }
  socketTimeout_ = -1;
  SetSocketTimeout(readTimeout_);
}

void TKXLineConnection::SetSocketTimeout(int milliseconds) {
  if (milliseconds == socketTimeout_) return;
  // Never 0, which the socket takes as "wait for ever".
  if (milliseconds < 1) milliseconds = 1;
  timeval value{};
  value.tv_sec = milliseconds / 1000;
  value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0 ||
      setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) != 0) {
    throw EMlSocketError("Cannot set up the socket: " + kx::ErrnoText(errno));
  }
  socketTimeout_ = milliseconds;
}

void TKXLineConnection::AfterNoProgress(Clock::time_point deadline, const char* timeoutText) {
  if (waker_.Woken()) throw EMlNotConnected(kNotConnected);
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  if (left <= 0) throw EMlReadTimeout(timeoutText ? timeoutText : kReadTimedOut);
  // A signal or a time-out the kernel rounded short: wait out the rest, rounded up.
  SetSocketTimeout(static_cast<int>(std::min<long long>((left + 999) / 1000, INT_MAX)));
}

void TKXLineConnection::ClearInput() noexcept {
  inputPos_ = inputEnd_ = scanned_ = 0;
  buffered_ = 0;
}

void TKXLineConnection::Connect(int timeoutMilliseconds) {
  if (fd_ >= 0) throw EMlException("Already connected.");
  // A stored port outside the range would be cut to 16 bits by the socket layer and reach
  // another service (65646 becomes 110): refuse it before anything goes out.
  if (port_ < 1 || port_ > 65535)
    throw EMlSocketError("Port " + std::to_string(port_) + " is not a valid port number (1 to 65535).");
  // A fresh connection starts without the abort of an earlier exchange.
  waker_.Reset();
  peerClosed_ = false;
  ClearInput();
  auto deadline = kx::DeadlineAfter(timeoutMilliseconds < 0 ? connectTimeout_ : timeoutMilliseconds);

  Status("Resolving hostname " + host_ + ".");
  std::vector<kx::SocketAddress> addresses;
  switch (kx::ResolveHost(host_, port_, SOCK_STREAM, deadline, waker_, addresses)) {
    case kx::ResolveStatus::Ok: break;
    case kx::ResolveStatus::Woken: throw EMlNotConnected(kNotConnected);
    case kx::ResolveStatus::TimedOut: throw EMlSocketError("Resolving host name " + host_ + " timed out.");
  }

  std::string lastError;
  for (const auto& address : addresses) {
    Status("Connecting to " + address.Text() + ".");
    try {
      OpenSocket(address, deadline);
      break;
    } catch (const EMlSocketError& error) {
      // Try the next address of the name; report the last failure when none answers.
      lastError = error.Message();
    }
  }
  if (fd_ < 0) throw EMlSocketError(lastError);

  try {
    if (useTls_) Handshake(deadline);
    MakeBlocking();
  } catch (...) {
    CloseSocket();
    throw;
  }
  open_ = true;
  received_ = 0;
  replyStartBytes_ = 0;
  Status("Connected.");
}

void TKXLineConnection::OpenSocket(const kx::SocketAddress& address, Clock::time_point deadline) {
  int fd = socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw EMlSocketError("Cannot create a socket: " + kx::ErrnoText(errno));
  {
    std::lock_guard lock(fdLock_);
    fd_ = fd;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  try {
    if (connect(fd, address.Raw(), address.Length) != 0) {
      if (errno != EINPROGRESS) {
        throw EMlSocketError("Cannot connect to " + address.Text() + ": " + kx::ErrnoText(errno));
      }
      Wait(POLLOUT, deadline, true);
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) throw EMlSocketError("Cannot connect to " + address.Text() + ": " + kx::ErrnoText(error));
    }
  } catch (...) {
    CloseSocket();
    throw;
  }
}

void TKXLineConnection::Handshake(Clock::time_point deadline) {
  tls_ = std::make_unique<Tls>();
  ERR_clear_error();
  tls_->Context = SSL_CTX_new(TLS_client_method());
  if (!tls_->Context) throw EMlTlsError("Cannot set up TLS: " + TakeOpenSslErrors());
  SSL_CTX_set_min_proto_version(tls_->Context, TLS1_2_VERSION);
  SSL_CTX_set_options(tls_->Context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(tls_->Context, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(tls_->Context) != 1) {
    throw EMlTlsError("Cannot load the trusted certificates: " + TakeOpenSslErrors());
  }

  SSL* ssl = tls_->Session = SSL_new(tls_->Context);
  if (!ssl) throw EMlTlsError("Cannot set up TLS: " + TakeOpenSslErrors());
  if (kx::IsIpLiteral(host_)) {
    // An address is checked against the certificate's IP entries and never sent as SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_.c_str()) != 1) {
      throw EMlTlsError("Cannot check the server address " + host_ + ".");
    }
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host_.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host_.c_str()) != 1) {
      throw EMlTlsError("Cannot check the server name " + host_ + ".");
    }
  }
  BIO* bio = BIO_new(SocketBioMethod());
  if (!bio) throw EMlTlsError("Cannot set up TLS: " + TakeOpenSslErrors());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL_set_bio(ssl, bio, bio);
  // Take whatever the socket holds in one read rather than a record's header and then
  // its body: a reply costs one recv, as on a plain connection.
  SSL_set_read_ahead(ssl, 1);

  for (;;) {
    ERR_clear_error();
    int result = SSL_connect(ssl);
    if (result == 1) return;
    int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ) {
      Wait(POLLIN, deadline, true);
    } else if (error == SSL_ERROR_WANT_WRITE) {
      Wait(POLLOUT, deadline, true);
    } else {
      std::string reason;
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) reason = X509_verify_cert_error_string(verify);
      std::string queued = TakeOpenSslErrors();
      if (reason.empty()) reason = queued;
      if (reason.empty() && error == SSL_ERROR_SYSCALL) {
        reason = errno != 0 ? kx::ErrnoText(errno) : "the server closed the connection";
      }
      if (reason.empty()) reason = "error " + std::to_string(error);
      throw EMlTlsError("TLS handshake with " + host_ + " failed: " + reason);
    }
  }
}

void TKXLineConnection::CloseSocket() noexcept {
  open_ = false;
  if (tls_ && tls_->Session && fd_ >= 0 && !waker_.Woken()) {
    // One non-blocking attempt at a clean close; a peer that does not take it loses nothing.
    int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0 && fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) {
      ERR_clear_error();
      SSL_shutdown(tls_->Session);
      ERR_clear_error();
    }
  }
  tls_.reset();
  if (fd_ >= 0) {
    std::lock_guard lock(fdLock_);
    close(fd_);
    fd_ = -1;
  }
  socketTimeout_ = -1;
}

void TKXLineConnection::Disconnect() {
  if (fd_ < 0) return;
  Status("Disconnecting.");
  CloseSocket();
  ClearInput();
  input_.reset();
  inputSize_ = 0;
  Status("Disconnected.");
}

void TKXLineConnection::Fill(Clock::time_point lineStart) {
  EnsureOpen();
  if (peerClosed_) throw EMlClosedSocket(kConnectionClosedGracefully);
  // Room for the read: unread bytes move to the front when the tail is short, and the
  // buffer grows only when they alone fill it (a long line under a raised limit).
  if (inputPos_ == inputEnd_) ClearInput();
  if (inputSize_ - inputEnd_ < kLeastReadRoom) {
    const size_t unread = inputEnd_ - inputPos_;
    if (inputSize_ - unread < kLeastReadRoom) {
      const size_t size = std::max(kInputBufferSize, std::max(inputSize_ * 2, unread + kLeastReadRoom));
      auto bigger = std::make_unique_for_overwrite<char[]>(size);
      if (unread > 0) std::memcpy(bigger.get(), input_.get() + inputPos_, unread);
      input_ = std::move(bigger);
      inputSize_ = size;
    } else if (unread > 0) {
      std::memmove(input_.get(), input_.get() + inputPos_, unread);
    }
    inputPos_ = 0;
    inputEnd_ = unread;
  }
  char* target = input_.get() + inputEnd_;
  const size_t room = std::min<size_t>(inputSize_ - inputEnd_, INT_MAX);

  // The socket blocks: one recv waits for the reply, up to the time-out set on the socket:
  // the read time-out, or what is left of the line's or the reply's time when that is less.
  const Clock::time_point now = Clock::now();
  Clock::time_point deadline = now + std::chrono::milliseconds(readTimeout_);
  const char* timeoutText = kReadTimedOut;
  auto bound = [&](Clock::time_point start, int milliseconds, uint64_t bytes, const char* text) {
    const uint64_t earned = transferRate_ > 0 ? bytes * 1000 / transferRate_ : 0;
    const Clock::time_point limit =
        start + std::chrono::milliseconds(milliseconds) +
        std::chrono::milliseconds(static_cast<int64_t>(std::min<uint64_t>(earned, INT32_MAX)));
    if (limit < deadline) {
      deadline = limit;
      timeoutText = text;
    }
  };
  if (lineStart != Clock::time_point{}) bound(lineStart, lineTimeout_, inputEnd_ - inputPos_, kLineTimedOut);
  if (replyDepth_ > 0) bound(replyStart_, replyTimeout_, received_ - replyStartBytes_, kReplyTimedOut);
  if (deadline <= now) throw EMlReadTimeout(timeoutText);
  if (timeoutText == kReadTimedOut) {
    SetSocketTimeout(readTimeout_);
  } else {
    // Whole seconds while much is left, so that the socket option rarely changes; the last
    // few seconds to the millisecond.
    long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (left > 5000) left = (left + 999) / 1000 * 1000;
    SetSocketTimeout(static_cast<int>(std::min<long long>(left, readTimeout_)));
  }
  for (;;) {
    size_t received;
    if (tls_) {
      ERR_clear_error();
      errno = 0;
      int result = SSL_read(tls_->Session, target, static_cast<int>(room));
      if (result <= 0) {
        int savedErrno = errno;
        int error = SSL_get_error(tls_->Session, result);
        if (waker_.Woken()) throw EMlNotConnected(kNotConnected);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
          AfterNoProgress(deadline, timeoutText);
          continue;
        }
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && savedErrno == 0)) {
          peerClosed_ = true;
          throw EMlClosedSocket(kConnectionClosedGracefully);
        }
        if (error == SSL_ERROR_SYSCALL) throw EMlSocketError("Socket error: " + kx::ErrnoText(savedErrno));
        throw EMlTlsError("TLS error: " + TakeOpenSslErrors());
      }
      received = static_cast<size_t>(result);
    } else {
      ssize_t result = recv(fd_, target, room, 0);
      if (result < 0) {
        int error = errno;
        if (waker_.Woken()) throw EMlNotConnected(kNotConnected);
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
          AfterNoProgress(deadline, timeoutText);
          continue;
        }
        throw EMlSocketError("Socket error: " + kx::ErrnoText(error));
      }
      if (result == 0) {
        // An abort shuts the socket down, which reads as the end of the stream.
        if (waker_.Woken()) throw EMlNotConnected(kNotConnected);
        peerClosed_ = true;
        throw EMlClosedSocket(kConnectionClosedGracefully);
      }
      received = static_cast<size_t>(result);
    }
    inputEnd_ += received;
    received_ += received;
    buffered_ = inputEnd_ - inputPos_;
    return;
  }
}

void TKXLineConnection::SendAll(std::string_view bytes) {
  EnsureOpen();
  SetSocketTimeout(readTimeout_);
  auto deadline = kx::DeadlineAfter(readTimeout_);
  while (!bytes.empty()) {
    size_t chunk = std::min<size_t>(bytes.size(), INT_MAX);
    size_t sent;
    if (tls_) {
      ERR_clear_error();
      errno = 0;
      int result = SSL_write(tls_->Session, bytes.data(), static_cast<int>(chunk));
      if (result <= 0) {
        int savedErrno = errno;
        int error = SSL_get_error(tls_->Session, result);
        if (waker_.Woken()) throw EMlNotConnected(kNotConnected);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
          AfterNoProgress(deadline);
          continue;
        }
        if (error == SSL_ERROR_SYSCALL) throw EMlSocketError("Socket error: " + kx::ErrnoText(savedErrno));
        if (error == SSL_ERROR_ZERO_RETURN) throw EMlClosedSocket(kConnectionClosedGracefully);
        throw EMlTlsError("TLS error: " + TakeOpenSslErrors());
      }
      sent = static_cast<size_t>(result);
    } else {
      ssize_t result = send(fd_, bytes.data(), chunk, MSG_NOSIGNAL);
      if (result < 0) {
        int error = errno;
        if (waker_.Woken()) throw EMlNotConnected(kNotConnected);
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
          AfterNoProgress(deadline);
          continue;
        }
        throw EMlSocketError("Socket error: " + kx::ErrnoText(error));
      }
      sent = static_cast<size_t>(result);
    }
    bytes.remove_prefix(sent);
    // Progress restarts the time-out: only a peer that takes nothing at all times out.
    SetSocketTimeout(readTimeout_);
    deadline = kx::DeadlineAfter(readTimeout_);
  }
}

void TKXLineConnection::Write(std::string_view bytes) { SendAll(bytes); }

void TKXLineConnection::WriteLn(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    throw EMlException("A line to send contains a line break.");
  }
  // The line and its CR LF go out in one write, from a buffer kept between lines.
  lineBuffer_.assign(line);
  lineBuffer_.append("\r\n");
  SendAll(lineBuffer_);
}

void TKXLineConnection::WriteLines(const std::vector<std::string>& lines) {
  constexpr size_t kBatch = 64 * 1024;
  std::string buffer;
  for (const auto& line : lines) {
    buffer.append(line);
    buffer.append("\r\n");
    if (buffer.size() >= kBatch) {
      SendAll(buffer);
      buffer.clear();
    }
  }
  if (!buffer.empty()) SendAll(buffer);
}

std::string TKXLineConnection::TakeLine(size_t length) {
  const char* start = input_.get() + inputPos_;
  inputPos_ += length + 1;
  scanned_ = 0;
  buffered_ = inputEnd_ - inputPos_;
  if (length > 0 && start[length - 1] == '\r') --length;
  return std::string(start, length);
}

std::string TKXLineConnection::ReadLn() { return ReadLn(maxLineLength_); }

std::string TKXLineConnection::ReadLn(size_t maxLength) {
  Clock::time_point lineStart{};  // set at the first wait for this line
  for (;;) {
    size_t available = inputEnd_ - inputPos_;
    const char* start = input_.get() + inputPos_;
    if (scanned_ < available) {
      auto lf = static_cast<const char*>(std::memchr(start + scanned_, '\n', available - scanned_));
      if (lf) {
        std::string line = TakeLine(static_cast<size_t>(lf - start));
        if (line.size() > maxLength) throw EMlReadLnMaxLineLengthExceeded(kMaxLineLength);
        return line;
      }
      scanned_ = available;
    }
    // One byte more than the limit may still be the CR of a line of full length.
    if (available > maxLength && available - maxLength > 1) {
      throw EMlReadLnMaxLineLengthExceeded(kMaxLineLength);
    }
    if (lineStart == Clock::time_point{}) lineStart = Clock::now();
    Fill(lineStart);
  }
}

std::string TKXLineConnection::ReadBytes(size_t count) {
  TKXReplyTime replyTime(*this);
  std::string bytes;
  // The count comes from the server: grow with the data rather than trusting it up front.
  bytes.reserve(std::min<size_t>(count, 1024 * 1024));
  while (bytes.size() < count) {
    if (inputPos_ == inputEnd_) Fill();
    size_t take = std::min(count - bytes.size(), inputEnd_ - inputPos_);
    bytes.append(input_.get() + inputPos_, take);
    inputPos_ += take;
    scanned_ = 0;
    buffered_ = inputEnd_ - inputPos_;
  }
  return bytes;
}

std::vector<std::string> CaptureFrom(const TKXReadLine& readLine, std::string_view delimiter, size_t maxSize) {
  std::vector<std::string> lines;
  size_t total = 0;
  for (;;) {
    std::string line = readLine();
    if (line == delimiter) return lines;
    if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
    total += line.size() + kLineOverhead;
    if (total > maxSize) {
      throw EMlCaptureLimitExceeded("The server sent more than " + std::to_string(maxSize) +
                                    " bytes in one multi-line reply.");
    }
    lines.push_back(std::move(line));
  }
}

TMlReply ReadReplyFrom(const TKXReadLine& readLine, size_t maxSize) {
  TMlReply reply;
  size_t total = 0;
  auto next = [&]() {
    for (;;) {
      std::string line = readLine();
      total += line.size() + kLineOverhead;
      if (total > maxSize) {
        throw EMlCaptureLimitExceeded("The server sent more than " + std::to_string(maxSize) + " bytes in one reply.");
      }
      TrimInPlace(line);
      if (!line.empty()) return line;
    }
  };
  std::vector<std::string> lines;
  lines.push_back(next());
  const std::string& status = lines.front();
  if (status.size() > 3 && status[3] == '-') {
    std::string end = status.substr(0, 3) + " ";
    for (;;) {
      std::string line = next();
      bool last = line.size() < 4 || kx::StartsTextAscii(line, end);
      lines.push_back(std::move(line));
      if (last) break;
    }
  }
  std::string code(kx::Trim(std::string_view(lines.front()).substr(0, 4)));
  if (!code.empty() && code.back() == '-') code.pop_back();
  reply.CodeText = code;
  reply.NumericCode = 0;
  if (!code.empty() && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::from_chars(code.data(), code.data() + code.size(), reply.NumericCode);
  }
  for (const auto& line : lines) reply.TextLines.push_back(line.size() > 4 ? line.substr(4) : std::string());
  return reply;
}

std::vector<std::string> TKXLineConnection::Capture(std::string_view delimiter) {
  TKXReplyTime replyTime(*this);
  return CaptureFrom([this] { return ReadLn(); }, delimiter, maxCaptureSize_);
}

TMlReply TKXLineConnection::ReadReply() {
  TKXReplyTime replyTime(*this);
  return ReadReplyFrom([this] { return ReadLn(); }, maxCaptureSize_);
}

TKXLineConnection::TKXReplyTime::TKXReplyTime(TKXLineConnection& connection) : connection_(connection) {
  if (connection_.replyDepth_++ == 0) {
    connection_.replyStart_ = Clock::now();
    connection_.replyStartBytes_ = connection_.received_;
  }
}

TKXLineConnection::TKXReplyTime::~TKXReplyTime() { --connection_.replyDepth_; }

void TKXLineConnection::CheckResponse(const std::vector<int>& allowedCodes) const {
  if (allowedCodes.empty()) return;
  if (std::find(allowedCodes.begin(), allowedCodes.end(), lastReply_.NumericCode) != allowedCodes.end()) return;
  throw EMlProtocolReplyError(lastReply_.NumericCode, lastReply_.Text());
}

int TKXLineConnection::GetResponse(const std::vector<int>& allowedCodes) {
  lastReply_ = ReadReply();
  CheckResponse(allowedCodes);
  return lastReply_.NumericCode;
}

int TKXLineConnection::SendCmd(std::string_view line, const std::vector<int>& allowedCodes) {
  WriteLn(line);
  return GetResponse(allowedCodes);
}

std::string TKXLineConnection::LocalHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}
