/*
 * Checks whether an update host can be reached and downloads from https addresses into memory or a
 * file. TestConnection opens a bare TCP connection to host_ and sends nothing; Download runs one
 * blocking libcurl transfer, whose callbacks share a Transfer on its stack. The CA file and the
 * limits are process-wide, guarded by one mutex and copied at the start of an operation, so a
 * change affects later calls only. The shared abort flag is polled along the way and turns the
 * result into a failure.
 */
#include "update/KXInternetConnHttp.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/KXDateTime.h"
#include "platform/KXFileUtil.h"
#include "protocols/MlUtils.h"

namespace {

// Guards the two values below. The getters return copies, so the lock is not held during a
// transfer.
std::mutex gSettingsMutex;
std::string gCAFile;
TKXInternetConnHttp::Limits gLimits;

// libcurl is loaded when the first download runs, not when the program starts: it brings
// some thirty libraries (TLS, LDAP, Kerberos...) whose loading every start, and every check
// from the command line, would pay for although most runs download nothing.
struct CurlApi {
  CURLcode (*globalInit)(long flags) = nullptr;
  CURL* (*easyInit)() = nullptr;
  // Variadic, so the compiler converts nothing: number options need a long, as in 0L, and sizes a
  // curl_off_t.
  CURLcode (*easySetopt)(CURL* curl, CURLoption option, ...) = nullptr;
  CURLcode (*easyPerform)(CURL* curl) = nullptr;
  CURLcode (*easyGetinfo)(CURL* curl, CURLINFO info, ...) = nullptr;
  void (*easyCleanup)(CURL* curl) = nullptr;
};

template <typename Function>
bool Resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

// The loaded and initialised library, or null when it cannot be loaded (downloads then fail).
const CurlApi* Curl() {
  // Initialised once, even with several threads calling. A failure is remembered too: later calls
  // answer null without another try.
  static const CurlApi* const api = []() -> const CurlApi* {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a download. The
    // handle is never closed, so the function pointers stay valid.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    static CurlApi loaded;
    const bool found = Resolve(library, "curl_global_init", loaded.globalInit) &&
                       Resolve(library, "curl_easy_init", loaded.easyInit) &&
                       Resolve(library, "curl_easy_setopt", loaded.easySetopt) &&
                       Resolve(library, "curl_easy_perform", loaded.easyPerform) &&
                       Resolve(library, "curl_easy_getinfo", loaded.easyGetinfo) &&
                       Resolve(library, "curl_easy_cleanup", loaded.easyCleanup);
    if (!found || loaded.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
    return &loaded;
  }();
  return api;
}

// Splits "host", "host:port" or "[v6]:port"; false when the text is not of that form.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  // The port when the text names none: "host" gives 443, "host:8443" gives 8443.
  port = "443";
  if (text.empty()) return false;
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(text.substr(1, close - 1));
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = std::string(rest.substr(1));
    }
  } else {
    // Splits at the first colon, so a v6 address without brackets leaves colons in the port and
    // fails the digit check.
    size_t colon = text.find(':');
    host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(text.substr(colon + 1));
  }
  // Five digits at most keep the conversion from overflowing; "99999" still converts and then
  // fails the range.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  int number = 0;
  std::from_chars(port.data(), port.data() + port.size(), number);
  return number > 0 && number < 65536;
}

struct Transfer {
  std::string* body;
  std::int64_t maxBytes;
  // May be null, which means that nothing can abort the transfer.
  const std::atomic<bool>* abort;
  bool tooLarge = false;
};

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  // The limit covers what is held plus the new piece: with 900 bytes held, a limit of 1000 and a
  // piece of 200, the whole piece is refused.
  if ((transfer->abort && transfer->abort->load()) ||
      static_cast<std::int64_t>(transfer->body->size() + bytes) > transfer->maxBytes) {
    transfer->tooLarge = !(transfer->abort && transfer->abort->load());
    return 0;  // ends the transfer with a write error
  }
  transfer->body->append(data, bytes);
  return bytes;
}

// A result other than 0 makes libcurl stop. This catches an abort while no data arrives and OnData
// is not called.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return (transfer->abort && transfer->abort->load()) ? 1 : 0;
}

}  // namespace

TKXInternetConnHttp::TKXInternetConnHttp(std::shared_ptr<const std::atomic<bool>> abort) : abort_(std::move(abort)) {}

TKXInternetConnHttp::~TKXInternetConnHttp() = default;

