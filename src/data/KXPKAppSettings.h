#pragma once
// The user's options, read once at start from the option tables of the mail store
// (integer options in "Options.xml", text options in "OptionsEx.xml") and read directly
// by every other part of the program. A missing row means the built-in default. Numbers
// read from the files are held to the range the program can work with, so a hand-edited
// file cannot stop a check or flood a server.
//
// Only the main thread changes the values (the options and HashCash dialogs, the Time
// Bank tab), and only while no check runs; the workers read them without a lock.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/KXLibRegEdit.h"

class TKXDataSet;
class TKXMailClients;

// The option values. The settings object is one of these; the options dialog works on a
// copy.
struct TKXPKOptionValues {
  bool BLEmailAutoBounce = false;
  bool BLEmailAutoDelete = false;
  bool BLDomainAutoBounce = false;
  bool BLDomainAutoDelete = false;
  bool SpamAutoBounce = false;
  bool SpamAutoDelete = false;
  bool AutoProcess = false;
  bool ProcessSpam = false;
  bool ProcessTrustedRBL = false;
  bool ProcessBLEmail = false;
  bool ProcessBLDomain = false;
  bool ProcessBLFilter = false;
  bool ProcessTrustedFilter = false;
  bool HistoryEnableLog = false;
  std::int16_t HistoryLogDuration = 0;      // days
  std::int16_t HistoryHistoryDuration = 0;  // days
  std::int16_t HistoryROITime = 0;          // seconds per junk message
  bool GeneralPlaySoundForSpam = false;
  bool GeneralPlaySoundForFriend = false;
  bool GeneralPlaySoundForError = false;
  bool GeneralShowIconForSpam = false;
  bool GeneralShowIconForFriend = false;
  bool GeneralShowIconForError = false;
  bool GeneralMinimizeToTray = false;
  bool GeneralStartMinimized = false;
  bool GeneralCloseMinimized = false;
  bool GeneralLaunchMailClient = false;
  std::int16_t GeneralMailClientIndex = 0;  // -1: none chosen yet
  bool GeneralUseSystemMailClients = false;
  bool MailCheckMailAtStartUp = false;
  bool MailScheduledMailCheck = false;
  std::int16_t MailCheckMailInterval = 0;  // minutes
  std::string GeneralCustomApp;
  bool HashCashUseHashCash = false;
  std::int16_t HashCashValidBits = 0;
  std::int16_t HashCashGracePeriod = 0;  // days
  std::int16_t HashCashValidPeriod = 0;  // days
  bool HashCashInvalidAutoBounce = false;
  bool HashCashInvalidAutoDelete = false;
};

enum class TKXPKOptionKind { Flag, Number, Text };

// One row of the option table: where it is stored, its default and, for a number, the
// range a loaded value is held to.
struct TKXPKOptionDef {
  const char* Name;
  TKXPKOptionKind Kind;
  int Default;  // flags and numbers; text options start empty
  int Min;
  int Max;
  bool SavedWithOptions;  // stored by Save (the options dialog's options)
  bool HashCash;          // one of the six HashCash options
  bool TKXPKOptionValues::*Flag;
  std::int16_t TKXPKOptionValues::*Number;
  std::string TKXPKOptionValues::*Text;
};

// The options dialog that ShowOptions runs. The windows install the real one; tests
// install a double.
class TKXOptionsPrompt {
 public:
  virtual ~TKXOptionsPrompt() = default;
  // Shows the dialog on `values` (GeneralMailClientIndex holds the mail-program list's
  // selection, -1 for none) and `startWithSession`. On OK it has written the user's
  // choices into both and answers true; Cancel answers false and may leave them changed.
  virtual bool Execute(TKXPKOptionValues& values, bool& startWithSession, const TKXMailClients* mailClients) = 0;

  static TKXOptionsPrompt* Instance();
  static void SetInstance(TKXOptionsPrompt* prompt);
};

