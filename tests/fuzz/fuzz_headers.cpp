// A stranger's header block filled into the message model: ProcessHeaders must end with
// the fields set or the one address parse error, and a reply header must still generate.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocols/MlMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  TMlMessage m;
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) m.Headers.Add(line);
    start = lf + 1;
  }
  try {
    m.ProcessHeaders();
  } catch (const EMlEmailParseError&) {
  }
  if (BoundedPriority(m.Priority) > mpLowest) std::abort();
  // Answering the sender builds a header from their text.
  TMlMessage reply;
  reply.Recipients.Add().Assign(m.From);
  reply.Subject = m.Subject;
  reply.References = m.MsgId;
  auto header = reply.GenerateHeader();
  for (const std::string& line : header->Lines())
    if (line.find('\r') != std::string::npos || line.find('\n') != std::string::npos) std::abort();
  return 0;
}
