/*
 * Gives blocking socket work two ways to end early: a deadline on the steady clock and a wake-up
 * from another thread. WaitForSocket polls the caller's descriptor together with the waker's
 * eventfd, so a wake ends the poll at once. ResolveHost builds on the same wait: its helper thread
 * signals completion through an eventfd, which makes a name lookup look like a socket becoming
 * readable. A wake stays pending across calls, so every later wait answers Woken until Reset() is
 * called.
 */
#include "platform/KXSocketUtil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/KXException.h"

namespace kx {

// A negative delay counts as zero, so DeadlineAfter(-5) is already due and WaitForSocket answers
// TimedOut without polling, unless the waker is pending.
Clock::time_point DeadlineAfter(int milliseconds) {
  return Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
}

// For a family other than IPv4 or IPv6 the zeroed buffer is returned as it is, which gives "".
std::string SocketAddress::Text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (Family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&Storage)->sin_addr, text, sizeof text);
  } else if (Family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_addr, text, sizeof text);
  }
  return text;
}

int SocketAddress::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&Storage)->sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_port);
  return 0;
}

// Compares the meaningful fields one by one, so padding in Storage and a differing Length do not
// matter. An address without an IPv4 or IPv6 family equals nothing, not even itself.
bool SocketAddress::operator==(const SocketAddress& other) const {
  if (Family() != other.Family()) return false;
  if (Family() == AF_INET) {
    auto a = reinterpret_cast<const sockaddr_in*>(&Storage);
    auto b = reinterpret_cast<const sockaddr_in*>(&other.Storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (Family() == AF_INET6) {
    auto a = reinterpret_cast<const sockaddr_in6*>(&Storage);
    auto b = reinterpret_cast<const sockaddr_in6*>(&other.Storage);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string ErrnoText(int error) {
  char buffer[256];
  // The GNU variant returns the text, which may or may not live in `buffer`.
  return strerror_r(error, buffer, sizeof buffer);
}

TKXWaker::TKXWaker() {
  // Non-blocking, because Reset() reads the handle even when no wake is pending and would
  // otherwise hang there.
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) throw EOSError("Cannot create a wake-up handle: " + ErrnoText(errno));
}

TKXWaker::~TKXWaker() {
  if (fd_ >= 0) close(fd_);
}

void TKXWaker::Wake() noexcept {
  // The flag is set before the write, so a thread roused by the eventfd does not find Woken()
  // still false.
  woken_.store(true, std::memory_order_release);
  uint64_t one = 1;
  // A full counter already wakes every wait, so a failed write loses nothing.
  [[maybe_unused]] ssize_t written = write(fd_, &one, sizeof one);
}

// One read returns the eventfd's whole count and zeroes it, so it clears several wakes together.
// If Wake() falls between the two steps, its count is drained but the flag stays true, and
// WaitForSocket tests the flag before it polls.
void TKXWaker::Reset() noexcept {
  woken_.store(false, std::memory_order_release);
  uint64_t value;
  [[maybe_unused]] ssize_t drained = read(fd_, &value, sizeof value);
}

WaitResult WaitForSocket(int fd, short events, Clock::time_point deadline, const TKXWaker& waker) {
  for (;;) {
    if (waker.Woken()) return WaitResult::Woken;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return WaitResult::TimedOut;
    pollfd fds[2] = {{fd, events, 0}, {waker.Fd(), POLLIN, 0}};
    // The cast above rounds down, so one millisecond is added back: with 2.7 ms left, `left` is 2
    // and poll gets 3. The cap keeps the value within int; a longer wait simply takes several
    // rounds of the loop.
    int timeout = left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
    int ready = poll(fds, 2, timeout);
    if (ready < 0) {
      // A signal does not restart the full wait, since the next round works out the remaining time
      // again.
      if (errno == EINTR) continue;
      throw EMlSocketError("Waiting on the socket failed: " + ErrnoText(errno));
    }
    // The waker is tested before the socket, so Woken wins when both are ready. When poll returns
    // 0, neither test holds and the loop goes back to the deadline check.
    if (fds[1].revents != 0 || waker.Woken()) return WaitResult::Woken;
    if (fds[0].revents != 0) return WaitResult::Ready;
  }
}

namespace {

// Copies each address into its own storage, so the caller may free `list` afterwards. Other
// families and oversized entries are skipped, which can leave `addresses` empty even after a
// successful lookup.
void AppendAddresses(const addrinfo* list, std::vector<SocketAddress>& addresses) {
  for (auto item = list; item; item = item->ai_next) {
    if (item->ai_family != AF_INET && item->ai_family != AF_INET6) continue;
    if (item->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.Storage, item->ai_addr, item->ai_addrlen);
    address.Length = item->ai_addrlen;
    addresses.push_back(address);
  }
}

// A name lookup running on its own thread. The thread and the waiting caller share it;
// whichever lets go last frees it, so a caller that gives up never waits for the lookup.
struct LookupJob {
  std::string Host;
  std::string Service;
  int SocketType = 0;
  int Done = -1;  // eventfd that turns readable when the lookup has finished
  std::mutex Lock;
  bool Finished = false;
  int Status = 0;
  int Error = 0;  // errno of the lookup thread, for EAI_SYSTEM
  addrinfo* Result = nullptr;

  ~LookupJob() {
    if (Result) freeaddrinfo(Result);
    if (Done >= 0) close(Done);
  }
};

}  // namespace

ResolveStatus ResolveHost(const std::string& host, int port, int socketType, Clock::time_point deadline,
                          const TKXWaker& waker, std::vector<SocketAddress>& addresses) {
  addresses.clear();
  std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socketType;
  // AI_NUMERICHOST forbids a name lookup, so this first call is quick enough for the calling
  // thread. A host name fails here and goes on to the helper thread.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) == 0) {
    AppendAddresses(result, addresses);
    freeaddrinfo(result);
    if (!addresses.empty()) return ResolveStatus::Ok;
  }

  auto job = std::make_shared<LookupJob>();
  job->Host = host;
  job->Service = service;
  job->SocketType = socketType;
  job->Done = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (job->Done < 0) throw EOSError("Cannot create a wake-up handle: " + ErrnoText(errno));
  // The lambda holds its own reference to the job, and the detached thread touches nothing of the
  // caller's stack, which may be gone before the lookup ends.
  std::thread([job] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = job->SocketType;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int status = getaddrinfo(job->Host.c_str(), job->Service.c_str(), &hints, &found);
    // errno belongs to the thread, so it is saved here before another call can change it.
    int error = errno;
    // The results are stored under the lock and before the eventfd is written, so a caller that
    // wakes and takes the lock sees them complete.
    std::lock_guard lock(job->Lock);
    job->Status = status;
    job->Error = error;
    job->Result = found;
    job->Finished = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(job->Done, &one, sizeof one);
  }).detach();

  switch (WaitForSocket(job->Done, POLLIN, deadline, waker)) {
    // Leaving early only drops the caller's reference; the helper thread's reference keeps the job
    // alive until the lookup returns.
    case WaitResult::TimedOut: return ResolveStatus::TimedOut;
    case WaitResult::Woken: return ResolveStatus::Woken;
    case WaitResult::Ready: break;
  }
  std::lock_guard lock(job->Lock);
  if (job->Status != 0) {
    std::string reason = job->Status == EAI_SYSTEM ? ErrnoText(job->Error) : gai_strerror(job->Status);
    throw EMlSocketError("Cannot resolve host name " + host + ": " + reason);
  }
  AppendAddresses(job->Result, addresses);
  if (addresses.empty()) throw EMlSocketError("Cannot resolve host name " + host + ": no usable address");
  return ResolveStatus::Ok;
}

}  // namespace kx
