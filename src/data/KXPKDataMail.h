#pragma once
// The mail store: the account table, the two option tables, the history, the per-account
// summary and the mail log, each kept in an XML data-packet file in the data folder, and
// three tables that live in memory only (the mail list behind the main grid, the
// statistics of the running check, the date summary behind the history charts), with the
// run counters of a check and of processing.
//
// One store per process, created by the controller on the main thread; every table is
// used on the main thread only.
//
// Start: the tables load in a fixed order. A missing file is created empty at once; an
// account file from before the TLS flags is upgraded; a file that exists but cannot be
// read shows a warning naming it and raises EKXProgramEnd (data/KXPKDataFile.h), after
// which nothing writes a data file. End: CloseTables writes the file-backed tables.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KXDataSet.h"

class QObject;
class TKXMessageHeader;
class TKXMessageSpam;
class TKXTrayIcon;

// What the mail store asks of the controller. The controller installs itself (Control);
// without one the store's lists and displays still work and nothing is started.
class TKXStoreControl {
 public:
  virtual ~TKXStoreControl() = default;
  virtual void SetRBLPhase(bool on) = 0;
  // The check's end test, after every change of the verified count.
  virtual void TestCheckDone() = 0;
  // Begin the bounce or delete pass of the account just loaded.
  virtual void StartBouncePhase() = 0;
  virtual void StartDeletePhase() = 0;
  virtual bool AutoProcessMode() const = 0;
  virtual void SetAutoProcessMode(bool on) = 0;
  // Whether a header with this mail identifier was received by the running check (a
  // verdict for an older one answers no header of this check).
  virtual bool InRunningCheck(std::int32_t mailID) const = 0;
  // The tray icons' menu items and clicks.
  virtual void StopAll() = 0;
  virtual void SkipCurrentAccount() = 0;
  virtual void ProcessMail() = 0;
  virtual void ShowMainWindow() = 0;
  virtual void ShowSpamMail() = 0;
  virtual void ShowFriendMail() = 0;
  virtual void ShowErrors() = 0;
  // The processing run came to its end (every account bounced and deleted).
  virtual void ProcessingEnded() = 0;
  // Starts the user's mail program (the end of processing).
  virtual void LaunchMailClient() = 0;
};

// A row style of the mail grid, kept as data for the main window's row-style handlers.
// Colours are 0x00BBGGRR values; -1 leaves the grid's own.
struct TKXGridStyle {
  std::string FontName = "MS Sans Serif";
  int FontHeight = -11;  // negative: the character height in pixels
  bool Bold = false;
  bool Italic = false;
  std::int32_t TextColor = -1;
  std::int32_t Background = -1;
};

// The log-on prompt that LoadCurrentAccount opens for an account without a password.
// The windows install the real dialog; tests install a double.
class TKXLogonPrompt {
 public:
  virtual ~TKXLogonPrompt() = default;
  // Shows the prompt for the account table's current row. On OK it has written what was
  // entered into that row ("POP3UserName", "POP3Pwd" or "POP3TempPwd", "POP3RememberPwd";
  // the "SMTP..." fields for the outgoing server), posted it, and answers true. Cancel
  // writes nothing and answers false.
  virtual bool SetLogonInfo(const std::string& accountName, const std::string& serverName,
                            const std::string& userName, bool rememberPassword, bool incoming) = 0;

  // The prompt in use; none means every prompt counts as cancelled.
  static TKXLogonPrompt* Instance();
  static void SetInstance(TKXLogonPrompt* prompt);
};

class TdmMail {
 public:
  // Files of the data folder, in their load order.
  static constexpr std::string_view kAccountFile = "MailAccounts.xml";
  static constexpr std::string_view kOptionsFile = "Options.xml";
  static constexpr std::string_view kOptionsExFile = "OptionsEx.xml";
  static constexpr std::string_view kHistoryFile = "History.xml";
  static constexpr std::string_view kSummaryFile = "Summary.xml";
  static constexpr std::string_view kMailLogFile = "MailLog.xml";

