#include "platform/KXLineConnection.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/KXException.h"

using kx::Clock;

namespace {

constexpr size_t kReadChunk = 16384;
// What one captured line costs us besides its bytes, counted against the capture limit so
// that a flood of empty lines is bounded as well.
constexpr size_t kLineOverhead = 32;

const char kNotConnected[] = "Not Connected";
const char kClosedGracefully[] = "Connection Closed Gracefully.";

std::string Trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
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

void TKXLineConnection::Abort() noexcept { waker_.Wake(); }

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

void TKXLineConnection::Connect(int timeoutMilliseconds) {
  if (fd_ >= 0) throw EMlException("Already connected.");
  // A fresh connection starts without the abort of an earlier exchange.
  waker_.Reset();
  peerClosed_ = false;
  input_.clear();
  inputPos_ = scanned_ = 0;
  buffered_ = 0;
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
  } catch (...) {
    CloseSocket();
    throw;
  }
  open_ = true;
  Status("Connected.");
}

void TKXLineConnection::OpenSocket(const kx::SocketAddress& address, Clock::time_point deadline) {
  int fd = socket(address.Family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw EMlSocketError("Cannot create a socket: " + kx::ErrnoText(errno));
  fd_ = fd;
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
    ERR_clear_error();
    SSL_shutdown(tls_->Session);
    ERR_clear_error();
  }
  tls_.reset();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void TKXLineConnection::Disconnect() {
  if (fd_ < 0) return;
  Status("Disconnecting.");
  CloseSocket();
  input_.clear();
  inputPos_ = scanned_ = 0;
  buffered_ = 0;
  Status("Disconnected.");
}

void TKXLineConnection::Fill() {
  EnsureOpen();
  if (peerClosed_) throw EMlClosedSocket(kClosedGracefully);
  if (inputPos_ == input_.size()) {
    input_.clear();
    inputPos_ = 0;
  } else if (inputPos_ >= kReadChunk * 4) {
    input_.erase(0, inputPos_);
    inputPos_ = 0;
  }
  size_t old = input_.size();
  input_.resize(old + kReadChunk);
  char* target = input_.data() + old;
  auto deadline = kx::DeadlineAfter(readTimeout_);
  for (;;) {
    ssize_t received;
    if (tls_) {
      ERR_clear_error();
      int result = SSL_read(tls_->Session, target, static_cast<int>(kReadChunk));
      if (result > 0) {
        received = result;
      } else {
        int savedErrno = errno;
        int error = SSL_get_error(tls_->Session, result);
        if (error == SSL_ERROR_WANT_READ) {
          Wait(POLLIN, deadline, false);
          continue;
        }
        if (error == SSL_ERROR_WANT_WRITE) {
          Wait(POLLOUT, deadline, false);
          continue;
        }
        input_.resize(old);
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && savedErrno == 0)) {
          peerClosed_ = true;
          throw EMlClosedSocket(kClosedGracefully);
        }
        if (error == SSL_ERROR_SYSCALL) throw EMlSocketError("Socket error: " + kx::ErrnoText(savedErrno));
        throw EMlTlsError("TLS error: " + TakeOpenSslErrors());
      }
    } else {
      received = recv(fd_, target, kReadChunk, 0);
      if (received < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          Wait(POLLIN, deadline, false);
          continue;
        }
        int error = errno;
        input_.resize(old);
        throw EMlSocketError("Socket error: " + kx::ErrnoText(error));
      }
      if (received == 0) {
        input_.resize(old);
        peerClosed_ = true;
        throw EMlClosedSocket(kClosedGracefully);
      }
    }
    input_.resize(old + static_cast<size_t>(received));
    buffered_ = input_.size() - inputPos_;
    return;
  }
}

