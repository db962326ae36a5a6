/*
 * Checks the DNS resolver against packets built byte by byte, first without a network and then
 * over UDP on the loopback address. The helpers at the top encode names, records and replies.
 * Offline feeds such a reply to the resolver directly, while ScriptedUdpServer runs a handler on
 * its own thread and sends whatever that handler chooses. A reply has to be built from the query
 * it answers, because the identifier and the question must match before any record is read. The
 * network tests compare error texts, elapsed times and the queries and client ports the server
 * recorded.
 */
#include "protocols/MlDNSResolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures/KXTestSupport.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---- building packets -------------------------------------------------------------------

std::string U16(uint16_t value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }
// The narrowing cast keeps the low 16 bits, so the high half goes out first: 300 becomes 00 00 01
// 2C.
std::string U32(uint32_t value) { return U16(static_cast<uint16_t>(value >> 16)) + U16(static_cast<uint16_t>(value)); }

// A name in wire form, without compression.
std::string Name(const std::string& dotted) {
  // Each label is written as a length byte and its text, so "a.bc" becomes 01 a 02 b c 00. A
  // trailing dot adds nothing, because start then equals the size and the loop ends. Lengths are
  // not checked here, so callers must keep labels within 63 bytes if they want a valid name.
  std::string wire;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    wire += static_cast<char>(dot - start);
    wire += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  // The count is needed: appending the literal "\0" would add nothing, since it reads as an empty
  // C string. For an empty name this one zero byte is the whole result, the root.
  return wire + std::string(1, '\0');
}

std::string Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

// The two top bits set mark a compression pointer and the other 14 hold an offset from the start
// of the packet, so Pointer(12) gives C0 0C.
std::string Pointer(uint16_t offset) { return U16(static_cast<uint16_t>(0xC000 | offset)); }

std::string Record(const std::string& owner, uint16_t type, const std::string& data, uint32_t ttl = 300,
                   uint16_t recordClass = 1) {
  // The length field is taken from the data, so a record made here always agrees with itself.
  // Tests that need a wrong length write the fields out by hand.
  return owner + U16(type) + U16(recordClass) + U32(ttl) + U16(static_cast<uint16_t>(data.size())) + data;
}

std::string Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0) {
  return U16(id) + U16(flags) + U16(qd) + U16(an) + U16(ns) + U16(ar);
}

uint16_t IdOf(const std::string& packet) {
  // Both bytes go through uint8_t first. Where char is signed, a byte such as 0x90 would otherwise
  // widen to a negative number and spoil the upper bits.
  return static_cast<uint16_t>(static_cast<uint8_t>(packet[0]) << 8 | static_cast<uint8_t>(packet[1]));
}

// A reply to `query` that repeats its question, with the given records (already encoded).
std::string Reply(const std::string& query, uint16_t rcode, const std::string& records = {}, uint16_t an = 0,
                  uint16_t ns = 0, uint16_t ar = 0) {
  // 0x8180 marks a response with recursion desired and available, and rcode fills the low four
  // bits. The question count is fixed at 1, so this suits queries with a single question. The
  // other counts are not derived from records, which lets a test announce more than it sends.
  return Header(IdOf(query), static_cast<uint16_t>(0x8180 | rcode), 1, an, ns, ar) + query.substr(12) + records;
}

const std::string kOwner = Pointer(12);  // the question's name

// ---- a scripted DNS server on 127.0.0.1 --------------------------------------------------

class ScriptedUdpServer {
 public:
  using Handler = std::function<void(const std::string& query, ScriptedUdpServer& server)>;

  // The sockets and the event descriptor exist before the thread starts, because Run uses them at
  // once. Both sockets are bound by then too, so Port() is valid as soon as the constructor
  // returns and an early query waits in the socket buffer.
  explicit ScriptedUdpServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = Bind();
    other_ = Bind();
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedUdpServer() {
    // An eventfd takes a write of exactly eight bytes, and the non-zero value wakes the poll in
    // Run. The join has to come before the closes, or the thread could still be using the
    // descriptors.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(stop_, &one, sizeof one);
    thread_.join();
    close(fd_);
    close(other_);
    close(stop_);
  }

  int Port() const { return PortOf(fd_); }
  // The datagram goes to client_, the sender of the latest query. Call this from the handler:
  // client_ is filled on the server thread without the lock, and before the first query it holds
  // no address.
  void Send(const std::string& datagram) { SendFrom(fd_, datagram); }
  void SendFromOtherPort(const std::string& datagram) { SendFrom(other_, datagram); }

  // A copy is returned, so the caller can walk through it while the server thread goes on
  // recording.
  std::vector<std::string> Queries() {
    std::lock_guard guard(lock_);
    return queries_;
  }
  std::vector<int> ClientPorts() {
    std::lock_guard guard(lock_);
    return clientPorts_;
  }