  // Width of an enciphered password field: a password of up to 79 bytes.
  static constexpr int kPasswordWidth = 128;

  // Loads every table from `dataFolder` (ending with "/" or not), or from the data folder
  // of the application paths (AppPath) when it is empty. `onError` becomes OnError before
  // anything loads. Raises EKXProgramEnd after the warning when a data file exists but
  // cannot be read.
  explicit TdmMail(const std::string& dataFolder = {}, std::function<void(const std::string&)> onError = {});
  // Writes the file-backed tables (CloseTables); write failures go to OnError.
  ~TdmMail();
  TdmMail(const TdmMail&) = delete;
  TdmMail& operator=(const TdmMail&) = delete;

  // ---- Tables ---------------------------------------------------------------------------
  TKXDataSet cdsAccount{"cdsAccount"};
  TKXDataSet cdsOptions{"cdsOptions"};
  TKXDataSet cdsOptionsEx{"cdsOptionsEx"};
  TKXDataSet cdsHistory{"cdsHistory"};
  TKXDataSet cdsSummary{"cdsSummary"};
  TKXDataSet cdsMailLog{"cdsMailLog"};
  TKXDataSet cdsMail{"cdsMail"};
  TKXDataSet cdsStat{"cdsStat"};
  TKXDataSet cdsDateSummary{"cdsDateSummary"};

  // ---- Bound fields -----------------------------------------------------------------------
  // Each table's fields, looked up once when the table is defined and again whenever it is
  // defined anew (a file created afresh, the account upgrade; both only while the store is
  // being built), so every pointer here belongs to its table's current definition. Read
  // them from here rather than keeping a copy across such a change.
  struct TKXAccountFields {
    TKXField *Account = nullptr, *Email = nullptr, *POP3 = nullptr, *SMTP = nullptr, *POP3UserName = nullptr,
             *POP3Pwd = nullptr, *POP3RememberPwd = nullptr, *POP3TempPwd = nullptr, *POP3Port = nullptr,
             *IncomingProtocol = nullptr, *SMTPUserName = nullptr, *SMTPPwd = nullptr, *SMTPRememberPwd = nullptr,
             *SMTPTempPwd = nullptr, *SMTPAuthRequired = nullptr, *SMTPUseNewSMTPLogonInfo = nullptr,
             *SMTPPort = nullptr, *ManageMail = nullptr, *IMAPPollAllFolders = nullptr, *IMAPRootFolder = nullptr,
             *AutoProcess = nullptr, *icBounceRun = nullptr, *icDeleteRun = nullptr, *POPSSL = nullptr,
             *SMTPSSL = nullptr;
  };
  struct TKXHistoryFields {
    TKXField *HistoryID = nullptr, *Date = nullptr, *Account = nullptr, *Spam = nullptr, *Blacklisted = nullptr,
             *Friend = nullptr, *Normal = nullptr, *icHistoryDate = nullptr;
  };
  struct TKXSummaryFields {
    TKXField *Account = nullptr, *Spam = nullptr, *Blacklisted = nullptr, *Friend = nullptr, *Normal = nullptr;
  };
  struct TKXMailLogFields {
    TKXField *MailID = nullptr, *Account = nullptr, *Subject = nullptr, *From = nullptr, *To = nullptr,
             *Size = nullptr, *HasAttachment = nullptr, *Priority = nullptr, *Received = nullptr, *Reason = nullptr,
             *MailState = nullptr, *LogDate = nullptr, *MsgPriority = nullptr, *icLogDate = nullptr;
  };
  struct TKXMailListFields {
    TKXField *MailID = nullptr, *Account = nullptr, *MsgNum = nullptr, *From = nullptr, *FromName = nullptr,
             *FromAddress = nullptr, *To = nullptr, *Sender = nullptr, *Subject = nullptr, *Received = nullptr,
             *ActualReceived = nullptr, *Size = nullptr, *HasAttachment = nullptr, *Status = nullptr,
             *Reason = nullptr, *VeficationSource = nullptr, *FromMyAccount = nullptr, *MsgPriority = nullptr,
             *Priority = nullptr, *Friend = nullptr, *Blacklist = nullptr, *Spam = nullptr, *Verified = nullptr,
             *TrustedSource = nullptr, *Delete = nullptr, *Bounce = nullptr, *AlreadyBounced = nullptr,
             *IMAPMailFolder = nullptr, *AccountFolder = nullptr, *MailState = nullptr, *ForegroundColor = nullptr,
             *BackgroundColor = nullptr, *FontStyle = nullptr;
  };
  struct TKXStatFields {
    TKXField *Account = nullptr, *Mail = nullptr, *Friend = nullptr, *Blacklisted = nullptr, *Spam = nullptr,
             *Normal = nullptr, *MailPercent = nullptr, *FriendPercent = nullptr, *BlacklistedPercent = nullptr,
             *SpamPercent = nullptr, *NormalPercent = nullptr;
  };
  struct TKXDateSummaryFields {
    TKXField *Date = nullptr, *Spam = nullptr, *Blacklisted = nullptr;
  };
  TKXAccountFields fAccount;
  TKXHistoryFields fHistory;
  TKXSummaryFields fSummary;
  TKXMailLogFields fMailLog;
  TKXMailListFields fMail;
  TKXStatFields fStat;
  TKXDateSummaryFields fDateSummary;

