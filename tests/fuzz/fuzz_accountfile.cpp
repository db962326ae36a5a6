// A planted or damaged account file: the store either starts with it (upgrading an old
// layout on the way) or ends the program leaving the file exactly as it was. Whatever
// starts can load every account, widen its password fields, close and start again.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataFile.h"
#include "data/KXPKDataMail.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/KXFileUtil.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const std::string& Folder() {
  static const std::string folder = [] {
    kx::desktop::SetTestMode(true);
    static std::string made = (std::filesystem::temp_directory_path() / "fuzz-accountfile-XXXXXX").string();
    Check(::mkdtemp(made.data()) != nullptr);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return made + "/";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string file = Folder() + "MailAccounts.xml";
  kx::WriteFileAtomic(file, bytes);
  kx::SetProgramEnding(false);
  TKXMessageBox::ClearShown();

  size_t rows = 0;
  try {
    TdmMail store(Folder(), [](const std::string&) {});
    TKXDataSet& t = store.cdsAccount;
    Check(t.Active() && t.FieldCount() == 25);
    rows = t.RowCount();
    TKXCurrentAccount record;
    CurrentAccount = &record;
    for (t.First(); !t.Eof(); t.Next()) {
      try {
        store.LoadCurrentAccount();
      } catch (const EKXCipherError&) {
      }
    }
    CurrentAccount = nullptr;
    Check(store.WidenPasswordFields());
    Check(t.FieldByName("POP3Pwd").Size() >= TdmMail::kPasswordWidth);
  } catch (const EKXProgramEnd&) {
    // Ended: the file is untouched and nothing else was written.
    Check(kx::ReadWholeFile(file) == bytes);
    Check(TKXMessageBox::Shown().size() == 1);
    return 0;
  }
  // What was written at the close starts again with the same accounts.
  kx::SetProgramEnding(false);
  TdmMail again(Folder(), [](const std::string&) {});
  Check(again.cdsAccount.RowCount() == rows);
  return 0;
}
