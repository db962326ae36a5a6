// Evolution's source files are files of another program: reading them must never crash,
// and the accounts found from two sources (the input split in half) name their protocol's
// own server value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "data/KXPKMailSources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t half = size / 2;
  std::map<std::string, TKXKeyFile> sources;
  sources["account"] = KXParseKeyFile(text.substr(0, half));
  sources["identity"] = KXParseKeyFile(text.substr(half));
  for (const TKXImportedAccount& a : KXEvolutionAccounts(sources)) {
    if (a.IncomingProtocol != 0 && a.IncomingProtocol != 1) std::abort();
    if (a.Texts.count(a.IncomingProtocol ? "POP3 Server" : "IMAP Server")) std::abort();
  }
  return 0;
}
