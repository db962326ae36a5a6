// The block-list check against real rbldnsd servers. The resolver always speaks to port
// 53, so the test program runs in a private network namespace of its own, where rbldnsd
// serves 127.0.0.1:53 (and other loopback addresses) and a test resolv.conf is bind-mounted
// over /etc/resolv.conf. No packet can leave that namespace.

#include "Objects/KXPKAntiSpam.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Objects/BufferTestSupport.h"
#include "Objects/KXPKDataMailBuffer.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKMessage.h"
#include "data/MessageRecorder.h"
#include "fixtures/KXTestNetNamespace.h"
#include "fixtures/KXTestRbldnsd.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXEvent.h"
#include "platform/KXMessages.h"
#include "protocols/MlDNSResolver.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlStream.h"

using namespace kxtest;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

namespace {

// A UDP socket on address:53 that takes queries and never answers.
class SilentServer {
 public:
  // Binding the port without reading from it is what makes a client wait: its query is queued here
  // and runs into the client's time-out. With nothing bound, the kernel could report the port as
  // unreachable and the query might fail at once.
  explicit SilentServer(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw FixtureError("cannot bind a silent server on " + address + ":53");
  }
  ~SilentServer() { ::close(fd_); }
  // Queries that arrived since the last call.
  int Received() {
    // One recv takes one datagram, even if it is longer than the buffer, so the number of
    // successful calls is the number of queries. The socket is non-blocking, so an empty queue
    // gives -1 and ends the loop instead of hanging the test.
    char buffer[2048];
    int count = 0;
    while (::recv(fd_, buffer, sizeof buffer, 0) >= 0) ++count;
    return count;
  }

 private:
  int fd_ = -1;
};

// rbldnsd on address:53 with the given zones.
std::unique_ptr<TestRbldnsd> StartRbldnsd(const std::vector<TestRbldnsd::Zone>& zones,
                                          const std::string& address = "127.0.0.1") {
  TestRbldnsd::Options options;
  options.Address = address;
  options.Port = 53;
  // The probe asks for a name outside the zones, which a running rbldnsd refuses with code 5. An
  // exception from Resolve is ignored, because the header's code alone decides whether the server
  // is up. The address is captured by value, since the server object that receives these options
  // can outlive this function's parameter.
  options.Ready = [address] {
    TMlDNSResolver probe;
    probe.SetHost(address);
    probe.SetReceiveTimeout(200);
    try {
      probe.Resolve("letterbell-ready.invalid");
    } catch (const std::exception&) {
    }
    return probe.DNSHeader().RCode() == 5;  // refused: the server is up
  };
  auto dns = std::make_unique<TestRbldnsd>(options);
  for (const auto& zone : zones) dns->AddZone(zone);
  dns->Start();
  return dns;
}

TestRbldnsd::Zone Zone(const std::string& name, std::vector<TestRbldnsd::Entry> entries = {}) {
  TestRbldnsd::Zone zone;
  zone.Name = name;
  zone.Entries = std::move(entries);
  return zone;
}

// Keeps the log's order and its repeats, so a comparison with a list of names checks the sequence
// and the number of queries too.
Strings Names(const std::vector<DnsQuery>& log) {
  Strings names;
  for (const auto& query : log) names.push_back(query.Name);
  return names;
}

struct Server {
  std::string Zone;
  std::string Name;
  std::string ResultIP = "127.0.0.2";
  bool Trusted = false;
};

// An anti-spam store in `dir` whose servers in use are exactly `servers`, in that order.
std::unique_ptr<TdmAntiSpam> StoreWithServers(const TempDir& dir, const std::vector<Server>& servers) {
  auto store = std::make_unique<TdmAntiSpam>(dir.Path());
  // The restriction to servers in use is lifted while the table is emptied and refilled, and comes
  // back after the last row is posted. The cache is reset at the end, so the clean-address counts
  // start from zero even if the directory was used before.
  store->RestrictRBLToInUse(false);
  TKXDataSet& rbl = store->cdsRBL;
  rbl.EmptyDataSet();
  for (const Server& s : servers) {
    rbl.Append();
    rbl.FieldByName("RBLServer").SetAsString(s.Zone);
    rbl.FieldByName("ServerName").SetAsString(s.Name);
    rbl.FieldByName("ResultIP").SetAsString(s.ResultIP);
    rbl.FieldByName("InUse").SetAsBoolean(true);
    rbl.FieldByName("Trusted").SetAsBoolean(s.Trusted);
    rbl.Post();
  }
  store->RestrictRBLToInUse(true);
  store->ResetRBLCache();
  return store;
}

// The table argument picks the data set and is also the name of the field to look up, so it has to
// be "IP" or "IPDomain". It is compared as a std::string because two char pointers would compare
// by address. A key without a row gives 0. The lock covers both the lookup and the read, so the
// row cannot be changed between them by another holder.
int64_t Reliability(TdmAntiSpam& store, const char* table, const std::string& key) {
  TKXDataSet& t = table == std::string("IP") ? store.cdsWhiteIP : store.cdsWhiteIPDomain;
  TKXLockGuard guard(store.WhiteIPLock);
  const TKXRowId id = t.Lookup(table, TKXValue(key));
  return id == kNoRow ? 0 : t.Row(id).AsInteger(t.FieldByName("Reliability"));
}

std::unique_ptr<TMlDNSResolver> ResolverFor(const std::string& server, int timeout = 2000) {
  auto resolver = std::make_unique<TMlDNSResolver>();
  resolver->SetHost(server);
  resolver->SetReceiveTimeout(timeout);
  return resolver;
}

// The chosen DNS server and the block-list settings are static and outlive a test, so they are
// reset on both sides of it. Without that, a test would start with the server its predecessor
// chose and skip the probing it wants to see.
class PrivateNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KX_REQUIRE_PRIVATE_NETWORK();
    TKXAntiSpam::ForgetDNSServer();
    TKXRBLSettings settings;
    settings.ProbeTimeout = 300;
    settings.TestName = "2.0.0.127.bl.test";
    settings.BuiltInServers = {"127.0.0.3", "127.0.0.1", "127.0.0.4"};
    TKXAntiSpam::SetSettings(settings);
  }
  void TearDown() override {
    TKXAntiSpam::ForgetDNSServer();
    TKXAntiSpam::SetSettings(TKXRBLSettings());
  }

  // Writes a resolv.conf and mounts it over the system's for this test.
  void SystemResolvers(const std::string& text) {
    WriteTextFile(dir_.File("resolv.conf"), text);
    // The old mount is released before the new one is made. A plain assignment would construct the
    // new mount first and destroy the old one afterwards, with both stacked on the same path in
    // between.
    mount_.reset();
    mount_ = std::make_unique<BindMount>(dir_.File("resolv.conf"), "/etc/resolv.conf");
  }

  TempDir dir_{"letterbell-rbl"};
  // Declared after dir_ and so destroyed before it: the mount is gone by the time the directory
  // that holds the mounted file is removed.
  std::unique_ptr<BindMount> mount_;
};

