#pragma once
// A datagram socket for one peer at a time: send one datagram to Host():Port(), receive
// one datagram of up to 8192 bytes within a time-out, with the address it came from.
//
// Threads: one thread owns the socket. Another thread may call Abort(), which ends a
// waiting receive at once with EMlClosedSocket; the abort stays in force (every later
// send or receive fails the same way) until the owner calls ClearAbort(), so a query that
// starts just after a shutdown request does not wait its full time-out.

#include <string>
#include <string_view>

#include "platform/KXSocketUtil.h"

class TMlUDPClient {
 public:
  static constexpr size_t kMaxDatagramSize = 8192;
  static constexpr int kDefaultReceiveTimeout = 5000;

  TMlUDPClient();
  virtual ~TMlUDPClient();
  TMlUDPClient(const TMlUDPClient&) = delete;
  TMlUDPClient& operator=(const TMlUDPClient&) = delete;

  // An address or a name; a name is looked up before each send.
  const std::string& Host() const { return host_; }
  void SetHost(std::string host) { host_ = std::move(host); }
  int Port() const { return port_; }
  void SetPort(int port) { port_ = port; }
  // Milliseconds a receive waits; 0 or less means the default.
  int ReceiveTimeout() const { return receiveTimeout_; }
  void SetReceiveTimeout(int milliseconds) {
    receiveTimeout_ = milliseconds > 0 ? milliseconds : kDefaultReceiveTimeout;
  }

  // True while the socket is open.
  bool Active() const { return fd_ >= 0; }
  // Closes the socket (owning thread); the next send opens a new one.
  void Close() noexcept;
  // Any thread: ends a waiting receive and refuses further use until ClearAbort().
  void Abort() noexcept;
  void ClearAbort() noexcept;
  bool Aborted() const noexcept { return waker_.Woken(); }

  // Sends one datagram to Host():Port(), opening the socket when it is closed.
  void Send(std::string_view datagram);
  // Waits until `deadline` for one datagram; false when none came in time. Longer
  // datagrams are cut to kMaxDatagramSize bytes.
  bool ReceiveFrom(std::string& datagram, kx::SocketAddress& from, kx::Clock::time_point deadline);
  // The same with ReceiveTimeout() from now.
  bool ReceiveFrom(std::string& datagram, kx::SocketAddress& from);

  // Where the last datagram went: only what comes from there is a reply.
  const kx::SocketAddress& LastDestination() const { return destination_; }

 private:
  void Open(int family);

  std::string host_;
  int port_ = 0;
  int receiveTimeout_ = kDefaultReceiveTimeout;
  int fd_ = -1;
  int family_ = 0;
  kx::TKXWaker waker_;
  kx::SocketAddress destination_;
};
