/*
 * Runs TKXPKAppSettings against a real TdmMail store in a temporary folder. Tests put rows into
 * the two option tables, let Load turn them into fields, then follow changes back through Save or
 * ShowOptions into the rows, the XML files and the registry. A scripted prompt takes the place of
 * the options dialog, and a hand-written table gives the expected options. The registry file, the
 * program-ending flag, the prompt and the pass phrase are shared by the whole process, so the
 * fixture sets or resets them around each test.
 */
#include "data/KXPKAppSettings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "data/KXAppPath.h"
#include "data/KXPKDataFile.h"
#include "data/KXPKDataMail.h"
#include "fixtures/KXTestSupport.h"
#include "lib/KXLibLBSecurity.h"
#include "lib/KXPKMailClients.h"
#include "platform/KXDateTime.h"
#include "platform/KXFileUtil.h"
#include "platform/KXRegistry.h"
#include "platform/desktop/KXDesktop.h"

namespace {

using kxtest::ReadTextFile;

// The option table as the program's documentation lists it: name, kind, default.
struct Documented {
  const char* name;
  TKXPKOptionKind kind;
  int def;
};
// Order counts here: DefaultsFollowTheOptionTable compares this list with OptionTable() position
// by position, and SaveWritesTheDialogOptionsOnly expects the saved rows in the same sequence. A
// new option needs its entry at the matching place, and the row count of 31 in
// ShowOptionsTakesTheDialogValuesAndSaves changes too if Save stores it as a flag or number.
const Documented kDocumented[] = {
    {"BLEmailAutoBounce", TKXPKOptionKind::Flag, 1},
    {"BLEmailAutoDelete", TKXPKOptionKind::Flag, 1},
    {"BLDomainAutoBounce", TKXPKOptionKind::Flag, 1},
    {"BLDomainAutoDelete", TKXPKOptionKind::Flag, 1},
    {"SpamAutoBounce", TKXPKOptionKind::Flag, 0},
    {"SpamAutoDelete", TKXPKOptionKind::Flag, 1},
    {"AutoProcess", TKXPKOptionKind::Flag, 0},
    {"ProcessSpam", TKXPKOptionKind::Flag, 0},
    {"ProcessTrustedRBL", TKXPKOptionKind::Flag, 1},
    {"ProcessBLEmail", TKXPKOptionKind::Flag, 1},
    {"ProcessBLDomain", TKXPKOptionKind::Flag, 1},
    {"ProcessBLFilter", TKXPKOptionKind::Flag, 0},
    {"ProcessTrustedFilter", TKXPKOptionKind::Flag, 1},
    {"HistoryEnableLog", TKXPKOptionKind::Flag, 1},
    {"HistoryLogDuration", TKXPKOptionKind::Number, 7},
    {"HistoryHistoryDuration", TKXPKOptionKind::Number, 30},
    {"HistoryROITime", TKXPKOptionKind::Number, 3},
    {"GeneralPlaySoundForSpam", TKXPKOptionKind::Flag, 1},
    {"GeneralPlaySoundForFriend", TKXPKOptionKind::Flag, 1},
    {"GeneralPlaySoundForError", TKXPKOptionKind::Flag, 1},
    {"GeneralShowIconForSpam", TKXPKOptionKind::Flag, 1},
    {"GeneralShowIconForFriend", TKXPKOptionKind::Flag, 1},
    {"GeneralShowIconForError", TKXPKOptionKind::Flag, 1},
    {"GeneralMinimizeToTray", TKXPKOptionKind::Flag, 1},
    {"GeneralStartMinimized", TKXPKOptionKind::Flag, 0},
    {"GeneralCloseMinimized", TKXPKOptionKind::Flag, 1},
    {"GeneralLaunchMailClient", TKXPKOptionKind::Flag, 0},
    {"GeneralMailClientIndex", TKXPKOptionKind::Number, -1},
    {"GeneralUseSystemMailClients", TKXPKOptionKind::Flag, 1},
    {"MailCheckMailAtStartUp", TKXPKOptionKind::Flag, 1},
    {"MailScheduledMailCheck", TKXPKOptionKind::Flag, 1},
    {"MailCheckMailInterval", TKXPKOptionKind::Number, 30},
    {"GeneralCustomApp", TKXPKOptionKind::Text, 0},
    {"HashCashUseHashCash", TKXPKOptionKind::Flag, 1},
    {"HashCashValidBits", TKXPKOptionKind::Number, 20},
    {"HashCashGracePeriod", TKXPKOptionKind::Number, 2},
    {"HashCashValidPeriod", TKXPKOptionKind::Number, 28},
    {"HashCashInvalidAutoBounce", TKXPKOptionKind::Flag, 0},
    {"HashCashInvalidAutoDelete", TKXPKOptionKind::Flag, 1},
};

// Rows that Save leaves out: the Time Bank value and the HashCash options.
bool SavedBySave(const std::string& name) { return name != "HistoryROITime" && name.rfind("HashCash", 0) != 0; }

// Reads an option through the member pointer in its definition, so one loop can compare options of
// different kinds. A text yields only 0 for empty or 1 for filled, which is why the default of
// GeneralCustomApp is listed as 0.
int ValueOf(const TKXPKAppSettings& s, const TKXPKOptionDef& def) {
  switch (def.Kind) {
    case TKXPKOptionKind::Flag: return s.*def.Flag ? 1 : 0;
    case TKXPKOptionKind::Number: return s.*def.Number;
    case TKXPKOptionKind::Text: return (s.*def.Text).empty() ? 0 : 1;
  }
  // Reached only for a kind outside the enumeration; the number matches no expected value, so the
  // comparison fails visibly.
  return -999;
}

std::vector<std::pair<std::string, std::string>> RowsOf(const TKXDataSet& table) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (size_t i = 0; i < table.RowCount(); ++i)
    rows.emplace_back(table.RowAt(i).AsString("Option"), table.RowAt(i).AsString("Value"));
  return rows;
}