// ---------------------------------------------------------------------------------------------
// The DNS server choice

using DNSServerChoice = PrivateNetworkTest;

TEST_F(DNSServerChoice, SystemServersAreTriedInOrderAndASilentOneIsPassedOver) {
  auto dns = StartRbldnsd({Zone("bl.test", {{"127.0.0.2", ""}})});
  SilentServer silent("127.0.0.2");
  SystemResolvers("# test\nnameserver 127.0.0.2\nnameserver 127.0.0.1\n");

  const auto start = std::chrono::steady_clock::now();
  TKXAntiSpam::ChooseDNSServer();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);  // the silent server's time-out
  EXPECT_EQ(TKXAntiSpam::DNSServer(), "127.0.0.1");
  EXPECT_EQ(silent.Received(), 1);
  EXPECT_EQ(Names(dns->QueryLog()), Strings{"2.0.0.127.bl.test"});

  // Chosen once per process: a changed system list is not read again.
  SystemResolvers("nameserver 127.0.0.2\n");
  TKXAntiSpam::ChooseDNSServer();
  EXPECT_EQ(TKXAntiSpam::DNSServer(), "127.0.0.1");
  EXPECT_EQ(silent.Received(), 0);
}

TEST_F(DNSServerChoice, HomeRouterServersAreUsedOnlyWhenAlone) {
  // The address has to exist on the loopback interface before rbldnsd can bind to it on the next
  // line.
  AddLoopbackAddress("192.168.7.1");
  auto router = StartRbldnsd({Zone("bl.test", {{"127.0.0.2", ""}})}, "192.168.7.1");
  auto local = StartRbldnsd({Zone("bl.test", {{"127.0.0.2", ""}})});

  SystemResolvers("nameserver 192.168.7.1\nnameserver 127.0.0.1\n");
  TKXAntiSpam::ChooseDNSServer();
  EXPECT_EQ(TKXAntiSpam::DNSServer(), "127.0.0.1");
  // The router comes first in the list and would have answered, yet it is not even probed: an
  // address from a home network is left out as long as the list names another kind of server.
  EXPECT_TRUE(router->QueryLog().empty());

  TKXAntiSpam::ForgetDNSServer();
  SystemResolvers("nameserver 192.168.7.1\n");
  TKXAntiSpam::ChooseDNSServer();
  EXPECT_EQ(TKXAntiSpam::DNSServer(), "192.168.7.1");
  EXPECT_EQ(Names(router->QueryLog()), Strings{"2.0.0.127.bl.test"});
}

TEST_F(DNSServerChoice, BuiltInServersWhenTheSystemNamesNone) {
  auto dns = StartRbldnsd({Zone("bl.test", {{"127.0.0.2", ""}})});
  SilentServer silent("127.0.0.3");
  SystemResolvers("search example.org\n");
  TKXAntiSpam::ChooseDNSServer();
  EXPECT_EQ(TKXAntiSpam::DNSServer(), "127.0.0.1");
  EXPECT_EQ(silent.Received(), 1);

  // Nobody answers at all: the first built-in server.
  dns.reset();
  TKXAntiSpam::ForgetDNSServer();
  TKXAntiSpam::ChooseDNSServer();
  EXPECT_EQ(TKXAntiSpam::DNSServer(), "127.0.0.3");
}

// ---------------------------------------------------------------------------------------------
// Queries of one header

using BlockListQueries = PrivateNetworkTest;

