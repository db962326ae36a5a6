// mailto links: every value encoded in full, only the parsed address as recipient.

#include <gtest/gtest.h>

#include "lib/KXLibMailto.h"

namespace {

TEST(Mailto, PercentEncodeLeavesOnlyUnreservedBytes) {
  EXPECT_EQ(kx::PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(kx::PercentEncode("a b&c=d?e#f%g+h/i:j"), "a%20b%26c%3Dd%3Fe%23f%25g%2Bh%2Fi%3Aj");
  EXPECT_EQ(kx::PercentEncode("\r\n\x7f"), "%0D%0A%7F");
  EXPECT_EQ(kx::PercentEncode("\xC3\xA4"), "%C3%A4");
}

TEST(Mailto, LinksCarryTheParsedAddressAndEncodedFields) {
  struct Case {
    const char* recipient;
    const char* subject;
    const char* body;
    const char* link;
  } cases[] = {
      {"Ann <ann@x.test>", "Hi", "Line one\r\nLine two", "mailto:ann@x.test?subject=Hi&body=Line%20one%0ALine%20two"},
      {"bob@y.test", "", "", "mailto:bob@y.test?subject=&body="},
      // A hostile From text: whatever the parser takes for the address, nothing of it ends
      // the recipient or adds a field.
      {"\"x\" <a@b.test?cc=victim@z.test&body=evil>", "s", "b",
       "mailto:a%40b.test%3Fcc%3Dvictim@z.test%26body%3Devil?subject=s&body=b"},
      {"evil@b.test?bcc=victim@z.test", "s", "b", "mailto:evil%40b.test%3Fbcc%3Dvictim@z.test?subject=s&body=b"},
      {"no address here", "s&body=x", "b", "mailto:?subject=s%26body%3Dx&body=b"},
      {"", "Re: 100% #1?", "a\rb\nc", "mailto:?subject=Re%3A%20100%25%20%231%3F&body=a%0Ab%0Ac"},
  };
  for (const Case& c : cases) EXPECT_EQ(kx::BuildMailtoLink(c.recipient, c.subject, c.body), c.link) << c.recipient;
}

}  // namespace