 private:
  // The port stays 0, so the system picks a free one and tests running side by side do not
  // collide. PortOf asks for the chosen number afterwards.
  static int Bind() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  }
  static int PortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }
  void SendFrom(int fd, const std::string& datagram) {
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
  }
  void Run() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      poll(fds, 2, -1);
      // The stop event is looked at before the query socket, so a datagram that arrives together
      // with the stop request is not handled any more.
      if (fds[1].revents) return;
      char buffer[4096];
      // recvfrom overwrites the length with the size of the address it stored, so it has to be set
      // again for each call.
      socklen_t length = sizeof client_;
      ssize_t received = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client_), &length);
      if (received < 0) continue;
      std::string query(buffer, static_cast<size_t>(received));
      {
        // The query is recorded before the handler can answer it, so a test finds it in Queries()
        // once its Resolve has returned. The lock is released before the handler runs, so a
        // handler that sleeps does not hold up readers.
        std::lock_guard guard(lock_);
        queries_.push_back(query);
        clientPorts_.push_back(ntohs(client_.sin_port));
      }
      handler_(query, *this);
    }
  }

  Handler handler_;
  int fd_, other_, stop_;
  sockaddr_in client_{};
  std::mutex lock_;
  std::vector<std::string> queries_;
  std::vector<int> clientPorts_;
  std::thread thread_;
};

// The server must already be constructed, since its port is read here. The timeout is in
// milliseconds; tests that expect a timeout pass a short one, to avoid waiting the default two
// seconds.
void PointAt(TMlDNSResolver& resolver, const ScriptedUdpServer& server, int timeout = 2000) {
  resolver.SetHost("127.0.0.1");
  resolver.SetPort(server.Port());
  resolver.SetReceiveTimeout(timeout);
}

// Turns an exception into its text, so that one comparison covers both cases: if nothing is
// thrown, the fixed text returned at the end shows up in the failure message. The exception's type
// is lost, so tests that care about it use EXPECT_THROW or their own try block.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no error)";
}

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Offline: a resolver whose last query was for `name`, and a reply parsed against it.
struct Offline {
  // Only CreateQuery is called, never Resolve, so a test has a real query with its identifier but
  // needs no server.
  TMlDNSResolver resolver;
  explicit Offline(const std::string& name = "2.0.0.127.zen.example") { resolver.CreateQuery(name); }
  const std::string& Query() const { return resolver.Query(); }
  // Accepts and fills like the network path does.
  void Take(const std::string& reply) {
    std::string reason;
    // The prefix separates the two stages. An error text without it was raised while the records
    // were being read, after the reply had been accepted as an answer to this query.
    if (!resolver.IsReplyToQuery(reply, reason)) throw EMlDnsResolverError("turned away: " + reason);
    resolver.FillResult(reply);
  }
};

}  // namespace

// ---- the query -------------------------------------------------------------------------------

TEST(MlDNSResolver, QueryLayout) {
  TMlDNSResolver resolver;
  EXPECT_EQ(resolver.Port(), 53);
  resolver.CreateQuery("4.3.2.1.zen.example");
  const std::string& query = resolver.Query();
  // The identifier differs from query to query, so it is read back from the resolver. Flags 0x0100
  // ask for recursion, and the single question is for type 1 (A) in class 1 (IN).
  std::string expected = Header(resolver.DNSHeader().Id, 0x0100, 1, 0) + Name("4.3.2.1.zen.example") + U16(1) + U16(1);
  EXPECT_EQ(query, expected);
  EXPECT_EQ(IdOf(query), resolver.DNSHeader().Id);

  resolver.CreateQuery("4.3.2.1.zen.example.");  // a trailing dot adds nothing
  // The header is skipped because the second query has its own identifier. The reference taken
  // above is read again here, so the check counts on it showing the newly built packet.
  EXPECT_EQ(query.substr(12), expected.substr(12));

  resolver.AllowRecursiveQueries = false;
  // The types are listed as MX, A, PTR, but the questions are expected in the order 1, 12, 15, so
  // the order of this list does not decide it. Only the PTR question turns the address round, into
  // 3.2.1.10.in-addr.arpa; A and MX keep the name as given. With recursion off the flags are 0.
  resolver.QueryRecords = {qtMX, qtA, qtPTR};
  resolver.CreateQuery("10.1.2.3");
  std::string questions = Name("10.1.2.3") + U16(1) + U16(1) + Name("3.2.1.10.in-addr.arpa") + U16(12) + U16(1) +
                          Name("10.1.2.3") + U16(15) + U16(1);
  EXPECT_EQ(resolver.Query(), Header(resolver.DNSHeader().Id, 0, 3, 0) + questions);

  // A name that is already in reverse form must not be turned round again, and qtSTAR goes out as
  // type 255.
  resolver.QueryRecords = {qtPTR, qtSTAR};
  resolver.CreateQuery("3.2.1.10.in-addr.arpa");
  EXPECT_EQ(resolver.Query().substr(12),
            Name("3.2.1.10.in-addr.arpa") + U16(12) + U16(1) + Name("3.2.1.10.in-addr.arpa") + U16(255) + U16(1));
}

