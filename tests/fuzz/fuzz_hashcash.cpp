// "X-Hashcash" values come from strangers: judging a header full of them must never crash
// or throw, a stamp that names no resource of ours is never judged, and the verdict is one
// of the five (or none).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include "data/KXPKDataAntiSpam.h"
#include "platform/KXDateTime.h"
#include "protocols/MlHeaderList.h"

namespace {
TdmAntiSpam& Store() {
  static std::string folder = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "letterbell-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  static std::unique_ptr<TdmAntiSpam> store = [] {
    auto s = std::make_unique<TdmAntiSpam>(folder);
    s->SetHashCashOptions({4, 2, 28});
    return s;
  }();
  return *store;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TMlHeaderList headers;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    headers.Add(std::string(text.substr(start, end - start)));
    start = end + 1;
  }
  TdmAntiSpam& store = Store();
  uint8_t verdict = 0;
  const bool found = store.CheckHashCash("me@example.org", headers, kx::EncodeDate(2026, 3, 10), verdict);
  if (found != (verdict != hcNotFound) || verdict > hcInvalid) std::abort();
  if (found) {
    // Folded stamps are joined without their white space, so look the same way.
    std::string joined;
    for (char c : text)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') joined += c;
    if (joined.find("me@example.org") == std::string::npos) std::abort();
  }
  TdmAntiSpam::ParseStamp(text);
  if (store.cdsHashCash.RowCount() > 5000) store.PurgeStamps(kx::EncodeDate(9999, 1, 1));
  return 0;
}
