// A port outside 1 to 65535 is refused before any name is resolved or socket opened.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/KXException.h"
#include "platform/KXLineConnection.h"

namespace {

TEST(KXLineConnectionPort, PortsOutsideTheRangeAreRefusedBeforeConnecting) {
  // Cut to 16 bits, 65536 would become 0 and 65646 would become 110, a usable port. The check must
  // therefore see the full int before it is narrowed.
  for (const int port : {0, -1, 65536, 65646, 2147483647}) {
    SCOPED_TRACE(port);
    TKXLineConnection connection;
    std::vector<std::string> statuses;
    connection.SetOnStatus([&statuses](const std::string& text) { statuses.push_back(text); });
    connection.SetHost("127.0.0.1");
    connection.SetPort(port);
    try {
      connection.Connect(1000);
      ADD_FAILURE() << "connected";
    } catch (const EMlSocketError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Port " + std::to_string(port) + " is not a valid port number (1 to 65535).");
    }
    // A normal connect reports that it is resolving the host first, so an empty list shows the
    // refusal came before that step.
    EXPECT_TRUE(statuses.empty());
    EXPECT_FALSE(connection.Connected());
  }
}

}  // namespace