TEST(MlDNSResolver, RejectsNamesThatCannotBeEncoded) {
  std::string label63(63, 'a'), label64(64, 'a');
  // Each round adds 41 characters, so the loop ends after seven rounds at 287. The first 253 of
  // them are the longest name allowed: a leading length byte and the final zero make 255 bytes on
  // the wire. The invalid case appends 16 more to all 287 and has 303 characters, though none of
  // its labels is too long.
  std::string longName;
  while (longName.size() < 250) longName += label63.substr(0, 40) + ".";
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {label63 + ".example", true},
      {label64 + ".example", false},
      {longName.substr(0, 253), true},
      {longName + "abcdefgh.example", false},
      {"a..example", false},
      {".example", false},
      {"", true},  // the root
  };
  for (const auto& c : cases) {
    // A new resolver for each case keeps a refused name from influencing the next one.
    TMlDNSResolver resolver;
    if (c.valid) {
      EXPECT_NO_THROW(resolver.CreateQuery(c.name)) << c.name;
    } else {
      EXPECT_THROW(resolver.CreateQuery(c.name), EMlDnsResolverError) << c.name;
    }
  }
}

TEST(MlDNSResolver, EveryQueryGetsItsOwnIdentifier) {
  TMlDNSResolver resolver;
  std::set<uint16_t> ids;
  for (int i = 0; i < 16; ++i) {
    resolver.CreateQuery("x.example");
    ids.insert(resolver.DNSHeader().Id);
  }
  // Identifiers have 16 bits and may repeat by chance, so the test asks for more than 8 different
  // ones in 16 rather than for 16.
  EXPECT_GT(ids.size(), 8u);
}

TEST(MlDNSResolver, NoRecordTypeNoQuery) {
  TMlDNSResolver resolver;
  resolver.QueryRecords.clear();
  resolver.SetHost("127.0.0.1");
  // No server is started, so this refusal cannot depend on a reply. The number in the text is the
  // count of questions, zero after the clear.
  EXPECT_EQ(ErrorOf([&] { resolver.Resolve("x.example"); }), "Invalid Query Count 0");
}

// ---- replies, parsed offline --------------------------------------------------------------

TEST(MlDNSResolver, ReadsAnswersAuthorityAndAdditionalRecordsInOrder) {
  Offline o;
  std::string records = Record(kOwner, 1, Ip(127, 0, 0, 2), 2100) + Record(kOwner, 1, Ip(127, 0, 0, 4)) +
                        Record(kOwner, 28, std::string(16, '\1')) +
                        Record(Name("zen.example"), 2, Name("ns1.zen.example")) +
                        Record(Name("ns1.zen.example"), 1, Ip(192, 0, 2, 1));
  // The counts split the five records into three answers, one authority and one additional record.
  // The result keeps them in one list, so items 0 to 2, 3 and 4 belong to those sections.
  o.Take(Reply(o.Query(), 0, records, 3, 1, 1));
  const TQueryResult& result = o.resolver.QueryResult();
  EXPECT_EQ(result.Domain, "2.0.0.127.zen.example");
  EXPECT_EQ(result.QueryType, 1);
  EXPECT_EQ(result.QueryClass, 1);
  ASSERT_EQ(result.Count(), 5u);

  auto a = dynamic_cast<const TARecord*>(result.GetItem(0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->RecType, qtA);
  EXPECT_EQ(a->IPAddress, "127.0.0.2");
  // The owner was sent as a pointer to offset 12, so the full name here shows that the pointer was
  // followed into the question.
  EXPECT_EQ(a->Name, "2.0.0.127.zen.example");
  EXPECT_EQ(a->TTL, 2100u);
  EXPECT_EQ(a->RecClass, 1);
  EXPECT_EQ(dynamic_cast<const TRDATARecord*>(result.GetItem(1))->IPAddress, "127.0.0.4");

  // AAAA is not one of the known types: a plain record, which callers tell by its class.
  const TResultRecord* aaaa = result.GetItem(2);
  EXPECT_EQ(dynamic_cast<const TRDATARecord*>(aaaa), nullptr);
  // RecType falls back to qtA for a type without a value of its own, so it does not prove that a
  // record holds an address. TypeCode keeps the number from the wire.
  EXPECT_EQ(aaaa->RecType, qtA);
  EXPECT_EQ(aaaa->TypeCode, 28);
  EXPECT_EQ(aaaa->RDataLength(), 16u);

  auto ns = dynamic_cast<const TNSRecord*>(result.GetItem(3));
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->RecType, qtNS);
  EXPECT_EQ(ns->HostName, "ns1.zen.example");
  EXPECT_EQ(dynamic_cast<const TARecord*>(result.GetItem(4))->IPAddress, "192.0.2.1");
}

