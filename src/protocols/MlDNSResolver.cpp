/*
 * Builds a DNS query packet, sends it over UDP and turns the matching reply into typed records.
 * Resolve drives it: CreateQuery writes the packet and remembers the identifier and first
 * question, IsReplyToQuery compares datagrams with them, and FillResult checks the header before
 * ParseAnswers feeds one record after another to TQueryResult::Add. Add picks a class by type code
 * and lets its Parse read the data, with names going through DecodeDnsName. The Byte and Read
 * helpers do no bounds checks, so a length check has to come before them.
 */
#include "protocols/MlDNSResolver.h"

#include <openssl/rand.h>

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxNameWire = 255;
// No real name needs more jumps than it has labels; a longer chain is a loop.
constexpr int kMaxPointerJumps = 128;
constexpr uint16_t kClassIN = 1;

const char* const kRCodeTexts[] = {
    "RCode NO Error",
    "DNS Server Reports Query Format Error",
    "DNS Server Reports Query Server Error",
    "DNS Server Reports Query Name Error",
    "DNS Server Reports Query Not Implemented Error",
    "DNS Server Reports Query Refused Error",
};

// The cast keeps bytes of 0x80 and above positive where char is signed; the pointer test in
// DecodeDnsName and the shifts in Read16 depend on it.
uint8_t Byte(std::string_view data, size_t pos) { return static_cast<uint8_t>(data[pos]); }

void Need(std::string_view data, size_t pos, size_t count, const char* what) {
  // Testing pos first keeps the subtraction from wrapping. With 20 bytes, pos 15 and count 10, 5
  // bytes are left and it throws.
  if (pos > data.size() || data.size() - pos < count) {
    throw EMlDnsResolverError(std::string("Reply ends inside ") + what);
  }
}

uint16_t Read16(std::string_view data, size_t pos) {
  return static_cast<uint16_t>(Byte(data, pos) << 8 | Byte(data, pos + 1));
}

uint32_t Read32(std::string_view data, size_t pos) {
  // Widened before the shift, since a 16-bit value of 0x8000 or more would overflow a signed int
  // when moved up 16 bits.
  return static_cast<uint32_t>(Read16(data, pos)) << 16 | Read16(data, pos + 2);
}

void Put16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xFF));
}

std::string DottedQuad(std::string_view data, size_t pos) {
  return std::to_string(Byte(data, pos)) + "." + std::to_string(Byte(data, pos + 1)) + "." +
         std::to_string(Byte(data, pos + 2)) + "." + std::to_string(Byte(data, pos + 3));
}

// DNS names compare without regard to case. Only ASCII letters are folded, independent of the
// locale; other bytes must be equal.
bool SameLabel(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> SplitName(const std::string& name) {
  std::vector<std::string> labels;
  std::string text = name;
  // One trailing dot is dropped. Other empty labels stay, so "a..b" gives "a", "" and "b", and
  // QuestionLabels can reject it.
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) return labels;  // the root
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    labels.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels;
}

// The labels of a question of type `type`: an address asked for a PTR record becomes its
// reversed name under in-addr.arpa.
std::vector<std::string> QuestionLabels(const std::string& name, TQueryRecordTypes type) {
  std::vector<std::string> labels = SplitName(name);
  if (type == qtPTR && name.find("in-addr") == std::string::npos) {
    std::vector<std::string> reversed(labels.rbegin(), labels.rend());
    reversed.push_back("in-addr");
    reversed.push_back("arpa");
    labels = std::move(reversed);
  }
  // Counts the encoded size: one length byte per label plus the closing zero byte. "example.com"
  // takes 1 + 8 + 4 = 13.
  size_t wire = 1;
  for (const auto& label : labels) {
    // On the wire a zero length ends the name, so an empty label would cut it short.
    if (label.empty()) throw EMlDnsResolverError("Invalid domain name \"" + name + "\": empty label");
    if (label.size() > kMaxLabel) throw EMlDnsResolverError("Invalid domain name: a label is longer than 63 bytes");
    wire += label.size() + 1;
  }
  if (wire > kMaxNameWire) throw EMlDnsResolverError("Invalid domain name: longer than 255 bytes");
  return labels;
}

std::unique_ptr<TResultRecord> MakeRecord(uint16_t type) {
  switch (type) {
    case 1: return std::make_unique<TARecord>();
    case 2: return std::make_unique<TNSRecord>();
    case 5: return std::make_unique<TNAMERecord>();
    case 6: return std::make_unique<TSOARecord>();
    case 11: return std::make_unique<TWKSRecord>();
    case 12: return std::make_unique<TPTRRecord>();
    case 13: return std::make_unique<THINFORecord>();
    case 14: return std::make_unique<TMINFORecord>();
    case 15: return std::make_unique<TMXRecord>();
    case 16: return std::make_unique<TTextRecord>();
    // Other types still get a record, with the common fields and the raw data but nothing decoded.
    default: return std::make_unique<TResultRecord>();
  }
}

