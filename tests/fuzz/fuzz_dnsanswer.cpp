// Feeds arbitrary bytes to the DNS reply checks and the record parser, as a reply to a
// block-list query. Every failure must be a resolver exception; nothing may read outside
// the packet or loop.

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocols/MlDNSResolver.h"

namespace {

void Touch(const TQueryResult& result) {
  size_t sum = result.Domain.size();
  for (size_t i = 0; i < result.Count(); ++i) {
    const TResultRecord* record = result.GetItem(i);
    sum += record->Name.size() + record->RDataLength();
    if (auto a = dynamic_cast<const TRDATARecord*>(record)) sum += a->IPAddress.size();
    if (auto text = dynamic_cast<const TTextRecord*>(record)) sum += text->Text.size();
  }
  volatile size_t sink = sum;
  (void)sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TMlDNSResolver resolver;
  std::string reply(reinterpret_cast<const char*>(data), size);

  resolver.CreateQuery("2.0.0.127.zen.example");
  // Give the input the query's identifier so that it gets past the first check.
  uint16_t id = resolver.DNSHeader().Id;
  if (reply.size() >= 2) {
    reply[0] = static_cast<char>(id >> 8);
    reply[1] = static_cast<char>(id & 0xFF);
  }
  std::string reason;
  try {
    if (resolver.IsReplyToQuery(reply, reason)) {
      resolver.FillResult(reply);
      Touch(resolver.QueryResult());
    }
  } catch (const EMlException&) {
  }

  // The record parser on its own, whatever the question says.
  if (reply.size() >= 12) {
    auto count = [&](size_t at) {
      return static_cast<size_t>(static_cast<uint8_t>(reply[at]) << 8 | static_cast<uint8_t>(reply[at + 1]));
    };
    try {
      resolver.ParseAnswers(reply, count(6) + count(8) + count(10));
      Touch(resolver.QueryResult());
    } catch (const EMlException&) {
    }
  }
  return 0;
}