TEST(MlDNSResolver, ReadsEveryKnownRecordType) {
  Offline o("zone.example");
  // The second name is a pointer inside the record data. Its offset counts from the start of the
  // packet, not of the data, so it must read as "zone.example". The five numbers follow in the
  // order serial, refresh, retry, expire and minimum.
  std::string soa = Name("ns.zone.example") + Pointer(12) + U32(2024) + U32(3600) + U32(600) + U32(86400) + U32(300);
  // Data containing zero bytes is given with an explicit length, or the string would end at the
  // first zero. The TXT data, for example, has 4 + 4 + 1 + 6 = 15 bytes, with an empty string in
  // the middle.
  std::string records = Record(kOwner, 5, Name("alias.example")) + Record(kOwner, 6, soa) +
                        Record(kOwner, 11, std::string("\x0A\x00\x00\x01\x06\xE0\x01", 7)) +
                        Record(kOwner, 12, Name("host.example")) +
                        Record(kOwner, 13, std::string("\x05" "INTEL" "\x05" "LINUX")) +
                        Record(kOwner, 14, Name("admin.example") + Name("errors.example")) +
                        Record(kOwner, 15, U16(10) + Name("mx.zone.example")) +
                        Record(kOwner, 16, std::string("\x03one\x03two\x00\x05three", 15)) +
                        Record(kOwner, 7, "mb") + Record(kOwner, 99, "x");
  o.Take(Reply(o.Query(), 0, records, 10));
  const TQueryResult& r = o.resolver.QueryResult();
  ASSERT_EQ(r.Count(), 10u);

  EXPECT_EQ(dynamic_cast<const TNAMERecord&>(*r.GetItem(0)).HostName, "alias.example");
  EXPECT_EQ(r.GetItem(0)->RecType, qtName);

  auto& s = dynamic_cast<const TSOARecord&>(*r.GetItem(1));
  EXPECT_EQ(s.Primary, "ns.zone.example");
  EXPECT_EQ(s.ResponsiblePerson, "zone.example");
  EXPECT_EQ(std::vector<uint32_t>({s.Serial, s.Refresh, s.Retry, s.Expire, s.MinimumTTL}),
            std::vector<uint32_t>({2024, 3600, 600, 86400, 300}));

  auto& w = dynamic_cast<const TWKSRecord&>(*r.GetItem(2));
  EXPECT_EQ(w.Address, "10.0.0.1");
  EXPECT_EQ(w.Protocol, 6);
  // The bitmap is whatever follows the four address bytes and the protocol byte, here 7 - 5 = 2
  // bytes.
  EXPECT_EQ(w.BitMap, std::string("\xE0\x01", 2));

  EXPECT_EQ(dynamic_cast<const TPTRRecord&>(*r.GetItem(3)).HostName, "host.example");
  EXPECT_EQ(r.GetItem(3)->RecType, qtPTR);

  auto& h = dynamic_cast<const THINFORecord&>(*r.GetItem(4));
  EXPECT_EQ(h.CPU, "INTEL");
  EXPECT_EQ(h.OS, "LINUX");
  EXPECT_EQ(h.Text, (std::vector<std::string>{"INTEL", "LINUX"}));

  auto& m = dynamic_cast<const TMINFORecord&>(*r.GetItem(5));
  EXPECT_EQ(m.ResponsibleMailbox, "admin.example");
  EXPECT_EQ(m.ErrorMailbox, "errors.example");

  auto& mx = dynamic_cast<const TMXRecord&>(*r.GetItem(6));
  EXPECT_EQ(mx.Preference, 10);
  EXPECT_EQ(mx.ExchangeServer, "mx.zone.example");
  EXPECT_EQ(mx.RecType, qtMX);

  auto& t = dynamic_cast<const TTextRecord&>(*r.GetItem(7));
  EXPECT_EQ(t.Text, (std::vector<std::string>{"one", "two"}));  // up to the first empty string

  EXPECT_EQ(r.GetItem(8)->RecType, qtMB);
  // typeid asks for the exact class, where a dynamic_cast would also accept a derived one. Type 7
  // has its own RecType but no record class of its own.
  EXPECT_EQ(typeid(*r.GetItem(8)), typeid(TResultRecord));
  EXPECT_EQ(r.GetItem(9)->RecType, qtA);
  EXPECT_EQ(r.GetItem(9)->TypeCode, 99);
}

