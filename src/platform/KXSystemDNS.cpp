/*
 * Turns resolver configuration text into a comma-separated list of name servers. SystemDNSServers
 * reads the file into memory and hands it to ParseResolvConf, which goes through it line by line
 * and keeps the order and any duplicates. A line that does not fit is skipped without an error, so
 * "" can mean an unreadable file as well as one without servers.
 */
#include "platform/KXSystemDNS.h"

#include <fstream>

namespace kx {
namespace {

// Counting '\r' as blank lets files with CRLF line ends parse without a stray character in the
// address.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Addresses are hex digits, dots, colons and an optional "%zone"; nothing else may end up
// in the comma-separated list.
bool IsAddressToken(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  for (char c : token) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == ':' || c == '%' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string ParseResolvConf(std::string_view text) {
  std::string list;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // On a last line without '\n' this goes one past the text size, which ends the loop.
    pos = end + 1;

    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size() || line[i] == '#' || line[i] == ';') continue;
    size_t keyEnd = i;
    while (keyEnd < line.size() && !IsBlank(line[keyEnd])) ++keyEnd;
    // The whole word must match, in lower case: "nameservers" is passed over.
    if (line.substr(i, keyEnd - i) != "nameserver") continue;
    size_t valueStart = keyEnd;
    while (valueStart < line.size() && IsBlank(line[valueStart])) ++valueStart;
    size_t valueEnd = valueStart;
    // A comment sign ends the value even without a space before it, so "nameserver ::1#local"
    // gives "::1".
    while (valueEnd < line.size() && !IsBlank(line[valueEnd]) && line[valueEnd] != '#' && line[valueEnd] != ';')
      ++valueEnd;
    std::string_view value = line.substr(valueStart, valueEnd - valueStart);
    if (!IsAddressToken(value)) continue;
    if (!list.empty()) list += ',';
    list.append(value);
  }
  return list;
}

std::string SystemDNSServers(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // The file is a few lines; anything beyond a generous limit is not a resolver file.
  constexpr std::streamsize kMaxSize = 1 << 20;
  std::string buffer(static_cast<size_t>(kMaxSize), '\0');
  in.read(buffer.data(), kMaxSize);
  // A file shorter than the buffer makes read() fail, yet gcount() still tells how many bytes
  // arrived; the zero filling after them is cut off.
  buffer.resize(static_cast<size_t>(in.gcount()));
  return ParseResolvConf(buffer);
}

}  // namespace kx