  // ---- Run counters and flags (all zero at creation) -----------------------------------
  std::int32_t MarkedForBounce = 0;
  std::int32_t MarkedForDelete = 0;
  std::int32_t BouncedCount = 0;
  std::int32_t DeletedCount = 0;
  std::int32_t AccountTotal = 0;
  std::int32_t AccountNo = 0;
  std::int32_t Received = 0;
  std::int32_t Verified = 0;
  std::int16_t BounceRun = 0;
  std::int16_t DeleteRun = 0;
  bool LoadingForBounceRun = false;
  bool LoadingForDeleteRun = false;
  bool Busy = false;

  // ---- Hooks ----------------------------------------------------------------------------
  // An error line for the log ("%s: %s" form). Unset: the line goes to stderr.
  std::function<void(const std::string& line)> OnError;
  // Hides the friend, spam and error tray icons; CloseTables calls it last.
  std::function<void()> OnHideNoticeIcons;

  // ==== Mail list: headers, verdicts, bounced and removed rows (KXPKDataMailList.cpp) ====
  // The controller, when there is one.
  TKXStoreControl* Control = nullptr;
  // The mail-list row's "Friend", "Blacklist", "Bounce" and "Delete" fields and the rest,
  // for code that writes them (their change rules hang on the first four).
  TKXField* fMailFriend = nullptr;
  TKXField* fMailBlacklist = nullptr;
  TKXField* fMailBounce = nullptr;
  TKXField* fMailDelete = nullptr;
  // True from just before a mail-list row is posted or cancelled until just after.
  bool MailRowPosting = false;

  // The controller window's handlers. Each frees its object, also when it fails.
  void AddMessage(std::unique_ptr<TKXMessageHeader> header);
  void ApplyRBLResult(std::unique_ptr<TKXMessageSpam> verdict);
  void MessageBounced(std::int32_t mailID);
  // `deleted` 1: the server committed the message's deletion; 0: the buffered header was
  // dropped before its account is checked again.
  void MessageRemoved(std::int32_t mailID, int deleted);
  // Empties the list, zeroes the mark and processing counters, lowers the notice icons.
  void ClearMail();

  // A header text as the list shows it: encoded words in UTF-8 or UTF-7 are decoded,
  // any other text is kept as it is.
  static std::string DecodeHeaderText(const std::string& text);
  // The display texts of a mail state, of its reason and of a priority ("" when none).
  static std::string MailStatusText(int mailState);
  static std::string MailReasonText(int mailState, const std::string& verificationSource);
  static std::string PriorityText(int priority);
  // Table handlers, bound to cdsMail and cdsStat by the constructor.
  void cdsMailCalcFields(TKXDataSet& table);
  // BeforePost and BeforeCancel set MailRowPosting, AfterPost and AfterCancel clear it.
  void cdsMailRowPostingBegins(TKXDataSet& table);
  void cdsMailRowPostingEnds(TKXDataSet& table);
  void cdsStatCalcFields(TKXDataSet& table);

