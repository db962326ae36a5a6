// The update service's checks of what the update server names: the description address
// from the index file and the page names of a description. Whatever they accept stays on
// the update host and inside the work folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocols/MlUtils.h"
#include "update/KXTdwlFileManager.h"
#include "update/KXTdwlLib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string host = "update.example.org:8443";
  std::string fetch, base;
  if (kx::update::CheckDescriptionAddress(text, host, fetch, base)) {
    const std::string prefix = "https://" + host + "/";
    if (fetch.size() <= prefix.size() || !ml::SameText(std::string_view(fetch).substr(0, prefix.size()), prefix))
      std::abort();
    if (base.size() < prefix.size() || !ml::SameText(std::string_view(base).substr(0, prefix.size()), prefix) ||
        base.back() != '/')
      std::abort();
    if (fetch.find("/../") != std::string::npos || base.find("/../") != std::string::npos) std::abort();
    if (fetch.find_first_of("?#@ \r\n") != std::string::npos) std::abort();
  }
  for (const auto& name : TKXTdwlFileManager::SplitList(std::string(text))) {
    if (!kx::update::IsSafePageName(name)) continue;
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos || name[0] == '.') std::abort();
  }
  return 0;
}