TEST_F(BlockListQueries, PublicAddressesAreAskedOfEveryServerInOrderPrivateOnesNever) {
  auto dns = StartRbldnsd({Zone("one.test"), Zone("two.test"), Zone("three.test"), Zone("four.test")});
  auto store = StoreWithServers(dir_, {{"one.test", "One"}, {"two.test", "Two"}, {"three.test", "Three"},
                                       {"four.test", "Four"}});
  auto resolver = ResolverFor("127.0.0.1");
  const std::string header =
      "Received: from a (a [10.0.0.1]) by b (127.0.0.1) with SMTP\r\n"
      "Received: from c ([172.16.0.1]) by d ([172.31.255.255]) ([192.168.1.1])\r\n"
      "Received: from e ([198.51.100.7]) by f ([172.32.0.1])\r\n"
      "X-Note:1.2.3.4 and at the very end 203.0.113.9";
  TKXRBLVerdict verdict;
  ASSERT_TRUE(TKXAntiSpam::CheckHeader(header, *resolver, *store, verdict));
  EXPECT_FALSE(verdict.Listed);
  EXPECT_EQ(verdict.ServerName, "");
  EXPECT_EQ(verdict.Queries, 8);
  EXPECT_EQ(Names(dns->QueryLog()),
            (Strings{"7.100.51.198.one.test", "7.100.51.198.two.test", "7.100.51.198.three.test",
                     "7.100.51.198.four.test", "1.0.32.172.one.test", "1.0.32.172.two.test", "1.0.32.172.three.test",
                     "1.0.32.172.four.test"}));
  for (const auto& query : dns->QueryLog()) EXPECT_EQ(query.Result, "NXDOMAIN");

  // No public address: a not-listed verdict without a single query.
  TKXRBLVerdict none;
  ASSERT_TRUE(TKXAntiSpam::CheckHeader("Received: from x ([10.1.1.1])\r\n", *resolver, *store, none));
  EXPECT_FALSE(none.Listed);
  EXPECT_EQ(none.Queries, 0);
  EXPECT_EQ(dns->QueryLog().size(), 8u);
}

TEST_F(BlockListQueries, TheFirstListingEndsTheCheck) {
  auto dns = StartRbldnsd({Zone("one.test"), Zone("two.test", {{"198.51.100.7", ""}}),
                           Zone("three.test", {{"198.51.100.7", ""}})});
  auto store = StoreWithServers(
      dir_, {{"one.test", "One"}, {"two.test", "Two", "127.0.0.2", true}, {"three.test", "Three"}});
  auto resolver = ResolverFor("127.0.0.1");
  TKXRBLVerdict verdict;
  ASSERT_TRUE(TKXAntiSpam::CheckHeader("by x ([198.51.100.7]) and ([203.0.113.1])", *resolver, *store, verdict));
  EXPECT_TRUE(verdict.Listed);
  EXPECT_EQ(verdict.ServerName, "Two");
  EXPECT_TRUE(verdict.Trusted);
  EXPECT_EQ(verdict.Address, "198.51.100.7");
  EXPECT_EQ(Names(dns->QueryLog()), (Strings{"7.100.51.198.one.test", "7.100.51.198.two.test"}));
}

TEST_F(BlockListQueries, OnlyAcceptedAnswersList) {
  // rbldnsd answers 127.0.0.2 by default and a listed entry's own value otherwise.
  auto dns = StartRbldnsd({Zone("bl.test", {{"198.51.100.2", ""}, {"198.51.100.4", "127.0.0.4"},
                                            {"198.51.100.1", "127.0.0.1"}, {"198.51.100.10", "127.0.0.10"}})});
  struct Case {
    const char* address;
    const char* resultIP;
    bool listed;
  } cases[] = {
      {"198.51.100.2", "127.0.0.2;127.0.0.3", true},
      {"198.51.100.4", "127.0.0.2;127.0.0.3", false},
      {"198.51.100.4", "127.0.0.2;127.0.0.4", true},
      {"198.51.100.1", "127.0.0.10", false},  // compared whole, not as a part of the text
      {"198.51.100.10", "127.0.0.1", false},
      {"198.51.100.10", "127.0.0.1;127.0.0.10", true},
  };
  auto resolver = ResolverFor("127.0.0.1");
  for (const auto& c : cases) {
    // A new directory and store for a case keep its counts apart from those of the case before,
    // which matters because two of the addresses come up twice.
    TempDir dir;
    auto store = StoreWithServers(dir, {{"bl.test", "List", c.resultIP}});
    TKXRBLVerdict verdict;
    ASSERT_TRUE(TKXAntiSpam::CheckHeader(std::string("([") + c.address + "])", *resolver, *store, verdict));
    EXPECT_EQ(verdict.Listed, c.listed) << c.address << " " << c.resultIP;
    // A listing answer that is not accepted says nothing about the address being clean.
    EXPECT_EQ(Reliability(*store, "IP", c.address), 0) << c.address;
  }
}

