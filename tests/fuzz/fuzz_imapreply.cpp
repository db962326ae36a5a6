// Feeds arbitrary bytes to the IMAP response reader as a server's replies, then reads
// them the way the client does after each command: FETCH items, LIST names, the SELECT
// state, EXPUNGE numbers and a body structure. Every failure must be one of the client's
// own errors; nothing may read out of bounds, loop or grow past the reply budget.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocols/MlIMAP4.h"
#include "protocols/MlIMAP4Reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMlStringLineSource source(std::string(reinterpret_cast<const char*>(data), size));
  TMlImapResponseReader reader(source);
  std::vector<TMlImapResponse> responses;
  size_t budget = 1 << 20;
  try {
    while (!source.AtEnd()) responses.push_back(reader.Read(budget));
  } catch (const EMlException&) {
  }
  if (responses.empty()) return 0;
  TMlImapResponse tagged = responses.back();
  responses.pop_back();

  size_t sum = 0;
  for (int n : {1, 2, 3}) {
    for (const char* name : {"RFC822.HEADER", "RFC822.SIZE", "UID", "BODY[1]", "RFC822", "FLAGS", "BODYSTRUCTURE"}) {
      if (const TMlImapItem* item = MlImapFetchItem(responses, n, name)) {
        sum += item->Text.size() + item->Items.size();
        if (item->IsList()) {
          sum += MlImapFlags(*item);
          TMlImapMessageParts parts;
          try {
            MlImapReadBodyStructure(*item, parts);
          } catch (const EMlReplyParseError& error) {
            if (!error.HasPlace()) __builtin_trap();  // a reply error always says where
          }
          for (size_t i = 0; i < parts.Count(); ++i) sum += parts.Items(i).Encoding.size();
        }
      }
    }
  }
  std::vector<std::string> names;
  char separator = '/';
  MlImapReadList(responses, names, separator);
  for (const std::string& name : names) sum += name.size();
  TMlMailBox box;
  try {
    MlImapReadSelect(responses, tagged, box, [&](const std::string& alert) { sum += alert.size(); });
  } catch (const EMlReplyParseError& error) {
    if (!error.HasPlace()) __builtin_trap();  // a reply error always says where
  }
  std::vector<std::string> capabilities;
  MlImapReadCapabilities(responses, capabilities);
  sum += capabilities.size() + MlImapReadSearch(responses).size();
  try {
    sum += MlImapReadExpunged(responses).size();
  } catch (const EMlReplyParseError& error) {
    if (!error.HasPlace()) __builtin_trap();  // a reply error always says where
  }
  volatile size_t sink = sum + separator + box.TotalMsgs;
  (void)sink;
  return 0;
}
