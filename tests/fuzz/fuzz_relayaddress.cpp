// Feeds arbitrary header text to the relay-address scan of the block-list check and
// compares it with a plain regular-expression search for the same pattern: the same
// matches in the same order, every candidate a public address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "Objects/KXPKAntiSpam.h"
#include "Objects/KXPKDataMailBuffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> matches = TdmMailBuffer::FindRelayIPs(text);

  // The regular-expression engine is slow and deeply recursive on long input; the scan
  // itself runs on every length.
  if (size <= 4096) {
    static const std::regex pattern(R"([(\[ ]\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}[)\] ])");
    std::vector<std::string> expected;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
      const std::string whole = it->str();
      expected.push_back(whole.substr(1, whole.size() - 2));
    }
    if (matches != expected) std::abort();
  }

  for (const std::string& address : TKXAntiSpam::CandidateAddresses(text)) {
    if (!TKXAntiSpam::IsIPv4Address(address) || TKXAntiSpam::IsPrivateAddress(address)) std::abort();
    const std::string name = TKXAntiSpam::QueryName(address, "bl.test");
    if (name.size() != address.size() + 8) std::abort();
  }
  return 0;
}
