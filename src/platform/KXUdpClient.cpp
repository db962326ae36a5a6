/*
 * Sends and receives over a non-blocking socket: each call tries the system call first and waits
 * in kx::WaitForSocket only when it would block, where waker_ can end the wait. Send opens the
 * socket, so it must come before ReceiveFrom, which throws while none is open. A receive that
 * times out answers false; other failures throw.
 */
#include "platform/KXUdpClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/KXException.h"

namespace {
const char kSocketClosed[] = "Socket is closed.";
}

TMlUDPClient::TMlUDPClient() = default;

TMlUDPClient::~TMlUDPClient() { Close(); }

void TMlUDPClient::Close() noexcept {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

// Leaves fd_ alone: closing it here could pull the socket from under the owning thread in
// mid-call.
void TMlUDPClient::Abort() noexcept { waker_.Wake(); }

void TMlUDPClient::ClearAbort() noexcept { waker_.Reset(); }

void TMlUDPClient::Open(int family) {
  Close();
  fd_ = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw EMlSocketError("Cannot create a socket: " + kx::ErrnoText(errno));
  family_ = family;
}

void TMlUDPClient::Send(std::string_view datagram) {
  if (waker_.Woken()) throw EMlClosedSocket(kSocketClosed);
  std::vector<kx::SocketAddress> addresses;
  // The lookup and each wait for room get their own full time-out, so at 5000 ms a Send can last
  // longer than 5 seconds.
  switch (kx::ResolveHost(host_, port_, SOCK_DGRAM, kx::DeadlineAfter(receiveTimeout_), waker_, addresses)) {
    case kx::ResolveStatus::Ok: break;
    case kx::ResolveStatus::Woken: throw EMlClosedSocket(kSocketClosed);
    case kx::ResolveStatus::TimedOut: throw EMlSocketError("Resolving host name " + host_ + " timed out.");
  }
  destination_ = addresses.front();
  // The socket is kept between sends, and with it the local port, until the address family
  // changes, say from IPv4 to IPv6.
  if (fd_ < 0 || family_ != destination_.Family()) Open(destination_.Family());
  for (;;) {
    ssize_t sent = sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL, destination_.Raw(), destination_.Length);
    if (sent >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (kx::WaitForSocket(fd_, POLLOUT, kx::DeadlineAfter(receiveTimeout_), waker_) == kx::WaitResult::Ready) continue;
      if (waker_.Woken()) throw EMlClosedSocket(kSocketClosed);
      throw EMlSocketError("Sending to " + destination_.Text() + " timed out.");
    }
    throw EMlSocketError("Cannot send to " + destination_.Text() + ": " + kx::ErrnoText(errno));
  }
}

bool TMlUDPClient::ReceiveFrom(std::string& datagram, kx::SocketAddress& from) {
  return ReceiveFrom(datagram, from, kx::DeadlineAfter(receiveTimeout_));
}

bool TMlUDPClient::ReceiveFrom(std::string& datagram, kx::SocketAddress& from, kx::Clock::time_point deadline) {
  datagram.clear();
  if (waker_.Woken() || fd_ < 0) throw EMlClosedSocket(kSocketClosed);
  char buffer[kMaxDatagramSize];
  for (;;) {
    // Reset each round, since recvfrom reads Length as the room available and overwrites it with
    // the address's size.
    from = kx::SocketAddress();
    from.Length = sizeof from.Storage;
    ssize_t received = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from.Storage), &from.Length);
    // 0 is an empty datagram, not an end of stream.
    if (received >= 0) {
      datagram.assign(buffer, static_cast<size_t>(received));
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw EMlSocketError("Cannot receive: " + kx::ErrnoText(errno));
    }
    switch (kx::WaitForSocket(fd_, POLLIN, deadline, waker_)) {
      // Leaves only the switch; the loop then reads again, still under the same deadline.
      case kx::WaitResult::Ready: break;
      case kx::WaitResult::TimedOut: return false;
      case kx::WaitResult::Woken: throw EMlClosedSocket(kSocketClosed);
    }
  }
}
