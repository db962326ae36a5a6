#pragma once
// HTTPS downloads and the reachability test of the update host, through libcurl.
//
// Only https is spoken: the server's certificate chain and host name are verified (the
// system's trust store, or the CA file a test names), redirects are never followed, only
// status 200 counts, every transfer has a connect and a total time-out, and a body larger
// than the size cap is refused. An abort flag shared with the owner ends a transfer (and a
// connection test) at once. Every failure is a false answer, never an exception.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class TKXInternetConnHttp {
 public:
  struct Limits {
    long ConnectTimeoutMs = 15000;
    long TotalTimeoutMs = 120000;
    std::int64_t MaxBytes = 8 * 1024 * 1024;  // per file
  };

  explicit TKXInternetConnHttp(std::shared_ptr<const std::atomic<bool>> abort = {});
  ~TKXInternetConnHttp();
  TKXInternetConnHttp(const TKXInternetConnHttp&) = delete;
  TKXInternetConnHttp& operator=(const TKXInternetConnHttp&) = delete;

  // The bare host: when the text holds "http://" or "https://" written in lower case, the
  // first occurrence of that scheme in any letter case goes; then one trailing "/".
  static std::string NormalizeHost(std::string_view text);
  // A host name or address with an optional ":port" (IPv6 in brackets): nothing that could
  // add a user, a path or a query to an address.
  static bool IsValidHost(std::string_view host);
  // Host names under the reserved ".invalid" top-level domain never resolve; they are the
  // placeholder of an unset update host and answer "not connected" without any traffic.
  static bool IsPlaceholderHost(std::string_view host);

  void SetHost(std::string host) { host_ = std::move(host); }
  const std::string& Host() const { return host_; }

  // Opens a TCP connection to the host (port 443 unless the host names one) within the
  // connect time-out and closes it again. True when it connected.
  bool TestConnection();
  // GET `address` (an https address) into `body`. True on status 200 within the limits.
  bool Download(const std::string& address, std::string& body);
  // The same, then replaces `file` (atomically, mode 0600) with the body.
  bool DownloadToFile(const std::string& address, const std::string& file);

  // For a number of days other than 0: true when `date` is after 0 and the whole days
  // from it to today reach `days`.
  static bool ContentExpired(int days, double date);

  // Process-wide settings. The CA file replaces the system's trust store (tests);
  // "" returns to the system's.
  static void SetCAFile(const std::string& path);
  static std::string CAFile();
  static void SetLimits(const Limits& limits);
  static Limits CurrentLimits();

 private:
  bool Aborted() const { return abort_ && abort_->load(); }

  std::shared_ptr<const std::atomic<bool>> abort_;
  std::string host_;
};