TEST_F(BlockListQueries, NoSuchNameAnswersTeachTheCleanAddressCache) {
  auto dns = StartRbldnsd({Zone("one.test"), Zone("two.test"), Zone("three.test")});
  auto store = StoreWithServers(dir_, {{"one.test", "One"}, {"two.test", "Two"}, {"three.test", "Three"}});
  auto resolver = ResolverFor("127.0.0.1");
  TKXRBLVerdict verdict;

  // An address written twice is asked once.
  ASSERT_TRUE(TKXAntiSpam::CheckHeader("[198.51.100.7] [198.51.100.7]", *resolver, *store, verdict));
  EXPECT_EQ(verdict.Queries, 3);
  // The count rises by one for each of the three servers that answered "no such name". At 3 the
  // address is taken as clean, so the next check sends nothing.
  EXPECT_EQ(Reliability(*store, "IP", "198.51.100.7"), 3);
  ASSERT_TRUE(TKXAntiSpam::CheckHeader("[198.51.100.7]", *resolver, *store, verdict));
  EXPECT_EQ(verdict.Queries, 0);

  // Three failed queries make one address clean; six for addresses of a /24 make the /24 clean.
  ASSERT_TRUE(TKXAntiSpam::CheckHeader("[203.0.113.1]", *resolver, *store, verdict));
  EXPECT_EQ(verdict.Queries, 3);
  EXPECT_EQ(Reliability(*store, "IPDomain", "203.0.113."), 3);
  ASSERT_TRUE(TKXAntiSpam::CheckHeader("[203.0.113.1] [203.0.113.2]", *resolver, *store, verdict));
  // The misses for .2 bring the /24 from 3 to 6, which is why .99, an address not seen before, is
  // not asked about in the next check.
  EXPECT_EQ(verdict.Queries, 3);  // .1 skipped
  ASSERT_TRUE(TKXAntiSpam::CheckHeader("[203.0.113.99]", *resolver, *store, verdict));
  EXPECT_EQ(verdict.Queries, 0);
  const size_t asked = dns->QueryLog().size();
  EXPECT_EQ(asked, 9u);

  // The server dialog closing forgets everything.
  store->ResetRBLCache();
  ASSERT_TRUE(TKXAntiSpam::CheckHeader("[203.0.113.99]", *resolver, *store, verdict));
  EXPECT_EQ(verdict.Queries, 3);
}

TEST_F(BlockListQueries, RefusalsAndTimeOutsAreNotListedButTeachNothing) {
  // rbldnsd refuses names outside its zones.
  auto dns = StartRbldnsd({Zone("bl.test")});
  auto store = StoreWithServers(dir_, {{"elsewhere.test", "Elsewhere"}, {"bl.test", "List"}});
  auto resolver = ResolverFor("127.0.0.1");
  TKXRBLVerdict verdict;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(TKXAntiSpam::CheckHeader("[198.51.100.7]", *resolver, *store, verdict));
    EXPECT_FALSE(verdict.Listed);
    // Both servers are asked in all three rounds. If the misses from bl.test counted alone, they
    // would reach 3 after the last round and the address would pass for clean without the other
    // list having confirmed it.
    EXPECT_EQ(verdict.Queries, 2);
  }
  // bl.test's "no such name" answers count nothing while the other list does not say so too.
  EXPECT_EQ(Reliability(*store, "IP", "198.51.100.7"), 0);
  const auto log = dns->QueryLog();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].Result, "REFUSED");
  EXPECT_EQ(log[1].Result, "NXDOMAIN");

  // A DNS server that never answers: every query times out, nothing is remembered.
  SilentServer silent("127.0.0.2");
  auto quiet = ResolverFor("127.0.0.2", 200);
  TempDir dir;
  auto fresh = StoreWithServers(dir, {{"one.test", "One"}, {"two.test", "Two"}, {"three.test", "Three"}});
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(TKXAntiSpam::CheckHeader("[198.51.100.7] [198.51.100.8]", *quiet, *fresh, verdict));
    // Two addresses at three servers make six queries, one after the other, with 200 ms of waiting
    // each. The second round takes as long as the first because the time-outs left nothing in the
    // cache; together they account for the 12 queries counted below.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 6 * 200ms);
    EXPECT_FALSE(verdict.Listed);
    EXPECT_EQ(verdict.Queries, 6);
  }
  EXPECT_EQ(silent.Received(), 12);
  EXPECT_EQ(fresh->cdsWhiteIP.RowCount(), 0u);
  EXPECT_EQ(fresh->cdsWhiteIPDomain.RowCount(), 0u);
}

TEST_F(BlockListQueries, AnAddressIsCleanOnlyWhenEveryListMissesItAndAListingForgetsItsCounts) {
  auto dns = StartRbldnsd({Zone("one.test"), Zone("two.test", {{"198.51.100.7", ""}, {"203.0.113.5", ""}})});
  auto store = StoreWithServers(dir_, {{"one.test", "One"}, {"two.test", "Two"}});
  auto resolver = ResolverFor("127.0.0.1");
  TKXRBLVerdict verdict;

  // Eight messages from a relay that one list does not know and the other lists.
  for (int i = 0; i < 8; ++i) {
    // one.test misses the address each time. If that miss were counted on its own, the address
    // would stand at 3 after the third message and be skipped from the fourth on, and the listing
    // by two.test would be lost. Eight rounds go well past that point.
    ASSERT_TRUE(TKXAntiSpam::CheckHeader("Received: from x ([198.51.100.7]) by y\r\n", *resolver, *store, verdict));
    EXPECT_TRUE(verdict.Listed) << "message " << i + 1;
    EXPECT_EQ(verdict.ServerName, "Two") << "message " << i + 1;
  }
  EXPECT_EQ(Reliability(*store, "IP", "198.51.100.7"), 0);
  EXPECT_EQ(Reliability(*store, "IPDomain", "198.51.100."), 0);

  // Neighbours that both lists miss count towards their /24 ...
  for (const char* clean : {"[203.0.113.1]", "[203.0.113.2]"})
    ASSERT_TRUE(TKXAntiSpam::CheckHeader(clean, *resolver, *store, verdict));
  EXPECT_EQ(Reliability(*store, "IP", "203.0.113.1"), 2);
  EXPECT_EQ(Reliability(*store, "IPDomain", "203.0.113."), 4);
  // ... until a listed address of that /24 turns up: what was counted for it goes.
  ASSERT_TRUE(TKXAntiSpam::CheckHeader("[203.0.113.5]", *resolver, *store, verdict));
  EXPECT_TRUE(verdict.Listed);
  EXPECT_EQ(Reliability(*store, "IPDomain", "203.0.113."), 0);
  EXPECT_EQ(Reliability(*store, "IP", "203.0.113.5"), 0);
  ASSERT_TRUE(TKXAntiSpam::CheckHeader("[203.0.113.3]", *resolver, *store, verdict));
  // The count starts again from zero after the listing: two misses for .3 give 2. Without the
  // reset it would now be 6, and the listed address would go unasked.
  EXPECT_EQ(Reliability(*store, "IPDomain", "203.0.113."), 2);
  // So the listed address is still asked about, and still listed.
  ASSERT_TRUE(TKXAntiSpam::CheckHeader("[203.0.113.5]", *resolver, *store, verdict));
  EXPECT_TRUE(verdict.Listed);
  EXPECT_EQ(verdict.Queries, 2);
}