// The character strings of a record's data: length byte, then that many bytes.
std::vector<std::string> CharacterStrings(std::string_view data) {
  std::vector<std::string> strings;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t length = Byte(data, pos);
    if (data.size() - pos - 1 < length) throw EMlDnsResolverError("A character string runs past its record");
    strings.emplace_back(data.substr(pos + 1, length));
    pos += 1 + length;
  }
  return strings;
}

}  // namespace

// The enum counts from 0 and the wire codes from 1; qtSTAR, at position 16, would come out as 17
// and needs its own case.
uint16_t QueryTypeCode(TQueryRecordTypes type) { return type == qtSTAR ? 255 : static_cast<uint16_t>(type + 1); }

// Walks label by label, hopping to the offset a pointer gives, and joins the labels with dots; the
// root name gives an empty string. The labels argument keeps them apart, because a label may
// itself contain a dot that the text cannot tell from a separator.
std::string DecodeDnsName(std::string_view message, size_t pos, size_t& next, std::vector<std::string>* labels) {
  std::string name;
  size_t wire = 1;
  int jumps = 0;
  bool jumped = false;
  if (labels) labels->clear();
  for (;;) {
    // Taken as the end of the name, so a host name record with no data yields an empty name
    // instead of an error. After a pointer the same position is an error.
    if (pos == message.size() && !jumped) {
      // The message ends where the next length byte would be.
      next = pos;
      break;
    }
    if (pos >= message.size()) throw EMlException("Invalid Packet Size 2");
    uint8_t length = Byte(message, pos);
    // Two set top bits mark a pointer whose other 14 bits are an offset from the start of the
    // message: 0xC0 0x0C leads to offset 12, the first byte after the header.
    if ((length & 0xC0) == 0xC0) {
      if (pos + 1 >= message.size()) throw EMlException("Invalid Packet Size 2");
      // The name's own bytes end after the first pointer, so next is fixed there and later jumps
      // leave it alone.
      if (!jumped) next = pos + 2;
      jumped = true;
      if (++jumps > kMaxPointerJumps) throw EMlDnsResolverError("Name compression pointers form a loop");
      pos = static_cast<size_t>(length & 0x3F) << 8 | Byte(message, pos + 1);
      continue;
    }
    if (length > kMaxLabel) throw EMlDnsResolverError("Invalid label in name: longer than 63 bytes");
    if (length == 0) {
      if (!jumped) next = pos + 1;
      break;
    }
    if (message.size() - pos - 1 < length) throw EMlDnsResolverError("Invalid Packet Size 3");
    wire += length + 1;
    if (wire > kMaxNameWire) throw EMlDnsResolverError("Invalid name: longer than 255 bytes");
    std::string_view label = message.substr(pos + 1, length);
    name.append(label);
    name.push_back('.');
    if (labels) labels->emplace_back(label);
    pos += 1 + length;
  }
  if (!name.empty()) name.pop_back();
  return name;
}

void TResultRecord::Parse(std::string_view, size_t) {}

void TRDATARecord::Parse(std::string_view message, size_t dataPos) {
  // Add has filled RData from the same bytes of the message, so its size also bounds the read at
  // dataPos. Bytes after the fourth are ignored.
  if (RData.empty()) return;
  if (RData.size() < 4) throw EMlDnsResolverError("Address record data shorter than 4 bytes");
  IPAddress = DottedQuad(message, dataPos);
}

void TNAMERecord::Parse(std::string_view message, size_t dataPos) {
  size_t next;
  HostName = DecodeDnsName(message, dataPos, next);
}

void TSOARecord::Parse(std::string_view message, size_t dataPos) {
  size_t next;
  Primary = DecodeDnsName(message, dataPos, next);
  // next can be both arguments because the start position is passed by value.
  ResponsiblePerson = DecodeDnsName(message, next, next);
  // Five 32-bit fields follow the two names. The message is cut at the record's end, so this also
  // keeps them inside the record.
  Need(message, next, 20, "an SOA record");
  Serial = Read32(message, next);
  Refresh = Read32(message, next + 4);
  Retry = Read32(message, next + 8);
  Expire = Read32(message, next + 12);
  MinimumTTL = Read32(message, next + 16);
}

