#include "Objects/KXPKAntiSpam.h"

#include "Objects/KXPKDataMailBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Strings = std::vector<std::string>;

TEST(KXPKAntiSpam, RelayMatchesAreDelimitedDottedQuads) {
  struct Case {
    const char* text;
    Strings matches;
  } cases[] = {
      {"from x ([1.2.3.4]) by y", {"1.2.3.4"}},
      {"[1.2.3.4]", {"1.2.3.4"}},
      {"(1.2.3.4)", {"1.2.3.4"}},
      {"a 1.2.3.4 b", {"1.2.3.4"}},
      {"(1.2.3.4]", {"1.2.3.4"}},  // any opener with any closer
      // No delimiter at the very start or end of the text.
      {"1.2.3.4 and more", {}},
      {"text then 1.2.3.4", {}},
      {"1.2.3.4", {}},
      // Digit runs of four or more, too few or too many parts, other delimiters.
      {"[1234.1.1.1]", {}},
      {"[1.1.1.1234]", {}},
      {"[1.2.3]", {}},
      {"[1.2.3.4.5]", {}},
      {"[1.2.3.4:25]", {}},
      {"<1.2.3.4>", {}},
      {"\t1.2.3.4\t", {}},
      {"[a.2.3.4]", {}},
      // Order of appearance, duplicates kept; the closing character belongs to the match.
      {"(10.0.0.1) x [192.0.2.7] y [10.0.0.1]", {"10.0.0.1", "192.0.2.7", "10.0.0.1"}},
      {" 1.2.3.4 5.6.7.8 ", {"1.2.3.4"}},
      {" 1.2.3.4  5.6.7.8 ", {"1.2.3.4", "5.6.7.8"}},
      {"[1.2.3.4][5.6.7.8]", {"1.2.3.4", "5.6.7.8"}},
      // Not yet judged as addresses.
      {"[999.1.1.1]", {"999.1.1.1"}},
      // A failed start does not hide a match that begins inside it.
      {"[1.2.3 [4.5.6.7]", {"4.5.6.7"}},
      {"((1.2.3.4)", {"1.2.3.4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(TdmMailBuffer::FindRelayIPs(c.text), c.matches) << c.text;
}

TEST(KXPKAntiSpam, AddressesAndPrivateRanges) {
  struct Case {
    const char* text;
    bool address;
    bool isPrivate;
  } cases[] = {
      {"1.2.3.4", true, false},
      {"255.255.255.255", true, false},
      {"0.0.0.0", true, false},
      {"256.1.1.1", false, false},
      {"1.2.3.999", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.", false, false},
      {"1.2.3.0004", false, false},
      {"", false, false},
      {"10.0.0.1", true, true},
      {"127.0.0.1", true, true},
      {"172.16.0.1", true, true},
      {"172.31.255.255", true, true},
      {"192.168.1.1", true, true},
      {"010.1.2.3", true, true},  // parts are numbers
      {"172.15.0.1", true, false},
      {"172.32.0.1", true, false},
      {"192.169.0.1", true, false},
      {"11.0.0.1", true, false},
      {"126.255.255.255", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TKXAntiSpam::IsIPv4Address(c.text), c.address) << c.text;
    EXPECT_EQ(TKXAntiSpam::IsPrivateAddress(c.text), c.isPrivate) << c.text;
  }
}

TEST(KXPKAntiSpam, CandidatesAreThePublicAddressesInOrder) {
  const std::string header =
      "Received: from mx (mx.example [10.0.0.1]) by relay (172.16.0.1) with SMTP\r\n"
      "Received: from a (a [198.51.100.7]) by b ([192.168.1.1]) id 1\r\n"
      "X-Seen: [172.15.0.1] [172.32.0.1] [192.169.0.1] [127.0.0.1] [172.31.255.255]\r\n"
      "X-Bad: [300.1.1.1] [1.2.3.256] (198.51.100.7)\r\n";
  EXPECT_EQ(TKXAntiSpam::CandidateAddresses(header),
            (Strings{"198.51.100.7", "172.15.0.1", "172.32.0.1", "192.169.0.1", "198.51.100.7"}));
  EXPECT_TRUE(TKXAntiSpam::CandidateAddresses("Subject: nothing here\r\n").empty());
}

TEST(KXPKAntiSpam, QueryNameReversesTheAddress) {
  EXPECT_EQ(TKXAntiSpam::QueryName("1.2.3.4", "bl.test"), "4.3.2.1.bl.test");
  EXPECT_EQ(TKXAntiSpam::QueryName("198.51.100.7", "zen.example"), "7.100.51.198.zen.example");
}

TEST(KXPKAntiSpam, AcceptedAnswersAreComparedWhole) {
  struct Case {
    const char* resultIP;
    const char* answer;
    bool accepted;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2;127.0.0.3", "127.0.0.3", true},
      {"127.0.0.2;127.0.0.3", "127.0.0.4", false},
      {"127.0.0.10", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.10", false},
      {"127.0.0.2;127.0.0.3", "0.0.2;127", false},
      {"127.0.0.2;127.0.0.3", ";", false},
      {"127.0.0.2; 127.0.0.3 ", "127.0.0.3", true},
      {"", "127.0.0.2", false},
      {"127.0.0.2;;", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TKXAntiSpam::AcceptsAnswer(c.resultIP, c.answer), c.accepted) << c.resultIP << " / " << c.answer;
}

TEST(KXPKAntiSpam, PickingADNSServerFromAList) {
  struct Case {
    const char* list;
    Strings answering;
    const char* picked;
    Strings tried;
  } cases[] = {
      {"", {}, "", {}},
      {" , ,", {}, "", {}},
      {"10.0.0.1", {"10.0.0.1"}, "10.0.0.1", {"10.0.0.1"}},
      {"10.0.0.1,10.0.0.2", {"10.0.0.2"}, "10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
      {" 10.0.0.1 , 10.0.0.2 ", {"10.0.0.1"}, "10.0.0.1", {"10.0.0.1"}},
      // Nothing answers: the first entry all the same.
      {"10.0.0.1,10.0.0.2", {}, "10.0.0.1", {"10.0.0.1", "10.0.0.2"}},
      // A lone home-router server is tried and used.
      {"192.168.1.1", {"192.168.1.1"}, "192.168.1.1", {"192.168.1.1"}},
      // Next to others it is passed over, but stays the fallback when it is first.
      {"192.168.1.1,10.0.0.2", {"192.168.1.1", "10.0.0.2"}, "10.0.0.2", {"10.0.0.2"}},
      {"192.168.1.1,10.0.0.2", {}, "192.168.1.1", {"10.0.0.2"}},
      {"192.168.1.1,192.168.1.2", {"192.168.1.2"}, "192.168.1.1", {}},
      {"192.169.1.1,10.0.0.2", {"192.169.1.1"}, "192.169.1.1", {"192.169.1.1"}},
  };
  for (const auto& c : cases) {
    Strings tried;
    auto answers = [&](const std::string& server) {
      tried.push_back(server);
      return std::find(c.answering.begin(), c.answering.end(), server) != c.answering.end();
    };
    EXPECT_EQ(TKXAntiSpam::PickDNSServer(c.list, answers), c.picked) << c.list;
    EXPECT_EQ(tried, c.tried) << c.list;
  }
}

TEST(KXPKAntiSpam, ADNSServerIsGivenUpAfterThreeSilencesInARowUntilTheNextRun) {
  // Each step: the server noted, whether a reply came; then whether that note gave the
  // server up, and whether it is given up afterwards.
  struct Step {
    const char* server;
    bool answered;
    bool gaveUp;
    bool givenUp;
  };
  const std::vector<Step> steps = {
      {"127.0.0.1", false, false, false},
      {"127.0.0.1", false, false, false},
      {"127.0.0.1", true, false, false},  // any reply starts the count again
      {"127.0.0.1", false, false, false},
      {"127.0.0.1", false, false, false},
      {"127.0.0.2", false, false, false},  // each server has its own count
      {"127.0.0.1", false, true, true},    // the third in a row
      {"127.0.0.1", false, false, true},   // reported once
      {"127.0.0.1", true, false, true},    // a late reply does not bring it back in this run
      {"127.0.0.2", false, false, false},
  };
  TKXDNSWatch watch;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(watch.Note(s.server, s.answered), s.gaveUp) << "step " << i;
    EXPECT_EQ(watch.GivenUp(s.server), s.givenUp) << "step " << i;
  }
  watch.NewRun();
  EXPECT_FALSE(watch.GivenUp("127.0.0.1"));
  EXPECT_FALSE(watch.Note("127.0.0.1", false));
  EXPECT_EQ(TKXAntiSpam::SilentServerLine("127.0.0.1"),
            "EMlDnsResolverError: DNS server 127.0.0.1 did not answer 3 queries in a row; the block lists are not "
            "asked again in this check.");
}
