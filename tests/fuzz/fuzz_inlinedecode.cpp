// Encoded words from strangers' headers: decoding never crashes, never loops and never
// makes far more text than it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocols/KXPKDecodeCharSet.h"
#include "protocols/MlCoderHeader.h"
#include "protocols/mimeinln.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string decoded = InlineDecode(text, "UTF-8");
  if (decoded.size() > 4 * size + 16) std::abort();
  std::string header = DecodeHeader(text);
  if (header.size() > 8 * size + 16) std::abort();
  if (JisToShiftJis(text).size() > size) std::abort();
  Encode2022JP(text);
  EncodeHeader(text, kRfc822Specials, 'Q', bit8, "UTF-8");
  EncodeHeader(text, {}, 'B', bit8, "UTF-8");
  return 0;
}
