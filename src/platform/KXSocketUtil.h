#pragma once
// Small pieces shared by the line connection and the datagram socket: socket addresses,
// a wake-up handle that lets another thread end a blocked wait at once, a wait on one
// descriptor with a deadline, and host name resolution that such a wake-up also ends.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace kx {

using Clock = std::chrono::steady_clock;

// Deadline `milliseconds` from now.
Clock::time_point DeadlineAfter(int milliseconds);

// One resolved address of a peer (IPv4 or IPv6) with its port.
struct SocketAddress {
  sockaddr_storage Storage{};
  socklen_t Length = 0;

  int Family() const { return Storage.ss_family; }
  // Numeric address text without the port ("127.0.0.1", "::1").
  std::string Text() const;
  int Port() const;
  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&Storage); }
  // Same family, address and port.
  bool operator==(const SocketAddress& other) const;
};

// True when `host` is a numeric IPv4 or IPv6 address rather than a name.
bool IsIpLiteral(const std::string& host);

// Lets another thread end the waits of the thread that owns a socket. Wake() is the only
// member that may be called from another thread; it is safe at any time while the object
// lives. A wake stays pending until Reset().
class TKXWaker {
 public:
  TKXWaker();
  ~TKXWaker();
  TKXWaker(const TKXWaker&) = delete;
  TKXWaker& operator=(const TKXWaker&) = delete;

  void Wake() noexcept;
  bool Woken() const noexcept { return woken_.load(std::memory_order_acquire); }
  void Reset() noexcept;
  int Fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> woken_{false};
};

enum class WaitResult { Ready, TimedOut, Woken };

// Waits until `fd` is ready for `events` (POLLIN/POLLOUT), the deadline passes or the
// waker is woken. An error or hang-up on `fd` counts as ready, so that the next call on
// the socket reports it.
WaitResult WaitForSocket(int fd, short events, Clock::time_point deadline, const TKXWaker& waker);

enum class ResolveStatus { Ok, TimedOut, Woken };

// Resolves `host` for `port` and the socket type (SOCK_STREAM or SOCK_DGRAM). Numeric
// addresses are converted at once; a name is looked up on a helper thread so that the
// deadline and the waker can end the wait (the lookup itself then finishes on its own).
// Throws EMlSocketError when the name does not resolve.
ResolveStatus ResolveHost(const std::string& host, int port, int socketType, Clock::time_point deadline,
                          const TKXWaker& waker, std::vector<SocketAddress>& addresses);

// Text of an errno value.
std::string ErrnoText(int error);

}  // namespace kx
