// Desktop entries and mimeapps lists are written by other programs and by hand. Reading
// them must never crash, and what we write into an entry must read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/KXDesktopEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TKXDesktopEntry entry = TKXDesktopEntry::Parse(text);
  for (const auto& group : entry.Groups())
    for (const auto& key : group.keys) {
      entry.List(key.name, group.name);
      kx::SplitDesktopExec(entry.String(key.name, group.name));
    }

  // The input cut into arguments at NUL bytes: written as an Exec line and read again.
  std::vector<std::string> argv;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i)
    if (i == size || data[i] == 0) {
      argv.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  std::string line = "[Desktop Entry]\nExec=" + kx::EscapeDesktopString(kx::JoinDesktopExec(argv)) + "\n";
  TKXDesktopEntry back = TKXDesktopEntry::Parse(line);
  if (kx::SplitDesktopExec(back.String("Exec")) != argv) std::abort();
  return 0;
}
