// A whole message as a server would send it, read into parts: it must end with the parts
// or with one of the reader's own errors, never a crash, and attachments stay in the
// private temporary folder.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/KXException.h"
#include "platform/KXTempDir.h"
#include "protocols/MlMessageReader.h"

namespace {
std::string Folder() {
  static std::string folder = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "letterbell-fuzz-mime-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::string made = tmpl;
    kx::SetTempFolderOverride(made + "/private");
    return made + "/private/";
  }();
  return folder;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = Folder();
  std::string text(reinterpret_cast<const char*>(data), size);
  TMlMessage m;
  TMlStringLineSource source(text + "\r\n.\r\n", 4096);
  try {
    MlReceiveHeader(source, m);
    MlReceiveBody(source, m);
  } catch (const EMlException&) {
  }
  for (size_t i = 0; i < m.MessageParts.Count(); ++i) {
    if (auto* a = dynamic_cast<TMlAttachment*>(&m.MessageParts[i])) {
      if (a->StoredPathName.compare(0, folder.size(), folder) != 0) std::abort();
      ::unlink(a->StoredPathName.c_str());
    }
  }
  if (m.MIMEBoundary.Depth() > size) std::abort();
  return 0;
}