// Answers ShowOptions without a window. What the settings passed in is recorded before anything is
// edited, so seenIndex and seenStart show how the dialog would have opened. With confirm left on
// and no edit function, the values go back as they came, like pressing OK at once.
class ScriptedOptions : public TKXOptionsPrompt {
 public:
  bool Execute(TKXPKOptionValues& values, bool& startWithSession, const TKXMailClients*) override {
    ++calls;
    seenIndex = values.GeneralMailClientIndex;
    seenStart = startWithSession;
    if (!confirm) {
      values.AutoProcess = !values.AutoProcess;  // a cancelled dialog's leftovers count for nothing
      return false;
    }
    if (edit) edit(values);
    startWithSession = tickStart;
    return true;
  }
  bool confirm = true;
  bool tickStart = false;
  std::function<void(TKXPKOptionValues&)> edit;
  int calls = 0;
  // Starts at a number no test expects, so a prompt that was not called cannot pass for one that
  // saw -1.
  int seenIndex = -99;
  bool seenStart = false;
};

class KXPKAppSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    kx::desktop::SetTestMode(true);
    // NothingIsSavedOnceTheProgramEnds leaves this flag set, and saving in the tests after it
    // would be blocked without the reset.
    kx::SetProgramEnding(false);
    kx::SetRegistryFile(dir_.File("registry.txt"));
    const char* old = getenv("XDG_CONFIG_HOME");
    hadConfig_ = old != nullptr;
    oldConfig_ = old ? old : "";
    setenv("XDG_CONFIG_HOME", dir_.File("config").c_str(), 1);
    kxtest::MakeDirectory(dir_.File("data"), 0700);
    paths_ = std::make_unique<TKXAppPath>(dir_.File("bin/tolvane-letterbell"), dir_.File("data"));
    // A plain global pointer to an object that paths_ owns; TearDown clears it so that it does not
    // dangle once the fixture is gone.
    AppPath = paths_.get();
    store_ = std::make_unique<TdmMail>(dir_.File("data"));
  }
  void TearDown() override {
    // Settings objects work directly on the store's tables, so they have to be gone before this.
    // Those local to a test body are, since the body ends before TearDown runs.
    store_.reset();
    AppPath = nullptr;
    TKXOptionsPrompt::SetInstance(nullptr);
    // Loading a SecurityPassPhrase row changes the phrase for the whole process, so it would
    // otherwise carry over into later tests.
    TKXLibLBSecurity::SetPassPhrase(TKXLibLBSecurity::DefaultPassPhrase());
    kx::SetRegistryFile("");
    if (hadConfig_)
      setenv("XDG_CONFIG_HOME", oldConfig_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }

  // Each call makes a new object and loads it from the current rows, which is how the tests
  // imitate a program start. Rows added afterwards are not seen until the next call.
  std::unique_ptr<TKXPKAppSettings> Settings() {
    auto s = std::make_unique<TKXPKAppSettings>(store_->cdsOptions, store_->cdsOptionsEx);
    s->Load();
    return s;
  }
  // Appends straight to the table, past Save and its canonical names, so a test can store values
  // out of range or names in the wrong case.
  void Row(const char* name, int value) {
    store_->cdsOptions.Append();
    store_->cdsOptions.FieldByName("Option").SetAsString(name);
    store_->cdsOptions.FieldByName("Value").SetAsInteger(value);
    store_->cdsOptions.Post();
  }
  void TextRow(const char* name, const std::string& value) {
    store_->cdsOptionsEx.Append();
    store_->cdsOptionsEx.FieldByName("Option").SetAsString(name);
    store_->cdsOptionsEx.FieldByName("Value").SetAsString(value);
    store_->cdsOptionsEx.Post();
  }
  std::string Data(const char* name) const { return dir_.File(std::string("data/") + name); }

  // Declared first so that it is destroyed last, after the members that keep paths and files
  // inside it.
  kxtest::TempDir dir_{"settings-test"};
  std::unique_ptr<TKXAppPath> paths_;
  std::unique_ptr<TdmMail> store_;
  bool hadConfig_ = false;
  std::string oldConfig_;
};

