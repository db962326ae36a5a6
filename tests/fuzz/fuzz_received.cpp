// A stranger's header as the header buffer reads it: the received day, the relay
// addresses and whether its sender may be answered. Nothing may crash or throw, every
// relay address found is a dotted quad taken from the text, the received day is a real
// date, and a sender found fit to answer is one plain mailbox.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Objects/KXPKDataMailBuffer.h"
#include "platform/KXDateTime.h"
#include "protocols/MlEMailAddress.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlStream.h"

namespace {

bool IsQuad(const std::string& s) {
  int groups = 0, digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else if (c == '.' && digits > 0) {
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  return groups == 3 && digits > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TdmMailBuffer* buffer = [] {
    auto* b = new TdmMailBuffer;
    b->Now = [] { return kx::EncodeDateTime(2024, 3, 5, 12, 0, 0); };
    return b;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);

  const auto all = TdmMailBuffer::FindRelayIPs(text);
  for (const std::string& quad : all)
    if (!IsQuad(quad) || text.find(quad) == std::string::npos) std::abort();
  if (TdmMailBuffer::FindRelayIP(text) != (all.empty() ? std::string() : all.front())) std::abort();

  const double today = kx::EncodeDate(2024, 3, 5);
  if (!kx::IsValidDateTime(TdmMailBuffer::ParseDayMonthYear(text, today))) std::abort();

  TMlMessage message;
  TMlStringLineSource source(text + "\r\n\r\n");
  try {
    MlReceiveHeader(source, message);
  } catch (const std::exception&) {
  }
  const double received = buffer->ParseReceivedDate(message);
  if (!kx::IsValidDateTime(received) || received != kx::DateOf(received)) std::abort();

  if (TdmMailBuffer::CanBounce(message.From, false)) {
    const std::string& a = message.From.Address;
    if (a.find('@') == std::string::npos || a.find('@') != a.rfind('@') || a.find_first_of(",;<>\" \r\n") != a.npos)
      std::abort();
  }
  return 0;
}