void TWKSRecord::Parse(std::string_view message, size_t dataPos) {
  if (RData.size() < 5) throw EMlDnsResolverError("WKS record data shorter than 5 bytes");
  Address = DottedQuad(message, dataPos);
  Protocol = Byte(message, dataPos + 4);
  BitMap = RData.substr(5);
}

void TTextRecord::Parse(std::string_view, size_t) {
  Text.clear();
  // CharacterStrings walks all the data first, so a bad length raises even behind an empty string.
  for (auto& text : CharacterStrings(RData)) {
    if (text.empty()) break;
    Text.push_back(std::move(text));
  }
}

void THINFORecord::Parse(std::string_view message, size_t dataPos) {
  TTextRecord::Parse(message, dataPos);
  // Split again because Text stops at the first empty string: with an empty CPU, Text is empty but
  // OS is still found.
  auto strings = CharacterStrings(RData);
  if (strings.size() > 0) CPU = strings[0];
  if (strings.size() > 1) OS = strings[1];
}

void TMINFORecord::Parse(std::string_view message, size_t dataPos) {
  size_t next;
  ResponsibleMailbox = DecodeDnsName(message, dataPos, next);
  ErrorMailbox = DecodeDnsName(message, next, next);
}

void TMXRecord::Parse(std::string_view message, size_t dataPos) {
  if (RData.size() < 2) throw EMlDnsResolverError("MX record data shorter than 2 bytes");
  Preference = Read16(message, dataPos);
  size_t next;
  ExchangeServer = DecodeDnsName(message, dataPos + 2, next);
}

void TQueryResult::Clear() {
  items_.clear();
  Domain.clear();
  QueryType = QueryClass = 0;
}

size_t TQueryResult::Add(std::string_view message, size_t pos) {
  size_t next;
  std::string name = DecodeDnsName(message, pos, next);
  Need(message, next, 10, "a resource record");
  uint16_t type = Read16(message, next);
  uint16_t recordClass = Read16(message, next + 2);
  uint32_t ttl = Read32(message, next + 4);
  size_t length = Read16(message, next + 8);
  size_t dataPos = next + 10;
  Need(message, dataPos, length, "the data of a resource record");

  auto record = MakeRecord(type);
  if (type >= 1 && type <= 16) record->RecType = static_cast<TQueryRecordTypes>(type - 1);
  record->TypeCode = type;
  record->RecClass = recordClass;
  record->Name = std::move(name);
  record->TTL = ttl;
  record->RData.assign(message.substr(dataPos, length));
  // Runs after RData is set, which several Parse methods read. The view ends with this record's
  // data but starts at the packet's beginning, so offsets in pointers stay valid.
  record->Parse(message.substr(0, dataPos + length), dataPos);
  items_.push_back(std::move(record));
  return dataPos + length;
}

TMlDNSResolver::TMlDNSResolver() {
  SetPort(kDefaultPort);
  QueryRecords = {qtA};
}

void TMlDNSResolver::CreateQuery(const std::string& name) {
  // Cleared first and assigned only at the end, so if anything throws the query stays empty and
  // IsReplyToQuery accepts nothing.
  query_.clear();
  askedLabels_.clear();
  askedType_ = 0;
  header_ = TDNSHeader();
  header_.Flags = AllowRecursiveQueries ? 0x0100 : 0x0000;
  header_.QDCount = static_cast<uint16_t>(QueryRecords.size());
  if (QueryRecords.empty()) return;

  // A fresh unpredictable identifier for every query: a late reply to an earlier query,
  // or a forged one, must not pass for the answer to this one.
  unsigned char random[2];
  if (RAND_bytes(random, sizeof random) != 1) throw EMlDnsResolverError("No random bytes for the query identifier");
  header_.Id = static_cast<uint16_t>(random[0] << 8 | random[1]);

  std::string query;
  Put16(query, header_.Id);
  Put16(query, header_.Flags);
  Put16(query, header_.QDCount);
  Put16(query, 0);
  Put16(query, 0);
  Put16(query, 0);
  for (TQueryRecordTypes type : QueryRecords) {
    std::vector<std::string> labels = QuestionLabels(name, type);
    for (const auto& label : labels) {
      query.push_back(static_cast<char>(label.size()));
      query.append(label);
    }
    query.push_back('\0');
    Put16(query, QueryTypeCode(type));
    Put16(query, kClassIN);
    // Keeps the first question for comparison. The type is tested too because the root name has no
    // labels.
    if (askedLabels_.empty() && askedType_ == 0) {
      askedLabels_ = std::move(labels);
      askedType_ = QueryTypeCode(type);
    }
  }
  query_ = std::move(query);
}