  // Row styles of the main grid.
  TKXGridStyle cxstySpam, cxstyBlacklist, cxstyFriend, cxstyCustom, cxstyCustomItalic, cxstyCustomBold,
      cxstyCustomBoldItalic, cxstyFilteredFriend, cxstyFilteredBlacklisted, cxstyContentOdd;

  // ==== Processing runs (KXPKDataMailProcess.cpp) ====
  // Loads the next account due in the bounce (delete) run and starts its pass; with none
  // left, goes on to the delete run (ends the processing).
  void NextBounceAccount();
  void NextDeleteAccount();
  // Starts a processing run: the run numbers move past every account's marks.
  void BeginProcessingRun();
  // Whether the current mail-list row takes part in the bounce (delete) run of the mode.
  bool InBounceRun(const TKXRowView& row, bool automatic) const;
  bool InDeleteRun(const TKXRowView& row, bool automatic) const;

  // ==== Tray icons, sounds, counters and status texts (KXPKDataMailDisplay.cpp) ====
  // Display states and the sounds played since each notice icon was last lowered.
  bool CheckingShown = false;
  bool ProcessingShown = false;
  bool SpamIconRaised = false;
  bool FriendIconRaised = false;
  bool ErrorIconRaised = false;
  bool SpamSoundPlayed = false;
  bool FriendSoundPlayed = false;
  bool ErrorSoundPlayed = false;

  void SetCheckingState(bool on);
  void SetProcessingState(bool on);
  void SetBusy(bool on);
  void SetSpamIcon(bool on);
  void SetFriendIcon(bool on);
  void SetErrorIcon(bool on);
  void SetAccountTotal(std::int32_t value);
  void SetAccountNo(std::int32_t value);
  void SetReceived(std::int32_t value);
  void SetVerified(std::int32_t value);
  void SetBouncedCount(std::int32_t value);
  void SetDeletedCount(std::int32_t value);

  // The four icons (made at first use): activity, spam, friend and error.
  TKXTrayIcon& jvtyicoPK();
  TKXTrayIcon& jvtyicoPKSpam();
  TKXTrayIcon& jvtyicoPKFriend();
  TKXTrayIcon& jvtyicoPKErr();
  // Their click and menu handlers.
  void jvtyicoPKClick();
  void jvtyicoPKSpamClick();
  void jvtyicoPKFriendClick();
  void jvtyicoPKErrClick();
  void miStopClick();
  void miSkipCurrentAccountClick();
  void miProcessMailClick();
  void miGotItClick();
  void mnuFriendGotItClick();

  // The hint texts.
  std::string CheckingHint() const;
  std::string ProcessingHint(const std::string& statusWord) const;
  // The clock of "Last checked" and "Last processed" (local time, day count); tests set it.
  std::function<double()> Now;

  // ---- Operations -------------------------------------------------------------------------
  const std::string& DataFolder() const { return dataFolder_; }
  std::string DataFile(std::string_view fileName) const { return dataFolder_ + std::string(fileName); }

  // Loads or creates every table, in order (the constructor runs it).
  void DataModuleCreate();
  // Closes the store (CloseTables).
  void DataModuleDestroy();
  // Closes every table in a fixed order, writing the file-backed ones (nothing is written
  // once the program is ending for an unreadable file), then hides the notice icons.
  // Never raises: a table that cannot be written stays open and the failure is reported.
  void CloseTables();

  // Turns an account file without the TLS fields into the current layout, every account
  // kept in order with both TLS flags off. The new table is built apart and written over
  // the file only when complete; false (and an error line) when that failed, with the
  // file left as it was and the account table not loaded.
  bool UpgradeAccountTable();
  // Writes the account file back with its password fields at least kPasswordWidth wide
  // (a wider field is never narrowed); nothing happens when both are wide enough. False
  // (and an error line) when the write failed; the file and the table are then as before.
  bool WidenPasswordFields();

