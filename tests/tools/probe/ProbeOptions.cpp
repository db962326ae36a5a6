// letterbell-probe options set --data DIR NAME VALUE: stores one option row in the option
// tables of the data folder DIR (a flag as 0 or 1, a number, or a text), the way the
// settings object stores it, and writes that table's file. Exit 0, or 1 with a message.

#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "ProbeCommand.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKDataMail.h"
#include "platform/KXException.h"

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "letterbell-probe options: %s\n", message.c_str());
  return 1;
}

int Run(const std::vector<std::string>& args) {
  if (args.size() != 5 || args[0] != "set" || args[1] != "--data")
    return Fail("usage: letterbell-probe options set --data DIR NAME VALUE");
  const std::string& dir = args[2];
  const std::string& name = args[3];
  const std::string& value = args[4];

  const TKXPKOptionDef* def = TKXPKAppSettings::FindOption(name);
  const bool passPhrase = kx::SameTextAscii(name, TKXPKAppSettings::kPassPhraseOption);
  if (!def && !passPhrase) return Fail("unknown option \"" + name + "\"");
  const bool text = passPhrase || def->Kind == TKXPKOptionKind::Text;
  int number = 0;
  if (!text) {
    auto res = std::from_chars(value.data(), value.data() + value.size(), number);
    if (res.ec != std::errc() || res.ptr != value.data() + value.size() || number < -32768 || number > 32767)
      return Fail("\"" + value + "\" is not a number from -32768 to 32767");
    if (def->Kind == TKXPKOptionKind::Flag && number != 0 && number != 1) return Fail("a flag is 0 or 1");
  }

  try {
    TKXAppPath paths(TKXAppPath::RunningExeName(), dir);
    AppPath = &paths;
    auto store = std::make_unique<TdmMail>(AppPath->DataFolder);
    TKXPKAppSettings settings(store->cdsOptions, store->cdsOptionsEx);
    const std::string exactName = passPhrase ? std::string(TKXPKAppSettings::kPassPhraseOption) : def->Name;
    if (text) {
      settings.StoreTextOption(exactName, value);
      store->cdsOptionsEx.SaveToFile(store->cdsOptionsEx.FileName(), TKXPacketFormat::Explicit);
    } else {
      settings.StoreNumberOption(exactName, static_cast<std::int16_t>(number));
      store->cdsOptions.SaveToFile(store->cdsOptions.FileName(), TKXPacketFormat::Explicit);
    }
    store.reset();
    AppPath = nullptr;
  } catch (const std::exception& e) {
    AppPath = nullptr;
    return Fail(ExceptionLine(e));
  }
  return 0;
}

ProbeCommand command("options", "set --data DIR NAME VALUE   set one option row in the data folder DIR", &Run);

}  // namespace
