/*
 * Runs the UDP client against a real socket on the loopback interface. The peer takes a free port,
 * the client is pointed at it, and the peer then either answers or stays silent. A send comes
 * before each receive, because the peer can answer only an address from which it got a datagram.
 * Time-outs and aborts are checked with a steady clock and wide margins.
 */
#include "platform/KXUdpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/KXException.h"

using namespace std::chrono_literals;

namespace {

// A bound UDP socket on 127.0.0.1 that the test drives by hand.
struct Peer {
  int fd;
  sockaddr_in address{};
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, which lets the system pick a free one; getsockname then writes the
    // chosen port back for Port().
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    timeval limit{5, 0};
    // Bounds recvfrom to 5 seconds, so a lost datagram makes Answer return "(nothing)" instead of
    // blocking the thread that is joined later.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Peer() { close(fd); }
  int Port() const { return ntohs(address.sin_port); }
  // Receives one datagram and answers `answer` to its sender.
  std::string Answer(const std::string& answer) {
    char buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t received = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (received < 0) return "(nothing)";
    sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    return std::string(buffer, static_cast<size_t>(received));
  }
};

}  // namespace

TEST(KXUdpClient, SendsAndReceivesOneDatagram) {
  Peer peer;
  TMlUDPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetReceiveTimeout(2000);
  client.Send("ping");
  EXPECT_TRUE(client.Active());
  std::string big(10000, 'b');
  // The ping is already on its way, so the peer answers from its own thread while this one waits
  // in ReceiveFrom.
  std::thread answer([&] { EXPECT_EQ(peer.Answer(big), "ping"); });
  std::string datagram;
  kx::SocketAddress from;
  ASSERT_TRUE(client.ReceiveFrom(datagram, from));
  answer.join();
  EXPECT_EQ(datagram.size(), TMlUDPClient::kMaxDatagramSize);  // longer ones are cut
  EXPECT_EQ(from.Text(), "127.0.0.1");
  EXPECT_EQ(from.Port(), peer.Port());
  EXPECT_TRUE(from == client.LastDestination());
  client.Close();
  EXPECT_FALSE(client.Active());
}

TEST(KXUdpClient, NamesAreLookedUp) {
  TMlUDPClient client;
  client.SetHost("localhost");
  client.SetPort(9);  // discard: nothing needs to listen for a send to succeed
  EXPECT_NO_THROW(client.Send("x"));
  // Either loopback address is right, depending on how the system resolves the name.
  EXPECT_TRUE(client.LastDestination().Text() == "127.0.0.1" || client.LastDestination().Text() == "::1");
}

TEST(KXUdpClient, ReceiveTimesOutWithNothing) {
  Peer peer;
  TMlUDPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetReceiveTimeout(200);
  client.Send("ping");
  // Starts non-empty to show that a receive that times out clears the string.
  std::string datagram = "old";
  kx::SocketAddress from;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.ReceiveFrom(datagram, from));
  // Slightly below the 200 ms time-out, to allow for timer rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_EQ(datagram, "");
}

TEST(KXUdpClient, AbortEndsAWaitAndStaysUntilCleared) {
  Peer peer;
  TMlUDPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetReceiveTimeout(30000);
  client.Send("ping");
  // The abort has to come from a second thread, since this one is blocked in ReceiveFrom.
  std::thread aborter([&] {
    std::this_thread::sleep_for(200ms);
    client.Abort();
  });
  auto start = std::chrono::steady_clock::now();
  std::string datagram;
  kx::SocketAddress from;
  EXPECT_THROW(client.ReceiveFrom(datagram, from), EMlClosedSocket);
  aborter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // against a 30 s time-out
  // The abort is sticky: sending fails as well, until ClearAbort lifts it.
  EXPECT_THROW(client.Send("again"), EMlClosedSocket);
  client.ClearAbort();
  EXPECT_NO_THROW(client.Send("again"));
}