TEST(MlDNSResolver, ErrorCodes) {
  struct Case {
    uint16_t rcode;
    const char* text;
  } cases[] = {
      {1, "DNS Server Reports Query Format Error"},   {2, "DNS Server Reports Query Server Error"},
      {3, "DNS Server Reports Query Name Error"},     {4, "DNS Server Reports Query Not Implemented Error"},
      {5, "DNS Server Reports Query Refused Error"},  {6, "Server Returned Unknown Error"},
      {15, "Server Returned Unknown Error"},
  };
  for (const auto& c : cases) {
    Offline o;
    // The texts carry no "turned away" prefix, so a reply with an error code still counts as the
    // answer to the query and the error comes from FillResult. Code 15 is the highest that fits
    // into four bits.
    EXPECT_EQ(ErrorOf([&] { o.Take(Reply(o.Query(), c.rcode)); }), c.text);
  }
}

TEST(MlDNSResolver, EmptyReplyEmptiesTheResult) {
  Offline o;
  o.Take(Reply(o.Query(), 0, Record(kOwner, 1, Ip(127, 0, 0, 2)), 1));
  EXPECT_EQ(o.resolver.QueryResult().Count(), 1u);
  // The new query brings a new identifier, so the second reply is built from it and not from the
  // first query. The count of 0 then shows that the record from the first reply is gone.
  o.resolver.CreateQuery("2.0.0.127.zen.example");
  o.Take(Reply(o.Query(), 0));
  EXPECT_EQ(o.resolver.QueryResult().Count(), 0u);
}

TEST(MlDNSResolver, RepliesToOtherQueriesAreTurnedAway) {
  Offline o("2.0.0.127.zen.example");
  const std::string& q = o.Query();
  uint16_t id = o.resolver.DNSHeader().Id;
  std::string otherQuestion = Name("3.0.0.127.zen.example") + U16(1) + U16(1);
  // The cut lengths follow from the layout. q.size() - 16 leaves out the 12 header bytes and the
  // last four, type and class, so another type can be put there. q.size() - 14 drops the last two
  // bytes and leaves the class missing. For a wrong identifier, the reason names the one that was
  // asked with, not the one received.
  struct Case {
    const char* what;
    std::string reply;
    std::string reason;
  } cases[] = {
      {"wrong identifier", Header(static_cast<uint16_t>(id + 1), 0x8180, 1, 0) + q.substr(12),
       "Invalid Header Id " + std::to_string(id)},
      {"other name", Header(id, 0x8180, 1, 0) + otherQuestion, "The reply does not repeat the question asked"},
      {"other type", Header(id, 0x8180, 1, 0) + q.substr(12, q.size() - 16) + U16(16) + U16(1),
       "The reply does not repeat the question asked"},
      {"no question", Header(id, 0x8183, 0, 0), "The reply does not repeat the question asked"},
      {"runt", q.substr(0, 4), ""},
      {"header cut short", q.substr(0, 8), "Received Packet is too small. Less than 12 bytes 29"},
      {"question cut short", Header(id, 0x8180, 1, 0) + q.substr(12, q.size() - 14), "Reply ends inside the question"},
  };
  for (const auto& c : cases) {
    // The starting text shows whether the call sets the reason: the four-byte runt must leave it
    // empty, not as it was.
    std::string reason = "unchanged";
    EXPECT_FALSE(o.resolver.IsReplyToQuery(c.reply, reason)) << c.what;
    EXPECT_EQ(reason, c.reason) << c.what;
  }
  // Case does not matter in names.
  std::string upper = Reply(q, 0);
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  // The loop changes every byte from 0x61 to 0x7A, which may include one of the identifier: 0x61
  // would become 0x41. The rest of the header and the length bytes here lie outside that range.
  upper.replace(0, 2, U16(id));
  std::string reason;
  EXPECT_TRUE(o.resolver.IsReplyToQuery(upper, reason)) << reason;
}