TEST_F(BlockListQueries, AHeaderAsksAboutABoundedNumberOfDistinctRelays) {
  auto dns = StartRbldnsd({Zone("one.test"), Zone("two.test")});
  auto store = StoreWithServers(dir_, {{"one.test", "One"}, {"two.test", "Two"}});
  auto resolver = ResolverFor("127.0.0.1");
  // An address the cache already knows takes no place among those asked about.
  store->RecordCleanIP("192.0.2.1", 3);
  std::string header = "Received: from known ([192.0.2.1]) by mx\r\n";
  // A thousand Received lines naming one relay, then a thousand naming others.
  for (int i = 0; i < 1000; ++i) header += "Received: from a ([198.51.100.7]) by b\r\n";
  Strings relays = {"198.51.100.7"};
  for (int i = 0; i < 1000; ++i) {
    const std::string address = "11." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".7";
    header += "Received: from h (h [" + address + "]) by b\r\n";
    relays.push_back(address);
  }
  TKXRBLVerdict verdict;
  ASSERT_TRUE(TKXAntiSpam::CheckHeader(header, *resolver, *store, verdict));
  EXPECT_FALSE(verdict.Listed);
  const size_t bound = TKXAntiSpam::kMaxRelaysPerHeader;
  EXPECT_EQ(verdict.Queries, static_cast<int>(2 * bound));
  Strings expected;
  for (size_t i = 0; i < bound; ++i)
    for (const char* zone : {"one.test", "two.test"}) expected.push_back(TKXAntiSpam::QueryName(relays[i], zone));
  EXPECT_EQ(Names(dns->QueryLog()), expected);
}