TEST_F(KXPKAppSettingsTest, DefaultsFollowTheOptionTable) {
  const auto& table = TKXPKAppSettings::OptionTable();
  // Has to be an ASSERT: the loop below indexes both tables with the same counter and would run
  // past the shorter documented list.
  ASSERT_EQ(table.size(), std::size(kDocumented));
  auto settings = Settings();
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(kDocumented[i].name);
    EXPECT_STREQ(table[i].Name, kDocumented[i].name);
    EXPECT_EQ(table[i].Kind, kDocumented[i].kind);
    EXPECT_EQ(table[i].Default, kDocumented[i].def);
    EXPECT_EQ(table[i].SavedWithOptions, SavedBySave(kDocumented[i].name));
    EXPECT_EQ(ValueOf(*settings, table[i]), kDocumented[i].def) << "value after loading empty tables";
    if (table[i].Kind == TKXPKOptionKind::Number) {
      // A default outside its own range would be altered by the clamping that
      // LoadedNumbersAreHeldToTheirRanges checks.
      EXPECT_LE(table[i].Min, table[i].Default);
      EXPECT_GE(table[i].Max, table[i].Default);
    }
  }
  EXPECT_EQ(settings->PassPhrase, TKXLibLBSecurity::DefaultPassPhrase());
  EXPECT_EQ(store_->cdsOptions.RowCount(), 0u) << "loading writes no row";
}

// Out-of-range numbers move to the nearest limit rather than back to the default: 32767 bits
// become 160, not 20, and an interval of 5000 becomes 1440, not 30. Values inside the range, such
// as 24 bits, stay as stored. For the mail client index the lower limit is -1, so -7 becomes -1.
TEST_F(KXPKAppSettingsTest, LoadedNumbersAreHeldToTheirRanges) {
  struct Case {
    const char* name;
    int stored;
    int expected;
  } const cases[] = {
      {"HashCashValidBits", 32767, 160},  {"HashCashValidBits", 160, 160},     {"HashCashValidBits", 0, 1},
      {"HashCashValidBits", 24, 24},      {"MailCheckMailInterval", 0, 1},     {"MailCheckMailInterval", -5, 1},
      {"MailCheckMailInterval", 1, 1},    {"MailCheckMailInterval", 5000, 1440}, {"HistoryLogDuration", 0, 1},
      {"HistoryLogDuration", 30000, 1000}, {"HistoryHistoryDuration", -1, 1},  {"HistoryROITime", 0, 1},
      {"HashCashGracePeriod", -3, 1},     {"HashCashValidPeriod", 9999, 100},  {"GeneralMailClientIndex", -7, -1},
      {"GeneralMailClientIndex", 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + std::to_string(c.stored));
    // Leaves just one row per case, so a row from the case before cannot decide the result.
    store_->cdsOptions.EmptyDataSet();
    Row(c.name, c.stored);
    auto settings = Settings();
    EXPECT_EQ(ValueOf(*settings, *TKXPKAppSettings::FindOption(c.name)), c.expected);
  }
}