TEST(MlDNSResolver, MalformedRepliesAreRefusedWithoutReadingPastTheEnd) {
  // Every reply here repeats the header and question properly and is accepted, so each error
  // arises while the records are read. Literals such as "\x09" "abc" are split because a, b and c
  // are hex digits and would be taken into the escape.
  struct Case {
    const char* what;
    std::function<std::string(const std::string& query)> reply;
    const char* error;
  } cases[] = {
      {"label runs past the end", [](const std::string& q) { return Reply(q, 0, "\x09" "abc", 1); },
       "Invalid Packet Size 3"},
      {"pointer past the end", [](const std::string& q) { return Reply(q, 0, Pointer(4000) + U16(1), 1); },
       "Invalid Packet Size 2"},
      {"pointer cut in half", [](const std::string& q) { return Reply(q, 0, "\xC0", 1); }, "Invalid Packet Size 2"},
      {"pointer to itself",
       [](const std::string& q) { return Reply(q, 0, Record(Pointer(static_cast<uint16_t>(q.size())), 1, "\1\2\3\4"), 1); },
       "Name compression pointers form a loop"},
      {"two pointers in a ring",
       [](const std::string& q) {
         // The records start where the query ends, because the reply repeats header and question
         // at the same length. The owner takes four bytes, a label "a" and a pointer to at + 4,
         // and the pointer found there leads back to at. Reading the name would therefore never
         // end without a check.
         auto at = static_cast<uint16_t>(q.size());
         return Reply(q, 0, Record("\x01" "a" + Pointer(static_cast<uint16_t>(at + 4)) + Pointer(at), 1, "\1\2\3\4"), 1);
       },
       "Name compression pointers form a loop"},
      {"label type 01", [](const std::string& q) { return Reply(q, 0, Record("\x41" + std::string(65, 'x') + '\0', 1, "1234"), 1); },
       "Invalid label in name: longer than 63 bytes"},
      {"name over 255 bytes",
       [](const std::string& q) {
         // Labels of 60 bytes, each pointing back at the one before, kept in the data of a
         // record of unknown type; the next record's owner points at the last of them.
         std::string chain;
         // The data begins 12 bytes into the record: pointer 2, type 2, class 2, TTL 4 and length
         // 2.
         auto start = static_cast<uint16_t>(q.size() + 12);
         chain += "\x3C" + std::string(60, 'a') + Pointer(12);
         // Each block is 1 + 60 + 2 = 63 bytes, so block i starts at start + i * 63 and points to
         // the block before it. Six labels of 61 bytes come to 366 without any loop, so only the
         // limit on the total length can stop this name.
         for (int i = 1; i < 6; ++i) {
           chain += "\x3C" + std::string(60, 'b') + Pointer(static_cast<uint16_t>(start + (i - 1) * 63));
         }
         auto last = static_cast<uint16_t>(start + 5 * 63);
         return Reply(q, 0, Record(kOwner, 99, chain) + Record(Pointer(last), 1, "1234"), 2);
       },
       "Invalid name: longer than 255 bytes"},
      {"record cut in its fixed fields", [](const std::string& q) { return Reply(q, 0, kOwner + U16(1) + U16(1), 1); },
       "Reply ends inside a resource record"},
      {"record data longer than the reply",
       [](const std::string& q) { return Reply(q, 0, kOwner + U16(1) + U16(1) + U32(1) + U16(200) + "1234", 1); },
       "Reply ends inside the data of a resource record"},
      {"more records announced than sent", [](const std::string& q) { return Reply(q, 0, Record(kOwner, 1, "1234"), 2); },
       "Reply ends inside a resource record"},
      {"A record of 2 bytes", [](const std::string& q) { return Reply(q, 0, Record(kOwner, 1, "12"), 1); },
       "Address record data shorter than 4 bytes"},
      {"MX record of 1 byte", [](const std::string& q) { return Reply(q, 0, Record(kOwner, 15, "1"), 1); },
       "MX record data shorter than 2 bytes"},
      {"WKS record of 4 bytes", [](const std::string& q) { return Reply(q, 0, Record(kOwner, 11, "1234"), 1); },
       "WKS record data shorter than 5 bytes"},
      {"SOA without its numbers",
       [](const std::string& q) { return Reply(q, 0, Record(kOwner, 6, Name("a.b") + Name("c.d") + U32(1)), 1); },
       "Reply ends inside an SOA record"},
      {"name in data runs past the record",
       [](const std::string& q) { return Reply(q, 0, Record(kOwner, 5, "\x05" "ab") + U16(0) + U16(0), 2); },
       "Invalid Packet Size 3"},
      {"TXT string past its record",
       [](const std::string& q) { return Reply(q, 0, Record(kOwner, 16, "\x09" "abc") + Record(kOwner, 1, "1234"), 2); },
       "A character string runs past its record"},
  };
  for (const auto& c : cases) {
    Offline o;
    EXPECT_EQ(ErrorOf([&] { o.Take(c.reply(o.Query())); }), c.error) << c.what;
  }
  // The position byte is a general error, not a resolver error.
  Offline o;
  // The table compares texts only, so the type of the exception for the pointer past the end is
  // checked separately.
  std::string reply = Reply(o.Query(), 0, Pointer(4000) + U16(1), 1);
  try {
    o.Take(reply);
  } catch (const EMlDnsResolverError&) {
    ADD_FAILURE() << "resolver error";
  } catch (const EMlException&) {
  }
}

