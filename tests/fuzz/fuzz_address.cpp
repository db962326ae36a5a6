// Address texts come straight from strangers' headers. Parsing must end without a crash
// and raise nothing but the one parse error; composing what was parsed must work too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "protocols/MlEMailAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  TMlEMailAddressItem item;
  try {
    item.SetText(text);
  } catch (const EMlEmailParseError&) {
  }
  std::string composed = item.Text();
  if (composed.size() > 4 * text.size() + 8) std::abort();  // quoting at most doubles a character
  TMlEMailAddressList list;
  try {
    list.SetEMailAddresses(text);
  } catch (const EMlEmailParseError&) {
  }
  if (list.Count() > size + 1) std::abort();
  std::string all = list.EMailAddresses();
  TMlEMailAddressList again;
  try {
    again.SetEMailAddresses(all);
  } catch (const EMlEmailParseError&) {
  }
  return 0;
}
