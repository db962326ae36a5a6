#include "lib/KXLibMailto.h"

#include "protocols/MlEMailAddress.h"
#include "platform/KXText.h"

namespace kx {

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void Encode(std::string& out, std::string_view text) {
  constexpr std::string_view kHex = kx::kHexUpper;
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Line breaks of any kind become one LF, which the link carries as "%0A".
std::string UnixLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  Encode(out, text);
  return out;
}

std::string MailtoAddress(std::string_view recipient) {
  TMlEMailAddressItem item;
  try {
    item.SetText(recipient);
  } catch (const std::exception&) {
    return {};
  }
  // An address has an at sign with something on both sides; anything else is no address.
  const std::string& address = item.Address;
  size_t at = address.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) return {};
  return address;
}

std::string BuildMailtoLink(std::string_view recipient, std::string_view subject, std::string_view body) {
  std::string link = "mailto:";
  // The at sign between local part and domain stays readable; everything else that is not
  // plain is encoded (an at sign inside a quoted local part too).
  std::string address = MailtoAddress(recipient);
  if (!address.empty()) {
    size_t at = address.rfind('@');
    Encode(link, std::string_view(address).substr(0, at));
    link += '@';
    Encode(link, std::string_view(address).substr(at + 1));
  }
  link += "?subject=";
  Encode(link, UnixLineBreaks(subject));
  link += "&body=";
  Encode(link, UnixLineBreaks(body));
  return link;
}

}  // namespace kx