TEST(MlDNSResolver, EmptyAddressDataLeavesTheAddressEmpty) {
  Offline o;
  // Address data of no bytes is accepted, while two bytes are refused in the table above.
  o.Take(Reply(o.Query(), 0, Record(kOwner, 1, ""), 1));
  ASSERT_EQ(o.resolver.QueryResult().Count(), 1u);
  EXPECT_EQ(dynamic_cast<const TARecord&>(*o.resolver.QueryResult().GetItem(0)).IPAddress, "");
}

// ---- over the network ----------------------------------------------------------------------

TEST(MlDNSResolver, ResolvesOverUdp) {
  ScriptedUdpServer server([](const std::string& q, ScriptedUdpServer& s) {
    s.Send(Reply(q, 0, Record(kOwner, 1, Ip(127, 0, 0, 2)), 1));
  });
  TMlDNSResolver resolver;
  PointAt(resolver, server);
  resolver.Resolve("2.0.0.127.zen.example");
  ASSERT_EQ(resolver.QueryResult().Count(), 1u);
  EXPECT_EQ(dynamic_cast<const TARecord&>(*resolver.QueryResult().GetItem(0)).IPAddress, "127.0.0.2");
  EXPECT_FALSE(resolver.Active());  // nothing left open between queries

  // NXDOMAIN, as a block list answers for an address it does not list.
  ScriptedUdpServer nx([](const std::string& q, ScriptedUdpServer& s) { s.Send(Reply(q, 3)); });
  // The same resolver is pointed at another server after a finished query, so host and port must
  // take effect again for the next one.
  PointAt(resolver, nx);
  EXPECT_EQ(ErrorOf([&] { resolver.Resolve("9.0.0.127.zen.example"); }), "DNS Server Reports Query Name Error");
}

TEST(MlDNSResolver, QueryMatchesWhatDigSends) {
  ScriptedUdpServer server([](const std::string& q, ScriptedUdpServer& s) { s.Send(Reply(q, 3)); });
  // The options switch off the extras dig would otherwise add, so its packet is a plain header and
  // question. One try keeps it to a single query, which matters because two recorded queries in
  // all are expected below. The test needs dig to be installed.
  auto dig = kxtest::RunCommand({"dig", "@127.0.0.1", "-p", std::to_string(server.Port()), "+noedns", "+noadflag",
                                 "+nocookie", "+tries=1", "+time=2", "4.3.2.1.zen.example", "A"});
  ASSERT_EQ(dig.ExitCode, 0) << dig.Errors << dig.Output;
  EXPECT_NE(dig.Output.find("NXDOMAIN"), std::string::npos) << dig.Output;
  TMlDNSResolver resolver;
  PointAt(resolver, server);
  EXPECT_THROW(resolver.Resolve("4.3.2.1.zen.example"), EMlDnsResolverError);
  auto queries = server.Queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1].substr(2), queries[0].substr(2));  // all but the random identifier
}

TEST(MlDNSResolver, WaitsForTheRealReplyPastStrayOnes) {
  struct Case {
    const char* what;
    std::function<void(const std::string& q, ScriptedUdpServer& s)> strays;
  } cases[] = {
      {"late reply to an earlier query",
       [](const std::string& q, ScriptedUdpServer& s) {
         std::string stale = Reply(q, 0, Record(kOwner, 1, Ip(127, 0, 0, 9)), 1);
         stale.replace(0, 2, U16(static_cast<uint16_t>(IdOf(q) ^ 0x5A5A)));
         s.Send(stale);
       }},
      {"other question",
       [](const std::string& q, ScriptedUdpServer& s) {
         s.Send(Header(IdOf(q), 0x8180, 1, 1) + Name("3.0.0.127.zen.example") + U16(1) + U16(1) +
                Record(kOwner, 1, Ip(127, 0, 0, 9)));
       }},
      {"from another port",
       [](const std::string& q, ScriptedUdpServer& s) {
         // Identifier and question are right here; only the sending port differs, so the resolver
         // has to tell it by where it came from.
         s.SendFromOtherPort(Reply(q, 0, Record(kOwner, 1, Ip(127, 0, 0, 9)), 1));
       }},
      {"runt and truncated", [](const std::string& q, ScriptedUdpServer& s) {
         // Three bytes do not even reach the flags, and eleven are one short of a full header.
         s.Send(q.substr(0, 3));
         s.Send(q.substr(0, 11));
       }},
  };
  for (const auto& c : cases) {
    ScriptedUdpServer server([&](const std::string& q, ScriptedUdpServer& s) {
      c.strays(q, s);
      // The pause lets the strays arrive on their own, so the resolver has to turn them away and
      // go on waiting. It is far below the timeout of two seconds.
      std::this_thread::sleep_for(50ms);
      s.Send(Reply(q, 0, Record(kOwner, 1, Ip(127, 0, 0, 2)), 1));
    });
    TMlDNSResolver resolver;
    PointAt(resolver, server);
    resolver.Resolve("2.0.0.127.zen.example");
    ASSERT_EQ(resolver.QueryResult().Count(), 1u) << c.what;
    EXPECT_EQ(dynamic_cast<const TARecord&>(*resolver.QueryResult().GetItem(0)).IPAddress, "127.0.0.2") << c.what;
  }
}

