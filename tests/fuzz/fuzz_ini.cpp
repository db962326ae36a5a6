// INI files come from earlier versions, other programs and the update server: reading one
// must never crash, no value may span lines, the text must come back as UTF-8, and what is kept must read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/KXCharset.h"
#include "platform/KXIniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TKXIniFile ini("");
  ini.SetText(text);
  for (const auto& section : ini.ReadSections()) {
    for (const auto& [key, value] : ini.ReadSectionValues(section)) {
      if (value.find_first_of("\r\n") != std::string::npos) std::abort();
      ini.ReadInteger(section, key, 0);
      ini.ReadFloat(section, key, 0);
      ini.ReadBool(section, key, false);
    }
  }
  std::string once = ini.Text();
  if (!kx::IsValidUtf8(once)) std::abort();
  TKXIniFile again("");
  again.SetText(once);
  if (again.Text() != once) std::abort();
  return 0;
}