  // Fills the current-account record (CurrentAccount) from the account table's current
  // row, asking the log-on prompt for an incoming password that is neither stored nor
  // given in this session. False only when the prompt was cancelled. A stored password
  // that cannot be deciphered raises EKXCipherError.
  bool LoadCurrentAccount();

  // A warning box with the application title as caption and one OK button.
  static void ShowWarning(const std::string& text);

  // The designed fields, indexes and aggregates of each file-backed table, and the older
  // account layout (fields 1 to 23, without the TLS flags) that only the upgrade reads.
  static void DefineAccountTable(TKXDataSet& table);
  static void DefineOldAccountTable(TKXDataSet& table);
  static void DefineOptionsTable(TKXDataSet& table);
  static void DefineOptionsExTable(TKXDataSet& table);
  static void DefineHistoryTable(TKXDataSet& table);
  static void DefineSummaryTable(TKXDataSet& table);
  static void DefineMailLogTable(TKXDataSet& table);

  // ---- Marks and guards of the mail list (KXPKDataMailMarks.cpp) ------------------------
  // Each acts on the current row (starting an edit when none is open), writes its field
  // with that field's change rule detached, and only when the mark really changes; the
  // counters MarkedForBounce / MarkedForDelete follow. The caller posts.
  void SetBounceMark();
  void SetDeleteMark();
  void ClearBounceMark();
  void ClearDeleteMark();
  // Tests on the current row: not from the user's own account and with a sender; for a
  // bounce also an address with an at-sign that is neither its first nor its last
  // character, and not one that begins with "*@".
  bool CanBlacklistRow() const;
  bool CanBounceRow() const;

  // ---- User corrections (KXPKDataMailCorrections.cpp) -----------------------------------
  // The change rules of the mail list's "Friend", "Blacklist", "Bounce" and "Delete"
  // fields, bound by the constructor. They run while the row is being edited (a grid
  // check box) and post it; a rule that refuses a mark puts it back and says why.
  void cdsMailFriendChange(TKXField& field);
  void cdsMailBlacklistChange(TKXField& field);
  void cdsMailBounceChange(TKXField& field);
  void cdsMailDeleteChange(TKXField& field);
  // Hands the current row's MailID, MailState, Bounce, Delete and Verified to the header
  // buffer through the correction queue (TKXSync::Instance()), in the order made; never
  // waits for the buffer.
  void SyncRowToBuffer();
  // A domain's new list state (0 removed, 1 neutralized, 2 friend, 3 blacklisted) spread
  // over the mail list's rows of that domain, and over the mail log's. The caller has just
  // changed the domain list: its file is written too (ListChanged).
  void UpdateMailDomainState(std::string_view domain, int state);
  void UpdateMailLogDomainState(std::string_view domain, int state);
  // An address's new e-mail list state (0 removed, 1 friend, 2 blacklisted) spread over
  // the mail-log rows with that sender text.
  void UpdateMailLogEmailState(std::string_view from, int state);