TEST_F(KXPKAppSettingsTest, FlagsTakeTheLowByteAndNamesIgnoreCase) {
  Row("spamautobounce", 1);
  // SpamAutoDelete is on by default, so reading it as off proves that the row was found despite
  // its case and that 256 was cut to its low byte. AutoProcess below stores 3, whose low byte is
  // not zero, and counts as on.
  Row("SPAMAUTODELETE", 256);  // low byte 0
  Row("AutoProcess", 3);
  Row("hISTORYlOGdURATION", 12);
  TextRow("generalcustomapp", "/usr/bin/mailer --compose");
  auto settings = Settings();
  EXPECT_TRUE(settings->SpamAutoBounce);
  EXPECT_FALSE(settings->SpamAutoDelete);
  EXPECT_TRUE(settings->AutoProcess);
  EXPECT_EQ(settings->HistoryLogDuration, 12);
  EXPECT_EQ(settings->GeneralCustomApp, "/usr/bin/mailer --compose");

  // The next save rewrites the names as the table lists them, without a second row.
  settings->Save();
  int durationRows = 0;
  for (const auto& [name, value] : RowsOf(store_->cdsOptions)) {
    // Compared without regard to case, so a leftover row under the old spelling would be counted
    // as well and push the total to 2.
    if (kx::SameTextAscii(name, "HistoryLogDuration")) {
      ++durationRows;
      EXPECT_EQ(name, "HistoryLogDuration");
      EXPECT_EQ(value, "12");
    }
  }
  EXPECT_EQ(durationRows, 1);
  EXPECT_EQ(RowsOf(store_->cdsOptionsEx)[0].first, "GeneralCustomApp");
}

// Follows one Save to everything it reaches: the rows of both tables, their files, the mail client
// list and the schedule callback. The client list and the callback are attached after loading, so
// what they receive comes from Save.
TEST_F(KXPKAppSettingsTest, SaveWritesTheDialogOptionsOnly) {
  TKXMailClients clients;
  auto settings = Settings();
  settings->MailClients = &clients;
  int scheduled = 0;
  settings->OnApplySchedule = [&] { ++scheduled; };
  settings->GeneralMailClientIndex = 2;
  settings->GeneralUseSystemMailClients = false;
  settings->GeneralCustomApp = "/opt/mail/bin/mail";
  settings->Save();

  std::vector<std::string> names;
  for (const auto& [name, value] : RowsOf(store_->cdsOptions)) names.push_back(name);
  std::vector<std::string> expected;
  for (const auto& d : kDocumented)
    if (SavedBySave(d.name) && d.kind != TKXPKOptionKind::Text) expected.push_back(d.name);
  EXPECT_EQ(names, expected);
  ASSERT_EQ(RowsOf(store_->cdsOptionsEx).size(), 1u);

  for (const char* file : {"Options.xml", "OptionsEx.xml"}) {
    const std::string text = ReadTextFile(Data(file));
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>", 0), 0u) << file;
    // Needs the xmllint tool on the machine; a missing tool fails this check just as malformed XML
    // would.
    EXPECT_EQ(kxtest::RunCommand({"xmllint", "--noout", Data(file)}).ExitCode, 0) << file;
  }
  EXPECT_EQ(ReadTextFile(Data("Options.xml")).find("HistoryROITime"), std::string::npos);
  EXPECT_EQ(ReadTextFile(Data("Options.xml")).find("HashCash"), std::string::npos);
  EXPECT_EQ(clients.ClientIndex(), 2);
  EXPECT_FALSE(clients.UseSystemClient());
  EXPECT_EQ(clients.CustomApp(), "/opt/mail/bin/mail");
  EXPECT_EQ(scheduled, 1);
}