bool TMlDNSResolver::IsReplyToQuery(std::string_view reply, std::string& reason) const {
  reason.clear();
  if (query_.empty() || reply.size() < 5) return false;
  if (Read16(reply, 0) != header_.Id) {
    reason = "Invalid Header Id " + std::to_string(header_.Id);
    return false;
  }
  if (reply.size() < kHeaderSize) {
    reason = "Received Packet is too small. Less than 12 bytes 29";
    return false;
  }
  const char* mismatch = "The reply does not repeat the question asked";
  if (Read16(reply, 4) == 0) {
    reason = mismatch;
    return false;
  }
  // A malformed question turns the reply away like a wrong one, so a broken packet does not end
  // the wait in Resolve.
  try {
    std::vector<std::string> labels;
    size_t next;
    DecodeDnsName(reply, kHeaderSize, next, &labels);
    Need(reply, next, 4, "the question");
    // Compared label by label, since dotted text could make different names look alike.
    bool same = labels.size() == askedLabels_.size() && Read16(reply, next) == askedType_ &&
                Read16(reply, next + 2) == kClassIN;
    for (size_t i = 0; same && i < labels.size(); ++i) same = SameLabel(labels[i], askedLabels_[i]);
    if (!same) {
      reason = mismatch;
      return false;
    }
  } catch (const EMlException& error) {
    reason = error.Message();
    return false;
  }
  return true;
}

void TMlDNSResolver::FillResult(std::string_view reply) {
  if (reply.size() < 2 || Read16(reply, 0) != header_.Id) {
    throw EMlDnsResolverError("Invalid Header Id " + std::to_string(header_.Id));
  }
  if (reply.size() < 4) throw EMlDnsResolverError("Received Packet is too small. Less than 12 bytes 29");
  // The code is read before the full header is required, so a direct caller gets the server's
  // error even from a reply shorter than 12 bytes.
  header_.Flags = Read16(reply, 2);
  int rcode = header_.RCode();
  if (rcode != 0) throw EMlDnsResolverError(rcode <= 5 ? kRCodeTexts[rcode] : "Server Returned Unknown Error");
  if (reply.size() < kHeaderSize) throw EMlDnsResolverError("Received Packet is too small. Less than 12 bytes 29");
  if (reply.size() < query_.size()) throw EMlDnsResolverError("Received Packet is too small. Less than 12 bytes 30");
  header_.QDCount = Read16(reply, 4);
  header_.ANCount = Read16(reply, 6);
  header_.NSCount = Read16(reply, 8);
  header_.ARCount = Read16(reply, 10);
  result_.Clear();
  size_t total = size_t{header_.ANCount} + header_.NSCount + header_.ARCount;
  if (total > 0 && reply.size() > kHeaderSize) ParseAnswers(reply, total);
}

void TMlDNSResolver::ParseAnswers(std::string_view reply, size_t recordTotal) {
  result_.Clear();
  size_t next;
  result_.Domain = DecodeDnsName(reply, kHeaderSize, next);
  Need(reply, next, 4, "the question");
  result_.QueryType = Read16(reply, next);
  result_.QueryClass = Read16(reply, next + 2);
  size_t pos = next + 4;
  // The count comes from the reply, but each record needs at least 10 bytes, so an inflated count
  // runs out of data and throws.
  for (size_t i = 0; i < recordTotal; ++i) pos = result_.Add(reply, pos);
}

void TMlDNSResolver::Resolve(const std::string& name) {
  // Reset before anything can throw, so QuerySent and Answered describe this call.
  sent_ = false;
  answered_ = false;
  CreateQuery(name);
  if (query_.empty()) throw EMlDnsResolverError("Invalid Query Count 0");

  // Every query goes out from a new socket (a new source port) and leaves none open.
  struct CloseAfterwards {
    TMlUDPClient& client;
    ~CloseAfterwards() { client.Close(); }
  } closeAfterwards{*this};
  Close();
  Send(query_);
  sent_ = true;

  // One deadline covers all datagrams, so stray packets cannot prolong the wait.
  auto deadline = kx::DeadlineAfter(ReceiveTimeout());
  std::string rejection = "TimedOut";
  std::string reply;
  kx::SocketAddress from;
  while (ReceiveFrom(reply, from, deadline)) {
    if (!(from == LastDestination())) continue;
    std::string reason;
    if (!IsReplyToQuery(reply, reason)) {
      // Keep listening for the real reply; if none comes, say what was turned away.
      if (!reason.empty()) rejection = reason;
      continue;
    }
    // Set before FillResult, which may throw: the server did answer, even if with an error code.
    answered_ = true;
    FillResult(reply);
    return;
  }
  throw EMlDnsResolverError(rejection);
}
