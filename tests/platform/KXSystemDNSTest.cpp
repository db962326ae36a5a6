/*
 * Checks how resolv.conf text becomes a comma-separated server list, first from strings and then
 * from files, where a missing file gives an empty list.
 */
#include "platform/KXSystemDNS.h"

#include <gtest/gtest.h>

#include "fixtures/KXTestSupport.h"

// The comma separates servers in the result, so an entry containing one is dropped whole instead
// of counting as two. The keyword must match exactly: nameservers is passed over, as is a
// nameserver line without an address.
TEST(KXSystemDNS, NameServerLinesInOrder) {
  struct Case {
    const char* text;
    const char* servers;
  } cases[] = {
      {"", ""},
      {"nameserver 10.0.0.53\n", "10.0.0.53"},
      {"# generated\nsearch example.org\nnameserver 10.0.0.53\nnameserver ::1\noptions ndots:2\n",
       "10.0.0.53,::1"},
      {"  nameserver\t192.168.1.1   # the router\r\nnameserver 9.9.9.9;comment", "192.168.1.1,9.9.9.9"},
      {"; nameserver 1.1.1.1\n#nameserver 2.2.2.2\nnameservers 3.3.3.3\nnameserver\n", ""},
      // Nothing that could change the list's meaning gets into it.
      {"nameserver 1.1.1.1,2.2.2.2\nnameserver 4.4.4.4", "4.4.4.4"},
      {"nameserver fe80::1%eth0", "fe80::1%eth0"},
      {"nameserver 10.0.0.1", "10.0.0.1"},  // no line end
  };
  for (const auto& c : cases) EXPECT_EQ(kx::ParseResolvConf(c.text), c.servers) << c.text;
}

TEST(KXSystemDNS, ReadsTheFileAndAnswersEmptyWhenItIsMissing) {
  kxtest::TempDir dir;
  kxtest::WriteTextFile(dir.File("resolv.conf"), "nameserver 127.0.0.1\nnameserver 127.0.0.2\n");
  EXPECT_EQ(kx::SystemDNSServers(dir.File("resolv.conf")), "127.0.0.1,127.0.0.2");
  EXPECT_EQ(kx::SystemDNSServers(dir.File("missing.conf")), "");
}