TEST_F(KXPKAppSettingsTest, TimeBankAndHashCashReachTheirFiles) {
  auto settings = Settings();
  settings->SetHistoryROITime(9);
  // The setter changes only the field. SaveHistoryROITime then adds the row and writes the file in
  // one step, whereas SaveHashCashSettings below stops at the rows.
  EXPECT_EQ(store_->cdsOptions.RowCount(), 0u) << "in memory only";
  const std::string textOptions = ReadTextFile(Data("OptionsEx.xml"));
  settings->SaveHistoryROITime();
  EXPECT_NE(ReadTextFile(Data("Options.xml")).find("Option=\"HistoryROITime\" Value=\"9\""), std::string::npos);
  EXPECT_EQ(ReadTextFile(Data("OptionsEx.xml")), textOptions) << "only the integer table is written";

  // The HashCash dialog stores rows without a file; the shutdown writes them.
  settings->SetHashCashValidBits(26);
  settings->SetHashCashUseHashCash(false);
  settings->SaveHashCashSettings();
  EXPECT_EQ(ReadTextFile(Data("Options.xml")).find("HashCashValidBits"), std::string::npos);
  // The settings go before the store whose tables they use. Once both are gone the rows must be in
  // the file, and the new store created below has nothing but that file to load from.
  settings.reset();
  store_.reset();
  const std::string written = ReadTextFile(Data("Options.xml"));
  EXPECT_NE(written.find("Option=\"HashCashValidBits\" Value=\"26\""), std::string::npos);
  EXPECT_NE(written.find("Option=\"HashCashUseHashCash\" Value=\"0\""), std::string::npos);

  store_ = std::make_unique<TdmMail>(dir_.File("data"));
  settings = Settings();
  EXPECT_EQ(settings->HashCashValidBits, 26);
  EXPECT_FALSE(settings->HashCashUseHashCash);
  EXPECT_EQ(settings->HistoryROITime, 9);
}

TEST_F(KXPKAppSettingsTest, NothingIsSavedOnceTheProgramEnds) {
  auto settings = Settings();
  const std::string before = ReadTextFile(Data("Options.xml"));
  kx::SetProgramEnding(true);
  // 44 differs from the default of 3, so a write that slipped through would show up in the file
  // comparison.
  settings->SetHistoryROITime(44);
  settings->SaveHistoryROITime();
  EXPECT_EQ(ReadTextFile(Data("Options.xml")), before);
}

TEST_F(KXPKAppSettingsTest, ShowOptionsCancelChangesNothing) {
  ScriptedOptions dialog;
  dialog.confirm = false;
  TKXOptionsPrompt::SetInstance(&dialog);
  auto settings = Settings();
  const std::string before = ReadTextFile(Data("Options.xml"));
  EXPECT_FALSE(settings->ShowOptions());
  EXPECT_EQ(dialog.calls, 1);
  EXPECT_FALSE(settings->AutoProcess);
  EXPECT_EQ(ReadTextFile(Data("Options.xml")), before);
  // The autostart entry is decided by the same OK as the other values, so cancelling must not
  // create its file.
  EXPECT_FALSE(kx::FileExists(TKXLibRegEdit::AutostartFile(TKXPKAppSettings::kRunValueName)));
}

TEST_F(KXPKAppSettingsTest, ShowOptionsTakesTheDialogValuesAndSaves) {
  ScriptedOptions dialog;
  dialog.edit = [](TKXPKOptionValues& v) {
    v.AutoProcess = true;
    v.MailCheckMailInterval = 15;
    // The spaces around the path are removed before it reaches the field and the file, as the
    // checks below show.
    v.GeneralCustomApp = "  /opt/mailer  ";
    v.HashCashValidBits = 50;   // not an options-dialog value
    v.HistoryROITime = 77;      // nor this one
  };
  TKXOptionsPrompt::SetInstance(&dialog);
  auto settings = Settings();
  ASSERT_TRUE(settings->ShowOptions());
  EXPECT_EQ(dialog.seenIndex, -1) << "no program chosen and no default mail program";
  EXPECT_TRUE(settings->AutoProcess);
  EXPECT_EQ(settings->MailCheckMailInterval, 15);
  EXPECT_EQ(settings->GeneralCustomApp, "/opt/mailer");
  // The two foreign edits are dropped, not clamped: 50 would be a valid number of bits, yet the
  // default of 20 stays, and the Time Bank value stays 3 instead of 77.
  EXPECT_EQ(settings->HashCashValidBits, 20);
  EXPECT_EQ(settings->HistoryROITime, 3);
  EXPECT_EQ(settings->GeneralMailClientIndex, -1);
  // Both files hold every row Save stores; the Time Bank and HashCash rows are still absent.
  EXPECT_EQ(store_->cdsOptions.RowCount(), 31u);
  EXPECT_NE(ReadTextFile(Data("Options.xml")).find("Option=\"MailCheckMailInterval\" Value=\"15\""),
            std::string::npos);
  EXPECT_NE(ReadTextFile(Data("OptionsEx.xml")).find("Value=\"/opt/mailer\""), std::string::npos);
  EXPECT_EQ(ReadTextFile(Data("Options.xml")).find("HashCash"), std::string::npos);
}