TEST(MlDNSResolver, OnlyStrayRepliesEndInTheTimeOutWithTheirReason) {
  // Atomic because the handler writes it on the server thread while the test reads it.
  std::atomic<uint16_t> seen{0};
  ScriptedUdpServer server([&](const std::string& q, ScriptedUdpServer& s) {
    seen = IdOf(q);
    std::string wrong = Reply(q, 0);
    wrong.replace(0, 2, U16(static_cast<uint16_t>(IdOf(q) + 1)));
    s.Send(wrong);
  });
  TMlDNSResolver resolver;
  PointAt(resolver, server, 400);
  auto start = Clock::now();
  std::string error = ErrorOf([&] { resolver.Resolve("2.0.0.127.zen.example"); });
  // A stray reply must not end the wait early. The limit sits 10 ms below the timeout to allow for
  // rounding in the clocks.
  EXPECT_GE(MillisecondsSince(start), 390);
  // The reason for turning the stray away replaces the plain "TimedOut", which the silent server
  // below still produces because nothing arrives at all.
  EXPECT_EQ(error, "Invalid Header Id " + std::to_string(seen.load()));

  ScriptedUdpServer silent([](const std::string&, ScriptedUdpServer&) {});
  PointAt(resolver, silent, 300);
  start = Clock::now();
  EXPECT_EQ(ErrorOf([&] { resolver.Resolve("2.0.0.127.zen.example"); }), "TimedOut");
  auto elapsed = MillisecondsSince(start);
  EXPECT_GE(elapsed, 290);
  // The upper limit is generous so that a busy machine does not fail the test.
  EXPECT_LT(elapsed, 3000);
}

TEST(MlDNSResolver, EveryQueryUsesAFreshSocketAndIdentifier) {
  ScriptedUdpServer server([](const std::string& q, ScriptedUdpServer& s) { s.Send(Reply(q, 3)); });
  TMlDNSResolver resolver;
  PointAt(resolver, server);
  // Each call throws because the server answers with code 3; the exceptions matter less here than
  // the eight recorded queries.
  for (int i = 0; i < 8; ++i) EXPECT_THROW(resolver.Resolve("1.0.0.127.zen.example"), EMlDnsResolverError);
  std::set<uint16_t> ids;
  for (const auto& q : server.Queries()) ids.insert(IdOf(q));
  auto ports = server.ClientPorts();
  EXPECT_GT(ids.size(), 4u);
  // A socket kept open between queries would show one and the same port eight times. More than 4
  // different ones are enough, since the system may hand out a port again.
  EXPECT_GT(std::set<int>(ports.begin(), ports.end()).size(), 4u);
}

TEST(MlDNSResolver, DeactivateEndsAWaitingQueryAtOnce) {
  ScriptedUdpServer silent([](const std::string&, ScriptedUdpServer&) {});
  TMlDNSResolver resolver;
  PointAt(resolver, silent, 30000);
  std::thread closer([&] {
    // The delay gives Resolve time to be waiting for its reply, so that Deactivate interrupts a
    // wait and does not merely come before it.
    std::this_thread::sleep_for(200ms);
    resolver.Deactivate();
  });
  auto start = Clock::now();
  EXPECT_THROW(resolver.Resolve("2.0.0.127.zen.example"), EMlClosedSocket);
  // Joined before the second attempt, so the thread has finished with the resolver by then.
  closer.join();
  EXPECT_LT(MillisecondsSince(start), 10000);  // against a 30 s time-out
  // A query after the shutdown request fails at once instead of waiting.
  start = Clock::now();
  // Deactivate is not called again, so the resolver must remember the request. The server is still
  // silent, and without that memory this call would wait up to 30 seconds.
  EXPECT_THROW(resolver.Resolve("2.0.0.127.zen.example"), EMlClosedSocket);
  EXPECT_LT(MillisecondsSince(start), 5000);
}