std::string TKXInternetConnHttp::NormalizeHost(std::string_view text) {
  std::string host(text);
  for (std::string_view scheme : {"https://", "http://"}) {
    if (host.find(scheme) == std::string::npos) continue;
    size_t at = ml::LowerCase(host).find(scheme);
    host.erase(at, scheme.size());
    break;
  }
  if (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

bool TKXInternetConnHttp::IsValidHost(std::string_view text) {
  std::string host, port;
  // The 255 characters include the port and brackets. The split also refuses an empty text, so
  // front() below has a character to read.
  if (text.size() > 255 || !SplitHostPort(text, host, port)) return false;
  bool bracketed = text.front() == '[';
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              (bracketed && c == ':');
    if (!ok) return false;
  }
  return true;
}

bool TKXInternetConnHttp::IsPlaceholderHost(std::string_view text) {
  std::string host, port;
  if (!SplitHostPort(text, host, port)) return false;
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::string lower = ml::LowerCase(host);
  // "Update.Invalid." counts, as final dots and case are ignored; "myinvalid" does not, since its
  // last eight characters lack the dot. The size test also keeps the subtraction from wrapping.
  return lower == "invalid" || (lower.size() > 8 && lower.compare(lower.size() - 8, 8, ".invalid") == 0);
}

bool TKXInternetConnHttp::TestConnection() {
  if (!IsValidHost(host_) || IsPlaceholderHost(host_) || Aborted()) return false;
  std::string host, port;
  SplitHostPort(host_, host, port);
  const Limits limits = CurrentLimits();
  // One deadline for all addresses together; the time of the name lookup counts too. The steady
  // clock is not moved by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limits.ConnectTimeoutMs);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port is already a number, so no service name is looked up, and address families this
  // machine has not configured are left out.
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return false;
  bool connected = false;
  for (addrinfo* a = found; a && !connected && !Aborted(); a = a->ai_next) {
    // Non-blocking, so connect returns at once and the loop below can watch the deadline and the
    // abort flag.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      // Waits in short slices so that an abort ends the wait at once.
      while (!Aborted()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        // With 250 ms left the waits are about 100, 100 and 50 ms.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
          int error = 0;
          socklen_t length = sizeof error;
          // A socket also becomes writable when its connection failed; only SO_ERROR tells the two
          // apart.
          connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
          break;
        }
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return connected && !Aborted();
}

bool TKXInternetConnHttp::Download(const std::string& address, std::string& body) {
  body.clear();
  // The scheme takes 8 characters, so 9 demands at least one after it.
  if (Aborted() || address.size() < 9 || !ml::SameText(std::string_view(address).substr(0, 8), "https://")) return false;
  const Limits limits = CurrentLimits();
  const std::string caFile = CAFile();
  const CurlApi* api = Curl();
  if (!api) return false;
  CURL* curl = api->easyInit();
  if (!curl) return false;
  Transfer transfer{&body, limits.MaxBytes, abort_.get()};
  api->easySetopt(curl, CURLOPT_URL, address.c_str());
  api->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  api->easySetopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A redirect is not followed: its 3xx status reaches the check below and counts as a failure.
  api->easySetopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  api->easySetopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name, beyond being issued by a known authority.
  api->easySetopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  api->easySetopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // A CA file of our own replaces the default bundle, and the null path keeps the default
  // directory from being consulted as well. Without one, libcurl's defaults stay.
  if (!caFile.empty()) {
    api->easySetopt(curl, CURLOPT_CAINFO, caFile.c_str());
    api->easySetopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // Timeouts must not use signals, which would disturb a program with several threads.
  api->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  api->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limits.ConnectTimeoutMs);
  api->easySetopt(curl, CURLOPT_TIMEOUT_MS, limits.TotalTimeoutMs);
  // Ends the transfer early when the server announces too large a size; OnData holds the limit
  // when none is announced.
  api->easySetopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.MaxBytes));
  api->easySetopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  api->easySetopt(curl, CURLOPT_WRITEDATA, &transfer);
  // libcurl calls OnProgress only when this is switched off.
  api->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
  api->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  api->easySetopt(curl, CURLOPT_XFERINFODATA, &transfer);
  api->easySetopt(curl, CURLOPT_USERAGENT, "Tolvane Letterbell update");
  CURLcode code = api->easyPerform(curl);
  long status = 0;
  api->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  api->easyCleanup(curl);
  // A completed transfer is not enough, since an error page also ends with CURLE_OK; only status
  // 200 counts.
  bool ok = code == CURLE_OK && status == 200 && !Aborted();
  // Drops a partial body or an error page, so on failure the caller gets an empty string.
  if (!ok) body.clear();
  return ok;
}

bool TKXInternetConnHttp::DownloadToFile(const std::string& address, const std::string& file) {
  std::string body;
  // The file is touched only after a complete download, so a failed one leaves an existing file as
  // it was.
  if (!Download(address, body)) return false;
  try {
    // Readable and writable by the owner only. A write error arrives as an exception and is
    // answered as false.
    kx::WriteFileAtomic(file, body, 0600);
    return true;
  } catch (...) {
    return false;
  }
}

bool TKXInternetConnHttp::ContentExpired(int days, double date) {
  // 0 days means the content never expires. The negated comparison also catches a NaN date.
  if (days == 0 || !(date > 0)) return false;
  // Only whole days count: with days = 30, an age of 29.9 is not expired and 30.2 is.
  return std::trunc(kx::Now() - date) >= days;
}

void TKXInternetConnHttp::SetCAFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gCAFile = path;
}

std::string TKXInternetConnHttp::CAFile() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return gCAFile;
}

void TKXInternetConnHttp::SetLimits(const Limits& limits) {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  gLimits = limits;
}

TKXInternetConnHttp::Limits TKXInternetConnHttp::CurrentLimits() {
  std::lock_guard<std::mutex> lock(gSettingsMutex);
  return gLimits;
}