TEST_F(KXPKAppSettingsTest, MailProgramListOpensOnTheDefaultWhenNoneIsChosen) {
  ScriptedOptions dialog;
  TKXOptionsPrompt::SetInstance(&dialog);
  TKXMailClients clients;
  auto settings = Settings();
  settings->MailClients = &clients;
  struct Case {
    int stored, defaultIndex, seen;
  } const cases[] = {{-1, 1, 1}, {-1, -1, -1}, {0, 1, 0}, {3, -1, 3}};
  for (const auto& c : cases) {
    settings->GeneralMailClientIndex = static_cast<std::int16_t>(c.stored);
    clients.DefaultIndex = c.defaultIndex;
    ASSERT_TRUE(settings->ShowOptions());
    EXPECT_EQ(dialog.seenIndex, c.seen) << c.stored << "/" << c.defaultIndex;
    EXPECT_EQ(settings->GeneralMailClientIndex, c.seen) << "OK takes the list's selection";
  }
  // Nothing selected on OK stores -1.
  dialog.edit = [](TKXPKOptionValues& v) { v.GeneralMailClientIndex = -1; };
  // A default exists here, yet the -1 from the dialog is kept: the default is filled in before the
  // dialog opens, not after OK.
  clients.DefaultIndex = 1;
  ASSERT_TRUE(settings->ShowOptions());
  EXPECT_EQ(settings->GeneralMailClientIndex, -1);
  EXPECT_EQ(clients.ClientIndex(), -1);
}

// The box is ticked only when the stored command is this program's own path, not merely when a
// value exists. Each ShowOptions call reads the registry value for the box and, on OK, writes or
// removes it, so the second call sees what the first one left.
TEST_F(KXPKAppSettingsTest, StartWithTheSessionFollowsTheBox) {
  ScriptedOptions dialog;
  TKXOptionsPrompt::SetInstance(&dialog);
  auto settings = Settings();
  TKXLibRegEdit reg;
  const std::string exe = paths_->ExeName;

  // A value that names another program shows as unticked; OK ticked overwrites it.
  ASSERT_TRUE(reg.WriteRegString(HKEY_CURRENT_USER, TKXLibRegEdit::kRunKey, "Tolvane Letterbell", "/usr/bin/other"));
  dialog.tickStart = true;
  ASSERT_TRUE(settings->ShowOptions());
  EXPECT_FALSE(dialog.seenStart);
  std::string value;
  ASSERT_TRUE(reg.ReadRegString(HKEY_CURRENT_USER, TKXLibRegEdit::kRunKey, "Tolvane Letterbell", value));
  EXPECT_EQ(value, exe);

  // Now it shows ticked; OK unticked removes it.
  dialog.tickStart = false;
  ASSERT_TRUE(settings->ShowOptions());
  EXPECT_TRUE(dialog.seenStart);
  EXPECT_FALSE(reg.ReadRegString(HKEY_CURRENT_USER, TKXLibRegEdit::kRunKey, "Tolvane Letterbell", value));
}