class TKXPKAppSettings : public TKXLibRegEdit, public TKXPKOptionValues {
 public:
  // The product's registry key and the log-on start value's name.
  static constexpr std::string_view kProductKey = "\\Software\\Tolvane\\Tolvane Kalmora\\Postkeeper\\";
  static constexpr std::string_view kRunValueName = "Tolvane Letterbell";
  // The text option holding the pass phrase stored passwords are sealed under; the
  // built-in phrase when the row is missing or empty.
  static constexpr std::string_view kPassPhraseOption = "SecurityPassPhrase";

  // Reads the installed version and "ResetHistory" from the registry; every option starts
  // at zero or empty until Load. The tables are the store's integer and text option tables
  // and carry their file names.
  TKXPKAppSettings(TKXDataSet& options, TKXDataSet& optionsEx);

  // The installed version (0 when missing) and the data-upgrade level reached.
  std::int32_t MajorVersion = 0;
  std::int32_t MinorVersion = 0;
  std::int32_t ReleaseVersion = 0;
  std::int32_t BuiltVersion = 0;
  std::int32_t ResetHistory = 0;

  // The pass phrase in force for stored passwords (also handed to the cipher by Load).
  std::string PassPhrase;

  // What Save hands the mail-program choice to, and the controller's schedule operation
  // (timer interval and on/off from the options). Either may be left unset.
  TKXMailClients* MailClients = nullptr;
  std::function<void()> OnApplySchedule;

  // Reads every option with its default, in the order of OptionTable(), HashCash last.
  void Load();
  // Stores the options dialog's options, writes both option files (UTF-8 form), hands
  // the mail-program choice on and re-arms the schedule. Write errors reach the caller.
  void Save();
  // Runs the options dialog; on OK takes the values, updates the log-on start entry and
  // saves. False when the dialog was cancelled (or there is none).
  bool ShowOptions();

  void SetHistoryROITime(std::int16_t seconds) { HistoryROITime = seconds; }
  // Stores "HistoryROITime" and writes the integer option file.
  void SaveHistoryROITime();

  void LoadHashCashSettings();
  void SetHashCashUseHashCash(bool value) { HashCashUseHashCash = value; }
  void SetHashCashValidBits(std::int16_t value) { HashCashValidBits = value; }
  void SetHashCashGracePeriod(std::int16_t value) { HashCashGracePeriod = value; }
  void SetHashCashValidPeriod(std::int16_t value) { HashCashValidPeriod = value; }
  void SetHashCashInvalidAutoBounce(bool value) { HashCashInvalidAutoBounce = value; }
  void SetHashCashInvalidAutoDelete(bool value) { HashCashInvalidAutoDelete = value; }
  // Stores the six HashCash rows (no file is written).
  void SaveHashCashSettings();

  // One row, found by name without regard to case.
  bool LoadFlagOption(std::string_view name, bool defaultValue) const;
  std::int16_t LoadNumberOption(std::string_view name, std::int16_t defaultValue) const;
  void LoadTextOption(std::string_view name, std::string& value) const;
  // One row, added when missing, its name rewritten as given.
  void StoreFlagOption(std::string_view name, bool value);
  void StoreNumberOption(std::string_view name, std::int16_t value);
  void StoreTextOption(std::string_view name, std::string_view value);

  // Limit dates of the start-up purges, counted back from `today` (a day count): mail-log
  // rows, history rows and HashCash stamps older than these go.
  double MailLogPurgeLimit(double today) const;
  double HistoryPurgeLimit(double today) const;
  double StampPurgeLimit(double today) const;

  // Whether the log-on start entry exists and names `exeName`.
  bool StartsWithSession(const std::string& exeName);

  // The option table, in load order.
  static const std::vector<TKXPKOptionDef>& OptionTable();
  static const TKXPKOptionDef* FindOption(std::string_view name);

 private:
  void LoadOption(const TKXPKOptionDef& def);
  void StoreOption(const TKXPKOptionDef& def);

  TKXDataSet& options_;
  TKXDataSet& optionsEx_;
};

// The settings of this process, created and freed by the controller.
extern TKXPKAppSettings* AppSettings;
