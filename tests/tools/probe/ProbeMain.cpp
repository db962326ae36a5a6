/*
 * Subcommands enter a shared table through static constructors before main runs; main picks one by
 * its first argument and returns its exit status. In the build without windows, a name the table
 * lacks is first handed to the sibling program, which replaces this process; if that fails, the
 * usage text is printed. The JSON helpers quote text for the subcommands' output.
 */
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "ProbeCommand.h"
#include "platform/KXException.h"

namespace {

struct Entry {
  const char* usage;
  ProbeRun run;
};

std::map<std::string, Entry>& Registry() {
  // Built on first use, so command objects in other source files can register whatever order their
  // constructors run in.
  static std::map<std::string, Entry> registry;
  return registry;
}

void Usage() {
  std::fprintf(stderr, "usage: letterbell-probe COMMAND [ARGS...]\n");
  for (auto& [name, entry] : Registry()) std::fprintf(stderr, "  %s %s\n", name.c_str(), entry.usage);
#ifndef LETTERBELL_PROBE_WINDOWS
  std::fprintf(stderr, "the commands that open windows: letterbell-probe-windows\n");
#endif
}

}  // namespace

// A repeated name replaces the earlier entry. Only the usage pointer is stored, so its text must
// outlive the registry.
ProbeCommand::ProbeCommand(const char* name, const char* usage, ProbeRun run) { Registry()[name] = {usage, run}; }

void JsonAppend(std::string& out, std::string_view text) {
  // The characters that need an escape: controls, the quote and the backslash.
  static constexpr auto kEscaped = [] {
    std::array<bool, 256> escaped{};
    for (int c = 0; c < 0x20; ++c) escaped[c] = true;
    escaped['"'] = escaped['\\'] = true;
    return escaped;
  }();
  out += '"';
  size_t plain = 0;  // start of the run of characters that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so bytes from 0x80 up stay valid table indexes; they are copied through unchanged.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!kEscaped[c]) continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

std::string JsonString(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  JsonAppend(out, text);
  return out;
}

int main(int argc, char* argv[]) {
#ifndef LETTERBELL_PROBE_WINDOWS
  // The commands that open windows are in the program beside this one.
  if (argc >= 2 && Registry().count(argv[1]) == 0) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
      // readlink writes no terminating zero, so the returned length must bound the string.
      std::string windows(self, static_cast<size_t>(length));
      windows = windows.substr(0, windows.rfind('/') + 1) + "letterbell-probe-windows";
      ::execv(windows.c_str(), argv);
    }
  }
#endif
  if (argc < 2 || Registry().count(argv[1]) == 0) {
    Usage();
    return 1;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    return Registry()[argv[1]].run(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "letterbell-probe %s: %s\n", argv[1], ExceptionLine(e).c_str());
    return 1;
  }
}
