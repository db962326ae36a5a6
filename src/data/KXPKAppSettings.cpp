/*
 * Loads, holds and stores the user's options by walking one static table, whose entries tie a row
 * name to a default, a range and the member that holds the value. Load copies rows from the two
 * data sets into the members; Save copies members back into rows and then writes both files.
 * Stored values therefore sit in memory until a table is written. The constructor fills only the
 * version numbers and the upgrade level, so Load has to run before the options are used.
 */
#include "data/KXPKAppSettings.h"

#include <algorithm>

#include "data/KXAppPath.h"
#include "data/KXPKDataFile.h"
#include "lib/KXLibLBSecurity.h"
#include "lib/KXPKMailClients.h"
#include "platform/KXDataSet.h"
#include "platform/KXDateTime.h"
#include "platform/KXText.h"

TKXPKAppSettings* AppSettings = nullptr;

namespace {

// Not owned: SetInstance only swaps the pointer, and while it is null ShowOptions answers false.
TKXOptionsPrompt* gOptionsPrompt = nullptr;

using V = TKXPKOptionValues;
using K = TKXPKOptionKind;

// The three builders set just the member pointer that belongs to the kind and leave the other two
// null, so code using an entry must switch on Kind before it follows a pointer.
TKXPKOptionDef FlagDef(const char* name, int def, bool V::*member, bool saved = true, bool hashCash = false) {
  return {name, K::Flag, def, 0, 1, saved, hashCash, member, nullptr, nullptr};
}

TKXPKOptionDef NumberDef(const char* name, int def, int min, int max, std::int16_t V::*member, bool saved = true,
                         bool hashCash = false) {
  return {name, K::Number, def, min, max, saved, hashCash, nullptr, member, nullptr};
}

// Default, Min and Max have no meaning for a text and stay 0.
TKXPKOptionDef TextDef(const char* name, std::string V::*member) {
  return {name, K::Text, 0, 0, 0, true, false, nullptr, nullptr, member};
}

// An explicit save of an option table; nothing is written once the program is ending
// over an unreadable data file.
void WriteTable(const TKXDataSet& table) {
  if (kx::ProgramEnding()) return;
  table.SaveToFile(table.FileName(), TKXPacketFormat::Explicit);
}

// A table that is not open answers like a missing row, so loading from it yields the defaults.
TKXRowId FindRow(const TKXDataSet& table, std::string_view name) {
  if (!table.Active()) return kNoRow;
  return table.Lookup("Option", TKXValue(name), TKXLocateOptions{true});
}

// Positions on the option's row for editing, or appends one.
void EditRow(TKXDataSet& table, std::string_view name) {
  table.CheckBrowseMode();
  const TKXRowId id = FindRow(table, name);
  if (id != kNoRow && table.GotoRow(id)) {
    table.Edit();
  } else {
    table.Append();
  }
  // Written for a found row too: a row named "autoprocess" matches "AutoProcess" and takes that
  // spelling. The row is still being edited on return; the caller sets "Value" and posts.
  table.FieldByName("Option").SetAsString(name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The option table

const std::vector<TKXPKOptionDef>& TKXPKAppSettings::OptionTable() {
  // Ranges: the durations and the Time Bank value as the dialogs allow them; at least one
  // minute between scheduled checks; at most 160 stamp bits, all a SHA-1 digest has.
  static const std::vector<TKXPKOptionDef> table = {
      FlagDef("BLEmailAutoBounce", 1, &V::BLEmailAutoBounce),
      FlagDef("BLEmailAutoDelete", 1, &V::BLEmailAutoDelete),
      FlagDef("BLDomainAutoBounce", 1, &V::BLDomainAutoBounce),
      FlagDef("BLDomainAutoDelete", 1, &V::BLDomainAutoDelete),
      FlagDef("SpamAutoBounce", 0, &V::SpamAutoBounce),
      FlagDef("SpamAutoDelete", 1, &V::SpamAutoDelete),
      FlagDef("AutoProcess", 0, &V::AutoProcess),
      FlagDef("ProcessSpam", 0, &V::ProcessSpam),
      FlagDef("ProcessTrustedRBL", 1, &V::ProcessTrustedRBL),
      FlagDef("ProcessBLEmail", 1, &V::ProcessBLEmail),
      FlagDef("ProcessBLDomain", 1, &V::ProcessBLDomain),
      FlagDef("ProcessBLFilter", 0, &V::ProcessBLFilter),
      FlagDef("ProcessTrustedFilter", 1, &V::ProcessTrustedFilter),
      FlagDef("HistoryEnableLog", 1, &V::HistoryEnableLog),
      NumberDef("HistoryLogDuration", 7, 1, 1000, &V::HistoryLogDuration),
      NumberDef("HistoryHistoryDuration", 30, 1, 1000, &V::HistoryHistoryDuration),
      NumberDef("HistoryROITime", 3, 1, 1000, &V::HistoryROITime, false),
      FlagDef("GeneralPlaySoundForSpam", 1, &V::GeneralPlaySoundForSpam),
      FlagDef("GeneralPlaySoundForFriend", 1, &V::GeneralPlaySoundForFriend),
      FlagDef("GeneralPlaySoundForError", 1, &V::GeneralPlaySoundForError),
      FlagDef("GeneralShowIconForSpam", 1, &V::GeneralShowIconForSpam),
      FlagDef("GeneralShowIconForFriend", 1, &V::GeneralShowIconForFriend),
      FlagDef("GeneralShowIconForError", 1, &V::GeneralShowIconForError),
      FlagDef("GeneralMinimizeToTray", 1, &V::GeneralMinimizeToTray),
      FlagDef("GeneralStartMinimized", 0, &V::GeneralStartMinimized),
      FlagDef("GeneralCloseMinimized", 1, &V::GeneralCloseMinimized),
      FlagDef("GeneralLaunchMailClient", 0, &V::GeneralLaunchMailClient),
      NumberDef("GeneralMailClientIndex", -1, -1, 32767, &V::GeneralMailClientIndex),
      FlagDef("GeneralUseSystemMailClients", 1, &V::GeneralUseSystemMailClients),
      FlagDef("MailCheckMailAtStartUp", 1, &V::MailCheckMailAtStartUp),
      FlagDef("MailScheduledMailCheck", 1, &V::MailScheduledMailCheck),
      NumberDef("MailCheckMailInterval", 30, 1, 1440, &V::MailCheckMailInterval),
      TextDef("GeneralCustomApp", &V::GeneralCustomApp),
      FlagDef("HashCashUseHashCash", 1, &V::HashCashUseHashCash, false, true),
      NumberDef("HashCashValidBits", 20, 1, 160, &V::HashCashValidBits, false, true),
      NumberDef("HashCashGracePeriod", 2, 1, 100, &V::HashCashGracePeriod, false, true),
      NumberDef("HashCashValidPeriod", 28, 1, 100, &V::HashCashValidPeriod, false, true),
      FlagDef("HashCashInvalidAutoBounce", 0, &V::HashCashInvalidAutoBounce, false, true),
      FlagDef("HashCashInvalidAutoDelete", 1, &V::HashCashInvalidAutoDelete, false, true),
  };
  return table;
}

// Answers null for an unknown name. The entries live in a function-local static that is never
// changed, so a returned pointer stays valid while the program runs.
const TKXPKOptionDef* TKXPKAppSettings::FindOption(std::string_view name) {
  for (const auto& def : OptionTable())
    if (kx::SameTextAscii(def.Name, name)) return &def;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Options dialog

TKXOptionsPrompt* TKXOptionsPrompt::Instance() { return gOptionsPrompt; }

void TKXOptionsPrompt::SetInstance(TKXOptionsPrompt* prompt) { gOptionsPrompt = prompt; }

// ---------------------------------------------------------------------------------------------
// Settings

TKXPKAppSettings::TKXPKAppSettings(TKXDataSet& options, TKXDataSet& optionsEx)
    : options_(options), optionsEx_(optionsEx) {
  // The version is read from the machine-wide key, the upgrade level from the user's own key, so
  // each user's data moves through the upgrade steps separately.
  ReadRegInteger(HKEY_LOCAL_MACHINE, kProductKey, "MajorVersion", MajorVersion);
  ReadRegInteger(HKEY_LOCAL_MACHINE, kProductKey, "MinorVersion", MinorVersion);
  ReadRegInteger(HKEY_LOCAL_MACHINE, kProductKey, "ReleaseVersion", ReleaseVersion);
  ReadRegInteger(HKEY_LOCAL_MACHINE, kProductKey, "BuiltVersion", BuiltVersion);
  ReadRegInteger(HKEY_CURRENT_USER, kProductKey, "ResetHistory", ResetHistory);
}

// Only the low byte decides: a stored 256 reads as false, 257 as true.
bool TKXPKAppSettings::LoadFlagOption(std::string_view name, bool defaultValue) const {
  const TKXRowId id = FindRow(options_, name);
  if (id == kNoRow) return defaultValue;
  // A flag is the low byte of the stored number.
  return (options_.Row(id).AsInteger("Value") & 0xFF) != 0;
}

// Applies no range: a direct caller gets the stored number cut to 16 bits, and LoadOption does the
// clamping.
std::int16_t TKXPKAppSettings::LoadNumberOption(std::string_view name, std::int16_t defaultValue) const {
  const TKXRowId id = FindRow(options_, name);
  if (id == kNoRow) return defaultValue;
  return static_cast<std::int16_t>(options_.Row(id).AsInteger("Value"));
}

// A missing row leaves `value` as it was, so the caller puts the default there beforehand, as Load
// does for the pass phrase.
void TKXPKAppSettings::LoadTextOption(std::string_view name, std::string& value) const {
  const TKXRowId id = FindRow(optionsEx_, name);
  if (id != kNoRow) value = optionsEx_.Row(id).AsString("Value");
}

void TKXPKAppSettings::StoreFlagOption(std::string_view name, bool value) {
  EditRow(options_, name);
  options_.FieldByName("Value").SetAsInteger(value ? 1 : 0);
  options_.Post();
}

void TKXPKAppSettings::StoreNumberOption(std::string_view name, std::int16_t value) {
  EditRow(options_, name);
  options_.FieldByName("Value").SetAsInteger(value);
  options_.Post();
}

void TKXPKAppSettings::StoreTextOption(std::string_view name, std::string_view value) {
  EditRow(optionsEx_, name);
  optionsEx_.FieldByName("Value").SetAsString(value);
  optionsEx_.Post();
}

void TKXPKAppSettings::LoadOption(const TKXPKOptionDef& def) {
  switch (def.Kind) {
    case K::Flag: this->*def.Flag = LoadFlagOption(def.Name, def.Default != 0); break;
    case K::Number: {
      const int value = LoadNumberOption(def.Name, static_cast<std::int16_t>(def.Default));
      // With the range 1 to 1440 of MailCheckMailInterval, a stored 0 becomes 1 and a stored 5000
      // becomes 1440.
      this->*def.Number = static_cast<std::int16_t>(std::clamp(value, def.Min, def.Max));
      break;
    }
    case K::Text: LoadTextOption(def.Name, this->*def.Text); break;
  }
}

// Values are stored as they stand; the range is applied when they are next loaded.
void TKXPKAppSettings::StoreOption(const TKXPKOptionDef& def) {
  switch (def.Kind) {
    case K::Flag: StoreFlagOption(def.Name, this->*def.Flag); break;
    case K::Number: StoreNumberOption(def.Name, this->*def.Number); break;
    case K::Text: StoreTextOption(def.Name, this->*def.Text); break;
  }
}

void TKXPKAppSettings::Load() {
  for (const auto& def : OptionTable())
    if (!def.HashCash) LoadOption(def);
  LoadHashCashSettings();

  // The built-in phrase goes in first to cover a missing row, and the check after the load covers
  // a row that exists but is empty. The cipher is handed the phrase only after both.
  PassPhrase = TKXLibLBSecurity::DefaultPassPhrase();
  LoadTextOption(kPassPhraseOption, PassPhrase);
  if (PassPhrase.empty()) PassPhrase = TKXLibLBSecurity::DefaultPassPhrase();
  TKXLibLBSecurity::SetPassPhrase(PassPhrase);
}

// Can also run alone: it rereads the rows in memory and overwrites HashCash values that were set
// but not stored.
void TKXPKAppSettings::LoadHashCashSettings() {
  for (const auto& def : OptionTable())
    if (def.HashCash) LoadOption(def);
}

// The changed rows reach the disk with the next write of the integer table, by Save or
// SaveHistoryROITime.
void TKXPKAppSettings::SaveHashCashSettings() {
  for (const auto& def : OptionTable())
    if (def.HashCash) StoreOption(def);
}

// HistoryROITime and the HashCash members are not copied into rows here, though rows they already
// have are written with the rest of the table. If a write throws, neither the mail-program choice
// nor the schedule is passed on.
void TKXPKAppSettings::Save() {
  for (const auto& def : OptionTable())
    if (def.SavedWithOptions) StoreOption(def);
  WriteTable(options_);
  WriteTable(optionsEx_);
  if (MailClients) {
    MailClients->SetClientIndex(GeneralMailClientIndex);
    MailClients->SetUseSystemClient(GeneralUseSystemMailClients);
    MailClients->SetCustomApp(GeneralCustomApp);
  }
  if (OnApplySchedule) OnApplySchedule();
}

void TKXPKAppSettings::SaveHistoryROITime() {
  StoreNumberOption("HistoryROITime", HistoryROITime);
  WriteTable(options_);
}

// An entry naming another path, such as that of a moved program, counts as not set. An empty
// `exeName` never matches.
bool TKXPKAppSettings::StartsWithSession(const std::string& exeName) {
  std::string value;
  if (!ReadRegString(HKEY_CURRENT_USER, kRunKey, kRunValueName, value)) return false;
  return !exeName.empty() && kx::Trim(value) == exeName;
}

bool TKXPKAppSettings::ShowOptions() {
  TKXOptionsPrompt* prompt = TKXOptionsPrompt::Instance();
  if (!prompt) return false;
  // The dialog edits a copy of the option part alone, so Cancel leaves the settings, the registry
  // and the files untouched.
  TKXPKOptionValues values = *this;
  // No program chosen yet: the list opens on the desktop's default mail program.
  if (values.GeneralMailClientIndex == -1 && MailClients)
    values.GeneralMailClientIndex = static_cast<std::int16_t>(MailClients->DefaultIndex);
  const std::string exeName = AppPath ? AppPath->ExeName : TKXAppPath::RunningExeName();
  bool startWithSession = StartsWithSession(exeName);
  if (!prompt->Execute(values, startWithSession, MailClients)) return false;

  for (const auto& def : OptionTable()) {
    // Options outside Save keep their present values, whatever the dialog left in the copy.
    if (!def.SavedWithOptions) continue;
    switch (def.Kind) {
      case K::Flag: this->*def.Flag = values.*def.Flag; break;
      case K::Number: this->*def.Number = values.*def.Number; break;
      case K::Text: this->*def.Text = values.*def.Text; break;
    }
  }
  // Anything below -1 is folded into -1, the one value for "none chosen".
  if (GeneralMailClientIndex < -1) GeneralMailClientIndex = -1;
  GeneralCustomApp = std::string(kx::Trim(GeneralCustomApp));

  // This comes before Save, so the start entry is already updated if writing an option file
  // throws. An existing entry is rewritten with the current path.
  if (startWithSession)
    WriteRegString(HKEY_CURRENT_USER, kRunKey, kRunValueName, exeName);
  else
    DeleteRegValue(HKEY_CURRENT_USER, kRunKey, kRunValueName);
  Save();
  return true;
}

// Whole days count: for 45000.75 and a duration of 7 the limit is 44993, whatever the time of day.
double TKXPKAppSettings::MailLogPurgeLimit(double today) const {
  return kx::DateOf(today) - HistoryLogDuration;
}

double TKXPKAppSettings::HistoryPurgeLimit(double today) const {
  return kx::DateOf(today) - HistoryHistoryDuration;
}

// A stamp is kept through its valid period and the grace period after it: with 28 and 2 days, the
// limit on day 45000 is 44970.
double TKXPKAppSettings::StampPurgeLimit(double today) const {
  return kx::DateOf(today) - HashCashValidPeriod - HashCashGracePeriod;
}