  // ---- History, summary, mail log and Time Bank (KXPKDataMailHistory.cpp) ---------------
  // Counts one junk message deleted on the server (mail state 2, 4, 6: blacklisted; 7:
  // spam) in the history row of `day` and the account, the date summary and the account's
  // summary row (when there is one), then refreshes the Time Bank.
  void UpdateHistory(std::string_view account, int mailState, double day);
  // Adds to the date summary's row of `day`, appending it when missing.
  void UpdateDateSummary(int spam, int blacklisted, double day);
  // Fills the date summary from the history, one row per date in date order.
  void RebuildDateSummary();
  // Writes the mail log, the history and the summary to their files (UTF-8 form, each
  // replaced in one step) when any of them changed since it was last written, so that what
  // a processing run recorded outlives a crash of the program. The controller calls it at
  // the end of every processing run and for deletions reported outside a run. A file that
  // cannot be written becomes an error line and stays due; false then. Nothing is written
  // once the program is ending over an unreadable data file.
  bool SaveRecord();
  // Whether the mail log, the history or the summary holds changes not yet written.
  bool RecordChanged() const { return recordChanged_; }
  // A correction from the grid changed the e-mail list or the domain list (a TdmAntiSpam
  // list file). The file is written at the next turn of the event loop (at once when there
  // is none), once for however many changes came meanwhile; a failure becomes an error line.
  enum TKXListFile : unsigned { lfEmailList = 1, lfDomainList = 2 };
  void ListChanged(TKXListFile list);
  // Writes the list files that changes are waiting for now.
  void SaveChangedLists();
  // Start-up purges: rows logged / dated before the day of `limit` go.
  void PurgeMailLog(double limit);
  void PurgeHistory(double limit);
  // Summary rows of accounts (names compared without regard to case).
  void AddSummaryAccount(std::string_view account);
  void RenameSummaryAccount(std::string_view oldName, std::string_view newName);
  void DeleteSummaryAccount(std::string_view account);
  // Junk processed so far: "Spam" plus "Blacklisted" over every summary row.
  std::int64_t GetJunkTotal() const;
  // "<%d> seconds", "<%d> minutes <%d> seconds", "<%d> hours ...", "<%d> days ...".
  static std::string SecondsToText(std::int64_t seconds);
  // The percentages of a statistics row: "Friend", "Blacklisted" and "Spam" are the
  // counts' shares of "Mail" rounded to whole numbers (halves to the even neighbour),
  // "Normal" takes the rest, so the four always add up to 100 and none is negative; all
  // are 0 without mail. Whole-number arithmetic throughout.
  struct TKXStatPercentages {
    int Mail = 0, Friend = 0, Blacklisted = 0, Spam = 0, Normal = 0;
  };
  static TKXStatPercentages StatPercentages(std::int64_t mail, std::int64_t friends, std::int64_t blacklisted,
                                            std::int64_t spam);
  // The calculated fields of the history ("icHistoryDate") and the mail log ("MsgPriority",
  // "icLogDate").
  void cdsHistoryCalcFields(TKXDataSet& table);
  void cdsMailLogCalcFields(TKXDataSet& table);

 private:
  // Binds the change rules and the calculated-field handlers of this file's tables
  // (before anything loads).
  void BindCorrectionRules();
  void BindHistoryHandlers();
  // One more verified row, never more than Received.
  void RaiseVerified();
  // "Verified" set on the current row (being edited); counted when it was false and the
  // running check received the row.
  void MarkRowVerified();
  // Posts the row being corrected and edits every other row of the same sender that
  // `select` takes (KXPKDataMailCorrections.cpp).
  void Propagate(const std::string& address, const TKXRowPredicate& select, const std::function<void()>& edit,
                 bool toBuffer);
  void DefineMemoryTables();
  // Looks up the fields of one of the store's tables into its f... record (nothing for a
  // table that is not the store's).
  void BindFields(TKXDataSet& table);
  using Definer = void (*)(TKXDataSet&);
  void LoadTable(TKXDataSet& table, std::string_view fileName, Definer define);
  void ReportError(const std::string& line) const;
  void BindMailList();
  void SetNoticeIcon(int which, bool on);
  bool FindNextRunAccount(bool bounce);

  std::string dataFolder_;
  // Set by any change of the mail log, the history or the summary (RecordWatch), cleared
  // when SaveRecord has written them.
  bool recordChanged_ = false;
  struct RecordWatch;
  struct RecordWatchDeleter {
    void operator()(RecordWatch* watch) const;
  };
  std::unique_ptr<RecordWatch, RecordWatchDeleter> recordWatch_;
  // List files waiting for their write (TKXListFile bits), and whether the write is queued
  // on the event loop (through the context object, which takes a queued write along when
  // the store goes).
  unsigned pendingLists_ = 0;
  bool listSaveQueued_ = false;
  std::unique_ptr<QObject> listSaveContext_;
  struct Display;
  struct DisplayDeleter {
    void operator()(Display* display) const;
  };
  std::unique_ptr<Display, DisplayDeleter> display_;
};

// The store of this process, created and freed by the controller.
extern TdmMail* dmMail;
