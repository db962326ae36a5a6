#pragma once
// A DNS client for the block-list checks: one query over UDP to one server, one reply,
// its resource records turned into typed records.
//
// Replies are outside input. A reply counts only when it comes from the server and port
// the query went to, carries the query's identifier (a fresh random one for every query,
// sent from a fresh socket) and repeats the question asked; anything else is ignored and
// the wait goes on until the time-out. Every length, pointer and fixed field of a reply
// is checked against the packet before it is read.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXException.h"
#include "platform/KXUdpClient.h"

KX_DECLARE_EXCEPTION(EMlDnsResolverError, EMlException)

enum TQueryRecordTypes {
  qtA,
  qtNS,
  qtMD,
  qtMF,
  qtName,  // CNAME
  qtSOA,
  qtMB,
  qtMG,
  qtMR,
  qtNull,
  qtWKS,
  qtPTR,
  qtHINFO,
  qtMINFO,
  qtMX,
  qtTXT,
  qtSTAR,
};

// The record types a query asks for; they are written in declaration order.
using TQueryType = std::set<TQueryRecordTypes>;

// The type code of a record type on the wire (qtA 1 ... qtTXT 16, qtSTAR 255).
uint16_t QueryTypeCode(TQueryRecordTypes type);

struct TDNSHeader {
  uint16_t Id = 0;
  uint16_t Flags = 0;
  uint16_t QDCount = 0;
  uint16_t ANCount = 0;
  uint16_t NSCount = 0;
  uint16_t ARCount = 0;

  int RCode() const { return Flags & 0x0F; }
};

// The fields every resource record has.
class TResultRecord {
 public:
  virtual ~TResultRecord() = default;

  TQueryRecordTypes RecType = qtA;  // qtA also for type codes outside 1..16: tell records apart by class
  uint16_t TypeCode = 0;            // the type code as it came
  uint16_t RecClass = 0;
  std::string Name;
  uint32_t TTL = 0;
  std::string RData;

  size_t RDataLength() const { return RData.size(); }

  // Reads this record's own fields from `message` (the reply cut after this record's
  // data) starting at `dataPos`. Raises EMlDnsResolverError on malformed data.
  virtual void Parse(std::string_view message, size_t dataPos);
};

// A record whose data is an address.
class TRDATARecord : public TResultRecord {
 public:
  std::string IPAddress;  // dotted decimal; empty when the record carries no data
  void Parse(std::string_view message, size_t dataPos) override;
};

class TARecord : public TRDATARecord {};

// A record whose data is one host name (CNAME; NS and PTR below).
class TNAMERecord : public TResultRecord {
 public:
  std::string HostName;
  void Parse(std::string_view message, size_t dataPos) override;
};

class TNSRecord : public TNAMERecord {};
class TPTRRecord : public TNAMERecord {};

class TSOARecord : public TResultRecord {
 public:
  std::string Primary;
  std::string ResponsiblePerson;
  uint32_t Serial = 0;
  uint32_t Refresh = 0;
  uint32_t Retry = 0;
  uint32_t Expire = 0;
  uint32_t MinimumTTL = 0;
  void Parse(std::string_view message, size_t dataPos) override;
};

class TWKSRecord : public TResultRecord {
 public:
  std::string Address;
  uint8_t Protocol = 0;
  std::string BitMap;
  void Parse(std::string_view message, size_t dataPos) override;
};

class TTextRecord : public TResultRecord {
 public:
  // The data's character strings in order, up to the first empty one.
  std::vector<std::string> Text;
  void Parse(std::string_view message, size_t dataPos) override;
};

class THINFORecord : public TTextRecord {
 public:
  std::string CPU;  // the first character string of the data
  std::string OS;   // the second
  void Parse(std::string_view message, size_t dataPos) override;
};

class TMINFORecord : public TResultRecord {
 public:
  std::string ResponsibleMailbox;
  std::string ErrorMailbox;
  void Parse(std::string_view message, size_t dataPos) override;
};

class TMXRecord : public TResultRecord {
 public:
  uint16_t Preference = 0;
  std::string ExchangeServer;
  void Parse(std::string_view message, size_t dataPos) override;
};

// The records of the last reply, answers first, then authority and additional records,
// and the question that reply repeated.
class TQueryResult {
 public:
  std::string Domain;
  uint16_t QueryType = 0;
  uint16_t QueryClass = 0;

  size_t Count() const { return items_.size(); }
  const TResultRecord* GetItem(size_t index) const { return items_[CheckedIndex(index, items_.size())].get(); }
  void Clear();
  // Reads the resource record at `pos` of `message`, appends it and returns the position
  // after it.
  size_t Add(std::string_view message, size_t pos);

 private:
  std::vector<std::unique_ptr<TResultRecord>> items_;
};

class TMlDNSResolver : public TMlUDPClient {
 public:
  static constexpr int kDefaultPort = 53;

  TMlDNSResolver();

  TQueryType QueryRecords;  // the record types asked for; {qtA} in the program
  bool AllowRecursiveQueries = true;

  // Sends the query for `name` and fills QueryResult(); raises EMlDnsResolverError (or a
  // socket error) on every failure: no reply in time, an error code in the reply, a
  // malformed reply.
  void Resolve(const std::string& name);

  const TQueryResult& QueryResult() const { return result_; }
  const TDNSHeader& DNSHeader() const { return header_; }
  // How far the last Resolve() got: whether its query went out, and whether the server
  // replied to it (a failed Resolve() then failed on what the reply said: an error code, a
  // malformed record). Sent and not answered: the server said nothing in time, or the
  // socket reported it unreachable.
  bool QuerySent() const { return sent_; }
  bool Answered() const { return answered_; }
  // The bytes of the last query.
  const std::string& Query() const { return query_; }

  // Any thread: ends a waiting query at once, and refuses further ones.
  void Deactivate() noexcept { Abort(); }

  // Writes the query for `name` (Query(), DNSHeader()) with a new random identifier;
  // leaves the query empty when no record type is asked for.
  void CreateQuery(const std::string& name);
  // Checks a reply to the last query and fills the result from it; raises as Resolve().
  void FillResult(std::string_view reply);
  // Reads the question and then `recordTotal` resource records from `reply`.
  void ParseAnswers(std::string_view reply, size_t recordTotal);
  // True when `reply` is the reply to the last query: the identifier and the question
  // match. Otherwise `reason` tells why it was turned away (empty for runts).
  bool IsReplyToQuery(std::string_view reply, std::string& reason) const;

 private:
  TDNSHeader header_;
  TQueryResult result_;
  std::string query_;
  bool sent_ = false;
  bool answered_ = false;
  std::vector<std::string> askedLabels_;
  uint16_t askedType_ = 0;
};

// Decodes the domain name at `pos` of `message` into dotted text, following compression
// pointers; `next` receives the position after the name. Raises on names that run past
// the message, labels over 63 bytes, names over 255 bytes and pointer loops.
std::string DecodeDnsName(std::string_view message, size_t pos, size_t& next,
                          std::vector<std::string>* labels = nullptr);
