// A mail program's prefs.js and profiles.ini are files of another program: reading them
// must never crash, and every account found names its protocol's own server value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "data/KXPKMailSources.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const TKXImportedAccount& a : KXMozillaAccounts(KXParseMozillaPrefs(text))) {
    if (a.IncomingProtocol != 0 && a.IncomingProtocol != 1) std::abort();
    if (a.Texts.count(a.IncomingProtocol ? "POP3 Server" : "IMAP Server")) std::abort();
  }
  KXMozillaProfileFolders(text, "/base");
  return 0;
}