void TKXLineConnection::SendAll(std::string_view bytes) {
  EnsureOpen();
  auto deadline = kx::DeadlineAfter(readTimeout_);
  while (!bytes.empty()) {
    size_t chunk = std::min<size_t>(bytes.size(), INT_MAX);
    ssize_t sent;
    if (tls_) {
      ERR_clear_error();
      int result = SSL_write(tls_->Session, bytes.data(), static_cast<int>(chunk));
      if (result > 0) {
        sent = result;
      } else {
        int error = SSL_get_error(tls_->Session, result);
        if (error == SSL_ERROR_WANT_WRITE) {
          Wait(POLLOUT, deadline, false);
          continue;
        }
        if (error == SSL_ERROR_WANT_READ) {
          Wait(POLLIN, deadline, false);
          continue;
        }
        if (error == SSL_ERROR_SYSCALL) throw EMlSocketError("Socket error: " + kx::ErrnoText(errno));
        if (error == SSL_ERROR_ZERO_RETURN) throw EMlClosedSocket(kClosedGracefully);
        throw EMlTlsError("TLS error: " + TakeOpenSslErrors());
      }
    } else {
      sent = send(fd_, bytes.data(), chunk, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          Wait(POLLOUT, deadline, false);
          continue;
        }
        throw EMlSocketError("Socket error: " + kx::ErrnoText(errno));
      }
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
    // Progress restarts the time-out: only a peer that takes nothing at all times out.
    deadline = kx::DeadlineAfter(readTimeout_);
  }
}

void TKXLineConnection::Write(std::string_view bytes) { SendAll(bytes); }

void TKXLineConnection::WriteLn(std::string_view line) {
  if (line.find_first_of("\r\n") != std::string_view::npos) {
    throw EMlException("A line to send contains a line break.");
  }
  std::string buffer;
  buffer.reserve(line.size() + 2);
  buffer.append(line);
  buffer.append("\r\n");
  SendAll(buffer);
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
  std::string line(input_, inputPos_, length);
  inputPos_ += length + 1;
  scanned_ = 0;
  buffered_ = input_.size() - inputPos_;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string TKXLineConnection::ReadLn() {
  for (;;) {
    size_t available = input_.size() - inputPos_;
    const char* start = input_.data() + inputPos_;
    if (scanned_ < available) {
      auto lf = static_cast<const char*>(std::memchr(start + scanned_, '\n', available - scanned_));
      if (lf) {
        std::string line = TakeLine(static_cast<size_t>(lf - start));
        if (line.size() > maxLineLength_) throw EMlReadLnMaxLineLengthExceeded("Max line length exceeded.");
        return line;
      }
      scanned_ = available;
    }
    // One byte more than the limit may still be the CR of a line of full length.
    if (available > maxLineLength_ + 1) throw EMlReadLnMaxLineLengthExceeded("Max line length exceeded.");
    Fill();
  }
}

std::string TKXLineConnection::ReadBytes(size_t count) {
  std::string bytes;
  // The count comes from the server: grow with the data rather than trusting it up front.
  bytes.reserve(std::min<size_t>(count, 1024 * 1024));
  while (bytes.size() < count) {
    if (inputPos_ == input_.size()) Fill();
    size_t take = std::min(count - bytes.size(), input_.size() - inputPos_);
    bytes.append(input_, inputPos_, take);
    inputPos_ += take;
    scanned_ = 0;
    buffered_ = input_.size() - inputPos_;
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
      std::string raw = readLine();
      total += raw.size() + kLineOverhead;
      if (total > maxSize) {
        throw EMlCaptureLimitExceeded("The server sent more than " + std::to_string(maxSize) + " bytes in one reply.");
      }
      std::string line = Trim(raw);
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
      bool last = line.size() < 4 || StartsWithNoCase(line, end);
      lines.push_back(std::move(line));
      if (last) break;
    }
  }
  std::string code = Trim(std::string_view(lines.front()).substr(0, 4));
  if (!code.empty() && code.back() == '-') code.pop_back();
  reply.CodeText = code;
  reply.NumericCode = 0;
  if (!code.empty() && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    reply.NumericCode = std::stoi(code);
  }
  for (const auto& line : lines) reply.TextLines.push_back(line.size() > 4 ? line.substr(4) : std::string());
  return reply;
}

std::vector<std::string> TKXLineConnection::Capture(std::string_view delimiter) {
  return CaptureFrom([this] { return ReadLn(); }, delimiter, maxCaptureSize_);
}

TMlReply TKXLineConnection::ReadReply() {
  return ReadReplyFrom([this] { return ReadLn(); }, maxCaptureSize_);
}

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
