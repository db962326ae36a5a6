#pragma once
// What the message client writes for a message in a DATA phase, captured by a listener on
// 127.0.0.1 (for the tests and the probe that look at a returned-mail letter on the wire).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/KXException.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageClient.h"

inline std::string CaptureWireText(TMlMessage& message) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    throw Exception("cannot listen on 127.0.0.1");
  }
  std::string captured;
  std::thread reader([&] {
    int peer = ::accept(listener, nullptr, nullptr);
    char chunk[4096];
    for (ssize_t n; peer >= 0 && (n = ::read(peer, chunk, sizeof chunk)) > 0;) captured.append(chunk, size_t(n));
    if (peer >= 0) ::close(peer);
  });
  try {
    TMlMessageClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(ntohs(address.sin_port));
    client.Connect();
    client.SendMsg(message);
    client.Disconnect();
  } catch (...) {
    ::shutdown(listener, SHUT_RDWR);
    reader.join();
    ::close(listener);
    throw;
  }
  reader.join();
  ::close(listener);
  return captured;
}
