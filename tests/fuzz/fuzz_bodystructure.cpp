// Feeds arbitrary bytes as the value of a BODYSTRUCTURE item to the item parser and the
// body-structure reader. A size that is no number may raise the reply error; nothing
// else may escape, read out of bounds or recurse without limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocols/MlIMAP4.h"
#include "protocols/MlIMAP4Reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t budget = 1 << 20;
  std::vector<TMlImapItem> items;
  try {
    items = MlImapParseItems(text, budget);
  } catch (const EMlException&) {
    return 0;
  }
  size_t sum = 0;
  for (const TMlImapItem& item : items) {
    TMlImapMessageParts parts;
    try {
      MlImapReadBodyStructure(item, parts);
    } catch (const EMlReplyParseError& error) {
      if (!error.HasPlace()) __builtin_trap();  // a reply error always says where
    }
    for (size_t i = 0; i < parts.Count(); ++i) {
      const TMlImapMessagePart& part = parts.Items(i);
      sum += part.BodyType.size() + part.BodySubType.size() + part.Encoding.size() + static_cast<size_t>(part.Size);
    }
  }
  volatile size_t sink = sum;
  (void)sink;
  return 0;
}