TEST_F(BlockListQueries, AStopRequestEndsTheCheckWithoutAVerdict) {
  auto dns = StartRbldnsd({Zone("one.test"), Zone("two.test")});
  auto store = StoreWithServers(dir_, {{"one.test", "One"}, {"two.test", "Two"}});
  auto resolver = ResolverFor("127.0.0.1");
  int asked = 0;
  TKXRBLVerdict verdict;
  EXPECT_FALSE(TKXAntiSpam::CheckHeader("[198.51.100.7] [198.51.100.8]", *resolver, *store, verdict,
                                        [&] { return ++asked > 3; }));
  EXPECT_EQ(verdict.Queries, 3);
  EXPECT_EQ(dns->QueryLog().size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// The four workers with the header buffer

// Handles the main thread's messages until `done` holds or `timeout` passes.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  // Messages are handled before the condition is tested, so what they change is seen in the same
  // round. The condition is tested at least once, even with a time-out of zero.
  for (auto until = std::chrono::steady_clock::now() + timeout;;) {
    kx::ProcessMessages();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

using kxbuffertest::Phase;

// Plays the controller for the buffer and the workers: the recorder's window receives their
// messages, and the buffer's callback switches the phase off. A test first calls UseServers, then
// adds headers, starts the workers and sets the phase, which is what wakes them.
class Workers : public PrivateNetworkTest {
 protected:
  void SetUp() override {
    PrivateNetworkTest::SetUp();
    // A skip in the base class ends only its own SetUp, so the rest of this one has to be left
    // explicitly.
    if (IsSkipped()) return;
    kx::EndMessageShutdown();
    account.SetName("Work");
    account.SetEmail("me@account.test");
    account.SetHost("pop.account.test");
    account.SetUserName("me");
    buffer.SetCurrentAccount(&account);
    buffer.SetSettings(&options);
    buffer.OnRBLPhaseOff = [this] { phase.Set(false); };
    SetControllerWindow(recorder.Handle());
    TKXAntiSpam::NewRun();
  }
  void TearDown() override {
    // The threads go first, because they work with the buffer, the store and the phase, and report
    // to the controller window that is taken away next.
    workers.clear();
    SetControllerWindow(0);
    PrivateNetworkTest::TearDown();
  }

  // Adds a header from `from` relayed through `relays` (in Received order); answers its MailID.
  int32_t Add(const std::string& relays, const std::string& from = "someone@sender.test") {
    const std::string text = "Received: from relay " + relays + " by mx.account.test;\r\n"
                             "\tSat, 6 Jan 2007 10:00:00 +0100\r\n"
                             "From: " + from + "\r\nTo: me@account.test\r\nSubject: hello\r\n";
    TMlMessage message;
    // The extra line end makes the empty line that closes the header.
    TMlStringLineSource source(text + "\r\n");
    MlReceiveHeader(source, message);
    buffer.AddHeader(++msgNum, 99, "", 0, message);
    // The ID is taken from the newest header the recorder holds, so AddHeader must have reported
    // it by the time it returns, and headers should be added from one thread only.
    return recorder.Headers().back().MailID;
  }

  void UseServers(const std::vector<Server>& servers) {
    store = StoreWithServers(dir_, servers);
    buffer.SetAntiSpam(store.get());
  }

  void StartWorkers() {
    for (int i = 0; i < 4; ++i) {
      // The store is dereferenced here, so UseServers has to come before. A worker started while
      // the phase is off waits for the event, which lets a test prepare its headers first.
      workers.push_back(std::make_unique<TKXAntiSpam>(TKXRBLContext{phase.on, phase.event, buffer, *store}));
      workers.back()->Start();
    }
  }

  // Serves the workers' messages until `count` verdicts came.
  std::vector<TKXMessageSpam> WaitForVerdicts(size_t count) {
    // The result is not looked at: after 20 seconds the verdicts that did arrive are returned, so
    // the caller has to check their number.
    Eventually([&] { return recorder.Verdicts().size() >= count; }, 20s);
    return recorder.Verdicts();
  }

  std::map<int32_t, TKXMessageSpam> ByMailID(const std::vector<TKXMessageSpam>& verdicts) {
    std::map<int32_t, TKXMessageSpam> map;
    // emplace does not overwrite, so a second verdict for the same header fails the test here
    // instead of silently replacing the first.
    for (const auto& v : verdicts) EXPECT_TRUE(map.emplace(v.MailID, v).second) << "two verdicts for " << v.MailID;
    return map;
  }

  TKXCurrentAccount account;
  TKXPKOptionValues options = kxbuffertest::DefaultOptions();
  kxbuffertest::Recorder recorder;
  TdmMailBuffer buffer;
  std::unique_ptr<TdmAntiSpam> store;
  Phase phase;
  int32_t msgNum = 0;
  std::vector<std::unique_ptr<TKXAntiSpam>> workers;
};

TEST_F(Workers, EveryUndecidedHeaderGetsOneVerdict) {
  auto dns = StartRbldnsd({Zone("one.test", {{"198.51.100.0/24", ""}}), Zone("two.test", {{"203.0.113.5", ""}}),
                           Zone("three.test", {{"192.0.2.9", "127.0.0.4"}}), Zone("four.test")});
  UseServers({{"one.test", "One"}, {"two.test", "Two", "127.0.0.2", true},
              {"three.test", "Three", "127.0.0.2;127.0.0.3"}, {"four.test", "Four"}});
  // This must come before the headers are added, because the buffer settles a known sender's
  // header as it takes it in, and such a header gets no block-list check.
  store->SetEmail("friend@known.test", "Friend", true);
  SystemResolvers("nameserver 127.0.0.1\n");

  std::map<int32_t, std::string> expected;  // MailID -> listing server, "" when clean
  expected[Add("(mx [10.0.0.1]) ([198.51.100.20])")] = "One";
  expected[Add("([203.0.113.5])")] = "Two";
  expected[Add("([192.0.2.9])")] = "";  // answered 127.0.0.4, which "Three" does not accept
  expected[Add("(relay.internal [192.168.1.1]) (127.0.0.1)")] = "";
  expected[Add("no addresses at all")] = "";
  // Each of these addresses lies in a /24 of its own. Two clean ones in the same /24 would bring
  // it to 8 misses, past the mark of 6, and the number of queries would then depend on which
  // worker was faster.
  for (int i = 0; i < 20; ++i) expected[Add("([100.64." + std::to_string(i) + ".1])")] = "";
  Add("([198.51.100.21])", "friend@known.test");  // decided by the list: no verdict, no query

  StartWorkers();
  phase.Set(true);
  const auto verdicts = ByMailID(WaitForVerdicts(expected.size()));
  ASSERT_EQ(verdicts.size(), expected.size());
  for (const auto& [mailID, server] : expected) {
    ASSERT_TRUE(verdicts.count(mailID)) << mailID;
    const TKXMessageSpam& v = verdicts.at(mailID);
    EXPECT_EQ(v.Listed, !server.empty()) << mailID;
    EXPECT_EQ(v.Server, server) << mailID;
    EXPECT_EQ(v.TrustedSource, server == "Two") << mailID;
  }
  EXPECT_TRUE(Eventually([&] { return !phase.on.load(); }));  // nothing left
  EXPECT_FALSE(phase.event.IsSet());

  // The buffer took the verdicts: spam by block list, or verified normal mail.
  {
    // The workers are still alive, so the rows are read under the buffer's lock.
    TKXLockGuard guard(buffer.BufferLock);
    for (size_t i = 0; i < buffer.cdsMailBuffer.RowCount(); ++i) {
      const TKXRowView row = buffer.cdsMailBuffer.RowAt(i);
      EXPECT_TRUE(row.AsBoolean("Verified"));
      const auto it = expected.find(static_cast<int32_t>(row.AsInteger("MailID")));
      // The friend's header is in the buffer but not in the map; it has to be verified as well,
      // but its state is not compared with a block-list result.
      if (it == expected.end()) continue;
      EXPECT_EQ(row.AsInteger("MailState"), it->second.empty() ? msNormal : msSpam);
      EXPECT_EQ(row.AsString("BlacklistOrigin"), it->second);
    }
  }

  // Each name was asked once (one worker per header), never a private or undecided one.
  Strings names = Names(dns->QueryLog());
  // The DNS server was tried once, by whichever worker started first.
  EXPECT_EQ(std::erase(names, "2.0.0.127.bl.test"), 1u);
  // The set drops repeats, so equal sizes prove that no two workers asked for the same name.
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  // One query for the address one.test lists, two for the one two.test lists, four for the one
  // whose answer is not accepted, and four for each of the twenty clean ones: 87 in all.
  EXPECT_EQ(names.size(), 1u + 2u + 4u + 20u * 4u);
  for (const std::string& name : names) {
    EXPECT_EQ(name.find("21.100.51.198"), std::string::npos) << name;
    for (const char* privateName : {"1.0.0.10.", "1.1.168.192.", "1.0.0.127."})
      EXPECT_FALSE(name.starts_with(privateName)) << name;
  }
  int checked = 0;
  for (const auto& worker : workers) checked += worker->Checked();
  // The map has 25 entries: three with public relays of their own, two without a public address
  // and the twenty clean ones. Headers that needed no query are counted as checked too.
  EXPECT_EQ(checked, static_cast<int>(expected.size()));

  // The phase comes back on for a new header, and the sleeping workers take it.
  const int32_t late = Add("([203.0.113.5])");
  // The buffer had switched the phase off after the last verdict, so a new header alone does not
  // wake the workers; the flag and the event have to be set again.
  phase.Set(true);
  const auto after = WaitForVerdicts(expected.size() + 1);
  ASSERT_EQ(after.size(), expected.size() + 1);
  EXPECT_EQ(after.back().MailID, late);
  EXPECT_TRUE(after.back().Listed);
  EXPECT_TRUE(recorder.Errors().empty());
}

TEST_F(Workers, AHeaderWhoseVerdictFailsIsStillVerifiedAndTheErrorReported) {
  auto dns = StartRbldnsd({Zone("one.test", {{"198.51.100.7", ""}})});
  UseServers({{"one.test", "One"}});
  const int32_t listed = Add("([198.51.100.7])");
  const int32_t clean = Add("([198.51.100.8])");
  // Storing a listing reads the settings; without any the buffer refuses it.
  buffer.SetSettings(nullptr);
  // Naming the server directly avoids the probe, so no resolv.conf is needed here.
  TKXAntiSpam::SetDNSServer("127.0.0.1");
  StartWorkers();
  phase.Set(true);
  const auto verdicts = ByMailID(WaitForVerdicts(2));
  ASSERT_EQ(verdicts.size(), 2u);
  // one.test does list this address, but the listing could not be stored, so the header ends as
  // not listed instead of staying undecided. The other header has no listing to store, which is
  // why just one error is expected.
  EXPECT_FALSE(verdicts.at(listed).Listed);
  EXPECT_FALSE(verdicts.at(clean).Listed);
  Eventually([&] { return !recorder.Errors().empty(); });
  EXPECT_EQ(recorder.Errors(), Strings{"Exception: The header buffer has no settings."});
  EXPECT_TRUE(Eventually([&] { return !phase.on.load(); }));
}

TEST_F(Workers, ShutdownEndsAQueryInProgressAtOnce) {
  // The DNS server never answers; the workers are stopped while they wait for it.
  SilentServer silent("127.0.0.1");
  UseServers({{"one.test", "One"}});
  for (int i = 0; i < 4; ++i) Add("([198.51.100." + std::to_string(i + 1) + "])");
  TKXRBLSettings settings = TKXAntiSpam::Settings();
  // Far longer than the 10 seconds allowed below, so a worker that merely waited for its query to
  // time out would fail the test.
  settings.QueryTimeout = 30000;
  TKXAntiSpam::SetSettings(settings);
  TKXAntiSpam::SetDNSServer("127.0.0.1");
  StartWorkers();
  phase.Set(true);
  int asked = 0;
  // Received takes the queries out of the queue, so its results are added up. With four headers,
  // one server and four workers, the fourth query shows that all the workers are waiting.
  for (auto until = std::chrono::steady_clock::now() + 20s; asked < 4 && std::chrono::steady_clock::now() < until;) {
    asked += silent.Received();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(asked, 4);  // each worker waits for an answer

  const auto start = std::chrono::steady_clock::now();
  for (auto& worker : workers) {
    // Terminate comes before DeactivateResolver, so a worker whose wait is broken off already
    // finds the request to stop. All four are told before clear destroys the first, so their
    // endings overlap instead of adding up.
    worker->Terminate();
    worker->DeactivateResolver();
  }
  workers.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // against a 30 s query time-out
  // Messages still waiting are delivered now; without this, a verdict or an error sent during the
  // shutdown would go unnoticed by the checks that follow.
  kx::ProcessMessages();
  // Ended by the shutdown: no verdicts from queries that could not finish, and no errors.
  EXPECT_TRUE(recorder.Verdicts().empty());
  EXPECT_TRUE(recorder.Errors().empty());
}

TEST_F(Workers, ADNSServerThatNeverAnswersIsGivenUpForTheRestOfTheRun) {
  auto silent = std::make_unique<SilentServer>("127.0.0.1");
  UseServers({{"one.test", "One"}, {"two.test", "Two", "127.0.0.2", true}});
  TKXRBLSettings settings = TKXAntiSpam::Settings();
  settings.QueryTimeout = 300;
  TKXAntiSpam::SetSettings(settings);
  TKXAntiSpam::SetDNSServer("127.0.0.1");
  // Forty headers at two servers would make 80 queries if the workers did not give up, far above
  // the limit checked below.
  constexpr size_t kHeaders = 40;
  for (size_t i = 0; i < kHeaders; ++i) Add("([198.51.100." + std::to_string(i + 1) + "])");
  StartWorkers();
  phase.Set(true);
  const auto verdicts = ByMailID(WaitForVerdicts(kHeaders));
  ASSERT_EQ(verdicts.size(), kHeaders);
  for (const auto& [mailID, v] : verdicts) EXPECT_FALSE(v.Listed) << mailID;
  // The four workers' first queries, and at most the few sent while the last silences
  // were counted: not two queries for each of the forty headers.
  const int asked = silent->Received();
  EXPECT_GE(asked, TKXDNSWatch::kGiveUpAfter);
  // When the silence that reaches the limit is counted, the three other workers can each have one
  // more query on its way, hence the allowance of 3.
  EXPECT_LE(asked, TKXDNSWatch::kGiveUpAfter + 3);
  // Four workers ran into the same silent server, but the line is reported once for the run.
  EXPECT_EQ(recorder.Errors(), Strings{TKXAntiSpam::SilentServerLine("127.0.0.1")});
  // Nothing was learnt about the addresses.
  EXPECT_EQ(store->cdsWhiteIP.RowCount(), 0u);

  // The next run asks the server again, which now answers.
  silent.reset();
  // rbldnsd binds the same address and port as the silent socket, which therefore had to be closed
  // first.
  auto dns = StartRbldnsd({Zone("one.test"), Zone("two.test", {{"198.51.100.0/24", ""}})});
  // Lifts the decision to give up. Without it, the late header would get its verdict without a
  // query, and the listing by two.test would not be found.
  TKXAntiSpam::NewRun();
  const int32_t late = Add("([198.51.100.1])");
  phase.Set(true);
  const auto after = WaitForVerdicts(kHeaders + 1);
  ASSERT_EQ(after.size(), kHeaders + 1);
  EXPECT_EQ(after.back().MailID, late);
  EXPECT_TRUE(after.back().Listed);
  EXPECT_EQ(recorder.Errors().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The probe

TEST_F(PrivateNetworkTest, ProbePrintsOneVerdictPerFile) {
  auto dns = StartRbldnsd({Zone("one.test"), Zone("two.test", {{"198.51.100.7", ""}})});
  // The store is a temporary and is destroyed at the end of this statement, so its tables are on
  // disk before the probe opens the directory.
  StoreWithServers(dir_, {{"one.test", "One"}, {"two.test", "Two"}});  // written as it closes
  SystemResolvers("nameserver 127.0.0.1\n");
  auto file = [&](const std::string& name, const std::string& text) {
    WriteTextFile(dir_.File(name), text);
    return dir_.File(name);
  };
  const std::string spam = file("spam.eml", "Received: from a (a [10.0.0.1]) by b ([198.51.100.7]);\n"
                                            "\tSat, 6 Jan 2007 10:00:00 +0100\nFrom: x@y.test\nSubject: s\n\nbody\n");
  const std::string clean = file("clean.eml", "Received: from c ([203.0.113.8]) by d\nFrom: u@v.test\n");
  const std::string none = file("none.eml", "From: u@v.test\nSubject: no relay\n");
  // The probe is a process of its own: it shares the network and the mounted resolv.conf, but not
  // the static settings made in SetUp. It gets its servers from the data directory and chooses its
  // DNS server itself.
  auto r = RunCommand({LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe", "rbl", "--data", dir_.Path(), "--timeout",
                       "2000", spam, clean, none});
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Output,
            "{\"file\":\"" + spam + "\",\"relay_ip\":\"10.0.0.1\",\"state\":7,\"listed\":true,\"server\":\"Two\"}\n"
            "{\"file\":\"" + clean + "\",\"relay_ip\":\"203.0.113.8\",\"state\":0,\"listed\":false,\"server\":\"\"}\n"
            "{\"file\":\"" + none + "\",\"relay_ip\":\"\",\"state\":0,\"listed\":false,\"server\":\"\"}\n");
  Strings names = Names(dns->QueryLog());
  // Only the front of the name is compared, because the probe does not know the test name set for
  // this process and may use a different zone.
  std::erase_if(names, [](const std::string& n) { return n.starts_with("2.0.0.127."); });  // the server choice
  std::sort(names.begin(), names.end());  // two workers ask at the same time
  EXPECT_EQ(names, (Strings{"7.100.51.198.one.test", "7.100.51.198.two.test", "8.113.0.203.one.test",
                            "8.113.0.203.two.test"}));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // A Linux thread inherits the network namespace of the thread that creates it. Entering before
  // the application object and the tests exist means that threads started later, the workers among
  // them, are inside as well.
  EnterPrivateNetwork();
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