TEST_F(KXPKAppSettingsTest, RegistryValuesAreReadAtCreation) {
  TKXLibRegEdit reg;
  std::string key(TKXPKAppSettings::kProductKey);
  // Absent values read as 0. The version numbers come from the machine-wide key and ResetHistory
  // from the user's key, so the writes below go to different roots.
  auto fresh = Settings();
  EXPECT_EQ(fresh->ResetHistory, 0);
  EXPECT_EQ(fresh->MajorVersion, 0);
  ASSERT_TRUE(reg.WriteRegInteger(HKEY_LOCAL_MACHINE, key, "MajorVersion", 3));
  ASSERT_TRUE(reg.WriteRegInteger(HKEY_LOCAL_MACHINE, key, "BuiltVersion", 1207));
  ASSERT_TRUE(reg.WriteRegInteger(HKEY_CURRENT_USER, key, "ResetHistory", 12));
  auto settings = Settings();
  EXPECT_EQ(settings->MajorVersion, 3);
  // No MinorVersion was written, so it stays 0 beside its two filled neighbours.
  EXPECT_EQ(settings->MinorVersion, 0);
  EXPECT_EQ(settings->BuiltVersion, 1207);
  EXPECT_EQ(settings->ResetHistory, 12);
}

TEST_F(KXPKAppSettingsTest, PassPhraseIsASettingWithTheBuiltInDefault) {
  // Sealed under the built-in phrase; a fixed text, since about one in 256 freshly sealed
  // ones (random first block) would open as a well-formed stream under the other phrase.
  const std::string sealed = "YX4NN0mf/eiuQNBnJ88M7ZiJuHYqlNsnUHL5ZK5yLYE=";
  // Shows that the fixed text is intact, so that the exception expected further down can only come
  // from the changed phrase.
  ASSERT_EQ(TKXLibLBSecurity::DecryptString(sealed, TKXLibLBSecurity::DefaultPassPhrase()), "pw");
  TextRow("SecurityPassPhrase", "a phrase of this installation's own");
  auto settings = Settings();
  EXPECT_EQ(settings->PassPhrase, "a phrase of this installation's own");
  EXPECT_EQ(TKXLibLBSecurity::PassPhrase(), "a phrase of this installation's own");
  // Without a phrase argument the process-wide one applies, which loading has just replaced. The
  // round trip on the next line shows that sealing and opening both use the new phrase.
  EXPECT_THROW(TKXLibLBSecurity::DecryptString(sealed), EKXCipherError);
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(TKXLibLBSecurity::EncryptString("pw")), "pw");

  // An empty row means the built-in phrase.
  store_->cdsOptionsEx.EmptyDataSet();
  TextRow("SecurityPassPhrase", "");
  // The new object is loaded before the old one is released, and loading puts the built-in phrase
  // back in force, so the sealed text opens again.
  settings = Settings();
  EXPECT_EQ(settings->PassPhrase, TKXLibLBSecurity::DefaultPassPhrase());
  EXPECT_EQ(TKXLibLBSecurity::DecryptString(sealed), "pw");
}

// Each limit is today less a number of days. The defaults give 7 days for the mail log, 30 for the
// history, and for stamps the valid and grace periods together, 28 + 2 = 30, so the last two fall
// on the same date.
TEST_F(KXPKAppSettingsTest, PurgeLimitsCountBackFromToday) {
  const double today = kx::EncodeDate(2024, 3, 31);
  auto settings = Settings();
  EXPECT_EQ(settings->MailLogPurgeLimit(today), kx::EncodeDate(2024, 3, 24));
  EXPECT_EQ(settings->HistoryPurgeLimit(today), kx::EncodeDate(2024, 3, 1));
  EXPECT_EQ(settings->StampPurgeLimit(today), kx::EncodeDate(2024, 3, 1));
  // The time of day does not move the limits.
  EXPECT_EQ(settings->MailLogPurgeLimit(today + 0.75), kx::EncodeDate(2024, 3, 24));

  Row("HistoryLogDuration", 1);
  Row("HistoryHistoryDuration", 365);
  Row("HashCashValidPeriod", 100);
  Row("HashCashGracePeriod", 5000);  // held to 100
  settings = Settings();
  EXPECT_EQ(settings->MailLogPurgeLimit(today), kx::EncodeDate(2024, 3, 30));
  // 365 days before 31 March 2024 is 1 April 2023, not 31 March, because 29 February 2024 lies in
  // between.
  EXPECT_EQ(settings->HistoryPurgeLimit(today), kx::EncodeDate(2023, 4, 1));
  // The clamped grace period is what counts: 100 + 100 = 200 days, where the stored 5000 would
  // have given 5100.
  EXPECT_EQ(settings->StampPurgeLimit(today), today - 200);
}

}  // namespace
