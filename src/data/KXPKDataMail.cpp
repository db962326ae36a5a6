/*
 * Keeps the mail program's tables: lays out their fields, loads them from the data folder, creates
 * or upgrades files where needed, and writes them back. The constructor defines each table, binds
 * the typed field pointers and only then loads, because binding looks the fields up by name.
 * Afterwards an observer marks changes to the log, history and summary for SaveRecord, while
 * changes to the anti-spam lists are collected and written from the event loop. Loading an account
 * copies the row under the cursor into the shared CurrentAccount record.
 */
#include "data/KXPKDataMail.h"

#include <QCoreApplication>
#include <QObject>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <utility>

#include "data/KXAppPath.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataFile.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/KXException.h"
#include "platform/KXFileUtil.h"

TdmMail* dmMail = nullptr;

namespace {

// Not owned: SetInstance just stores the pointer, so whoever registers a prompt keeps it alive or
// clears it again. While it is null, LoadCurrentAccount passes over an account that has no
// password.
TKXLogonPrompt* gLogonPrompt = nullptr;

using FT = TKXFieldType;
constexpr TKXFieldKind kInternal = TKXFieldKind::Internal;
constexpr TKXFieldKind kCalculated = TKXFieldKind::Calculated;

// Adds a slash only where one is missing: "data" becomes "data/", and "data/" stays as it is.
std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

void Label(TKXField& field, const char* label) { field.SetDisplayLabel(label); }

// Points each slot at the table's field of that name.
void Bind(const TKXDataSet& table, std::initializer_list<std::pair<TKXField**, const char*>> fields) {
  // The slots point at the field objects of the table's present definition, so binding has to be
  // repeated whenever the fields are cleared and defined anew, as LoadTable and
  // UpgradeAccountTable do.
  for (const auto& [slot, name] : fields) *slot = &table.FieldByName(name);
}

// Fields 1 to 23 of an account row; the current layout adds the two TLS flags.
void DefineAccountFields(TKXDataSet& t, bool withTls) {
  // The order matters: UpgradeAccountTable copies old field f to new field f by position. The TLS
  // flags therefore stay last, and a field added to just one of the two layouts must not shift the
  // others.
  t.AddField("Account", FT::String, 100);
  t.AddField("Email", FT::String, 256);
  t.AddField("POP3", FT::String, 100);
  t.AddField("SMTP", FT::String, 100);
  t.AddField("POP3UserName", FT::String, 100);
  // Holds the enciphered password, which LoadCurrentAccount deciphers. Tables with a narrower
  // field are brought to this width by WidenPasswordFields.
  t.AddField("POP3Pwd", FT::String, TdmMail::kPasswordWidth);
  t.AddField("POP3RememberPwd", FT::Boolean);
  // Read as it stands, without deciphering, when the stored password gives nothing.
  t.AddField("POP3TempPwd", FT::String, 100, kInternal);
  t.AddField("POP3Port", FT::Integer);
  t.AddField("IncomingProtocol", FT::SmallInt);
  t.AddField("SMTPUserName", FT::String, 100);
  t.AddField("SMTPPwd", FT::String, TdmMail::kPasswordWidth);
  t.AddField("SMTPRememberPwd", FT::Boolean);
  t.AddField("SMTPTempPwd", FT::String, 100, kInternal);
  t.AddField("SMTPAuthRequired", FT::Boolean);
  t.AddField("SMTPUseNewSMTPLogonInfo", FT::Boolean);
  t.AddField("SMTPPort", FT::Integer);
  Label(t.AddField("ManageMail", FT::Boolean), "Manage Mail?");
  t.AddField("IMAPPollAllFolders", FT::Boolean);
  t.AddField("IMAPRootFolder", FT::String, 50);
  t.AddField("AutoProcess", FT::Boolean);
  t.AddField("icBounceRun", FT::SmallInt, 0, kInternal);
  t.AddField("icDeleteRun", FT::SmallInt, 0, kInternal);
  if (withTls) {
    t.AddField("POPSSL", FT::Boolean);
    t.AddField("SMTPSSL", FT::Boolean);
  }
  // Names that differ only in case count as the same account, so "Home" and "HOME" cannot both be
  // present.
  t.AddIndex("cdsAccountAccountX", {"Account"}, kxixUnique | kxixCaseInsensitive);
  t.SetIndexName("cdsAccountAccountX");
}

// Copies one stored value into the row being built, as it stands (no width cut).
void CopyCell(TKXRowSetBuilder& builder, size_t target, const TKXRowView& row, const TKXField& source) {
  // A null cell is skipped, so it is not turned into an empty text, a zero or a false in the new
  // row.
  if (row.IsNull(source)) return;
  switch (source.DataType()) {
    case FT::String:
    case FT::Memo: builder.SetText(target, row.AsStringView(source)); break;
    case FT::SmallInt:
    case FT::Integer:
    case FT::AutoInc: builder.SetInteger(target, row.AsInteger(source)); break;
    case FT::Boolean: builder.SetBoolean(target, row.AsBoolean(source)); break;
    case FT::Date:
    case FT::DateTime: builder.SetDateTime(target, row.AsDateTime(source)); break;
    case FT::Currency: builder.SetCurrency(target, row.AsCurrency(source)); break;
    // Nothing is copied for a nested table; the account layouts have no such field.
    case FT::Nested: break;
  }
}

// Anything at the path counts, a dangling link or what cannot be looked at included: only
// a plainly missing file is created anew (a link to a drive that is not there must not be
// replaced by an empty file).
bool SomethingAt(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself and not at its target, which is why a dangling link still counts as
  // present.
  const auto status = std::filesystem::symlink_status(path, ec);
  // A missing file can show up as an error or as a file type, so both are tested. Any other error,
  // such as a folder that may not be searched, answers true and keeps the caller from creating a
  // file there.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return status.type() != std::filesystem::file_type::not_found;
}

// An empty text means that no password is stored and is never handed to the decryption; callers
// test the result for empty to go on to their next source.
std::string Decipher(const std::string& stored) {
  return stored.empty() ? std::string() : TKXLibLBSecurity::DecryptString(stored);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Log-on prompt

TKXLogonPrompt* TKXLogonPrompt::Instance() { return gLogonPrompt; }

void TKXLogonPrompt::SetInstance(TKXLogonPrompt* prompt) { gLogonPrompt = prompt; }

// ---------------------------------------------------------------------------------------------
// Table designs

void TdmMail::DefineAccountTable(TKXDataSet& table) { DefineAccountFields(table, true); }

// Has to go on matching the account files written before the TLS flags, since UpgradeAccountTable
// reads them through it. Changes to the shared fields reach this layout too.
void TdmMail::DefineOldAccountTable(TKXDataSet& table) { DefineAccountFields(table, false); }

// Each option is a row and not a field, so a further option needs no change to the file's layout.
void TdmMail::DefineOptionsTable(TKXDataSet& t) {
  t.AddField("Option", FT::String, 30);
  t.AddField("Value", FT::SmallInt);
}

// The same shape for options whose value is a text of no fixed width.
void TdmMail::DefineOptionsExTable(TKXDataSet& t) {
  t.AddField("Option", FT::String, 30);
  t.AddField("Value", FT::Memo);
}

void TdmMail::DefineHistoryTable(TKXDataSet& t) {
  t.AddField("HistoryID", FT::AutoInc);
  t.AddField("Date", FT::Date);
  t.AddField("Account", FT::String, 100);
  t.AddField("Spam", FT::Integer);
  t.AddField("Blacklisted", FT::Integer);
  t.AddField("Friend", FT::Integer);
  t.AddField("Normal", FT::Integer);
  t.AddField("icHistoryDate", FT::Integer, 0, kCalculated);
  t.AddIndex("cdsHistoryDateX", {"Date"});
  t.SetIndexName("cdsHistoryDateX");
  // These totals are tied to the date index at level 1, unlike those of the summary table, which
  // name no index. Renaming the index means changing it here as well.
  t.AddAggregate("TotalSpam", "Spam", "cdsHistoryDateX", 1);
  t.AddAggregate("TotalBlacklisted", "Blacklisted", "cdsHistoryDateX", 1);
}

void TdmMail::DefineSummaryTable(TKXDataSet& t) {
  t.AddField("Account", FT::String, 100);
  t.AddField("Spam", FT::Integer);
  t.AddField("Blacklisted", FT::Integer);
  t.AddField("Friend", FT::Integer);
  t.AddField("Normal", FT::Integer);
  // Allows one row per account, with upper and lower case treated alike as in the account table.
  t.AddIndex("cdsSummaryAccountX", {"Account"}, kxixUnique | kxixCaseInsensitive);
  t.SetIndexName("cdsSummaryAccountX");
  t.AddAggregate("aggSpam", "Spam");
  t.AddAggregate("aggBlacklisted", "Blacklisted");
}

void TdmMail::DefineMailLogTable(TKXDataSet& t) {
  t.AddField("MailID", FT::AutoInc);
  t.AddField("Account", FT::String, 100);
  t.AddField("Subject", FT::String, 256);
  t.AddField("From", FT::String, 256);
  t.AddField("To", FT::String, 256);
  Label(t.AddField("Size", FT::Currency), "Size (KB)");
  Label(t.AddField("HasAttachment", FT::Boolean), "Attachment?");
  t.AddField("Priority", FT::SmallInt);
  t.AddField("Received", FT::DateTime);
  t.AddField("Reason", FT::String, 30);
  t.AddField("MailState", FT::SmallInt);
  t.AddField("LogDate", FT::Date);
  Label(t.AddField("MsgPriority", FT::String, 7, kCalculated), "Priority");
  t.AddField("icLogDate", FT::Integer, 0, kCalculated);
}

// These three tables have no file: DataModuleCreate creates them empty at each start, so their
// layout can change without an upgrade step.
void TdmMail::DefineMemoryTables() {
  TKXDataSet& m = cdsMail;
  m.AddField("MailID", FT::Integer);
  m.AddField("Account", FT::String, 100);
  m.AddField("MsgNum", FT::Integer);
  m.AddField("From", FT::String, 256);
  m.AddField("FromName", FT::String, 256);
  m.AddField("FromAddress", FT::String, 256);
  m.AddField("To", FT::String, 256);
  m.AddField("Sender", FT::String, 256);
  m.AddField("Subject", FT::String, 256);
  m.AddField("Received", FT::DateTime);
  m.AddField("ActualReceived", FT::DateTime);
  Label(m.AddField("Size", FT::Currency), "Size (KB)");
  Label(m.AddField("HasAttachment", FT::Boolean), "Attachment?");
  m.AddField("Status", FT::String, 18, kCalculated);
  m.AddField("Reason", FT::String, 30, kCalculated);
  // The spelling is part of the name: BindFields looks the field up in exactly this form, so both
  // places have to change together.
  m.AddField("VeficationSource", FT::String, 30, kInternal);
  m.AddField("FromMyAccount", FT::Boolean);
  m.AddField("MsgPriority", FT::SmallInt);
  m.AddField("Priority", FT::String, 7, kCalculated);
  Label(m.AddField("Friend", FT::Boolean), "Friend?");
  Label(m.AddField("Blacklist", FT::Boolean), "Blacklist?");
  Label(m.AddField("Spam", FT::Boolean), "Spam?");
  Label(m.AddField("Verified", FT::Boolean), "Verified?");
  m.AddField("TrustedSource", FT::Boolean);
  Label(m.AddField("Delete", FT::Boolean), "Delete?");
  Label(m.AddField("Bounce", FT::Boolean), "Bounce?");
  m.AddField("AlreadyBounced", FT::Boolean);
  Label(m.AddField("IMAPMailFolder", FT::String, 100), "Folder");
  Label(m.AddField("AccountFolder", FT::String, 150, kCalculated), "Account");
  m.AddField("MailState", FT::SmallInt);
  m.AddField("ForegroundColor", FT::Integer);
  m.AddField("BackgroundColor", FT::Integer);
  m.AddField("FontStyle", FT::SmallInt);
  m.AddIndex("cdsMailMailIDX", {"MailID"}, kxixUnique);
  m.SetIndexName("cdsMailMailIDX");

  TKXDataSet& s = cdsStat;
  s.AddField("Account", FT::String, 100);
  s.AddField("Mail", FT::Integer);
  s.AddField("Friend", FT::Integer);
  s.AddField("Blacklisted", FT::Integer);
  s.AddField("Spam", FT::Integer);
  s.AddField("Normal", FT::Integer, 0, kCalculated);
  // The percentages carry the captions of the counts they belong to; code still tells them apart
  // by field name, "Mail" against "MailPercent".
  Label(s.AddField("MailPercent", FT::Currency, 0, kCalculated), "Mail");
  Label(s.AddField("FriendPercent", FT::Currency, 0, kCalculated), "Friend");
  Label(s.AddField("BlacklistedPercent", FT::Currency, 0, kCalculated), "Blacklisted");
  Label(s.AddField("SpamPercent", FT::Currency, 0, kCalculated), "Spam");
  Label(s.AddField("NormalPercent", FT::Currency, 0, kCalculated), "Normal");
  // Declared for lookups; the rows stay in the order they were added.
  s.AddIndex("cdsStatAccount", {"Account"}, kxixUnique | kxixCaseInsensitive);

  TKXDataSet& d = cdsDateSummary;
  d.AddField("Date", FT::Date);
  d.AddField("Spam", FT::Integer);
  d.AddField("Blacklisted", FT::Integer);
}

// Chooses the set of pointers by the table's address. A table that is not listed, such as the two
// option tables, is left alone, which lets LoadTable call this for whatever table it has just
// redefined.
void TdmMail::BindFields(TKXDataSet& table) {
  if (&table == &cdsAccount) {
    TKXAccountFields& a = fAccount;
    Bind(table, {{&a.Account, "Account"},
                 {&a.Email, "Email"},
                 {&a.POP3, "POP3"},
                 {&a.SMTP, "SMTP"},
                 {&a.POP3UserName, "POP3UserName"},
                 {&a.POP3Pwd, "POP3Pwd"},
                 {&a.POP3RememberPwd, "POP3RememberPwd"},
                 {&a.POP3TempPwd, "POP3TempPwd"},
                 {&a.POP3Port, "POP3Port"},
                 {&a.IncomingProtocol, "IncomingProtocol"},
                 {&a.SMTPUserName, "SMTPUserName"},
                 {&a.SMTPPwd, "SMTPPwd"},
                 {&a.SMTPRememberPwd, "SMTPRememberPwd"},
                 {&a.SMTPTempPwd, "SMTPTempPwd"},
                 {&a.SMTPAuthRequired, "SMTPAuthRequired"},
                 {&a.SMTPUseNewSMTPLogonInfo, "SMTPUseNewSMTPLogonInfo"},
                 {&a.SMTPPort, "SMTPPort"},
                 {&a.ManageMail, "ManageMail"},
                 {&a.IMAPPollAllFolders, "IMAPPollAllFolders"},
                 {&a.IMAPRootFolder, "IMAPRootFolder"},
                 {&a.AutoProcess, "AutoProcess"},
                 {&a.icBounceRun, "icBounceRun"},
                 {&a.icDeleteRun, "icDeleteRun"},
                 {&a.POPSSL, "POPSSL"},
                 {&a.SMTPSSL, "SMTPSSL"}});
  } else if (&table == &cdsHistory) {
    TKXHistoryFields& h = fHistory;
    Bind(table, {{&h.HistoryID, "HistoryID"},
                 {&h.Date, "Date"},
                 {&h.Account, "Account"},
                 {&h.Spam, "Spam"},
                 {&h.Blacklisted, "Blacklisted"},
                 {&h.Friend, "Friend"},
                 {&h.Normal, "Normal"},
                 {&h.icHistoryDate, "icHistoryDate"}});
  } else if (&table == &cdsSummary) {
    TKXSummaryFields& u = fSummary;
    Bind(table, {{&u.Account, "Account"},
                 {&u.Spam, "Spam"},
                 {&u.Blacklisted, "Blacklisted"},
                 {&u.Friend, "Friend"},
                 {&u.Normal, "Normal"}});
  } else if (&table == &cdsMailLog) {
    TKXMailLogFields& l = fMailLog;
    Bind(table, {{&l.MailID, "MailID"},
                 {&l.Account, "Account"},
                 {&l.Subject, "Subject"},
                 {&l.From, "From"},
                 {&l.To, "To"},
                 {&l.Size, "Size"},
                 {&l.HasAttachment, "HasAttachment"},
                 {&l.Priority, "Priority"},
                 {&l.Received, "Received"},
                 {&l.Reason, "Reason"},
                 {&l.MailState, "MailState"},
                 {&l.LogDate, "LogDate"},
                 {&l.MsgPriority, "MsgPriority"},
                 {&l.icLogDate, "icLogDate"}});
  } else if (&table == &cdsMail) {
    TKXMailListFields& m = fMail;
    Bind(table, {{&m.MailID, "MailID"},
                 {&m.Account, "Account"},
                 {&m.MsgNum, "MsgNum"},
                 {&m.From, "From"},
                 {&m.FromName, "FromName"},
                 {&m.FromAddress, "FromAddress"},
                 {&m.To, "To"},
                 {&m.Sender, "Sender"},
                 {&m.Subject, "Subject"},
                 {&m.Received, "Received"},
                 {&m.ActualReceived, "ActualReceived"},
                 {&m.Size, "Size"},
                 {&m.HasAttachment, "HasAttachment"},
                 {&m.Status, "Status"},
                 {&m.Reason, "Reason"},
                 {&m.VeficationSource, "VeficationSource"},
                 {&m.FromMyAccount, "FromMyAccount"},
                 {&m.MsgPriority, "MsgPriority"},
                 {&m.Priority, "Priority"},
                 {&m.Friend, "Friend"},
                 {&m.Blacklist, "Blacklist"},
                 {&m.Spam, "Spam"},
                 {&m.Verified, "Verified"},
                 {&m.TrustedSource, "TrustedSource"},
                 {&m.Delete, "Delete"},
                 {&m.Bounce, "Bounce"},
                 {&m.AlreadyBounced, "AlreadyBounced"},
                 {&m.IMAPMailFolder, "IMAPMailFolder"},
                 {&m.AccountFolder, "AccountFolder"},
                 {&m.MailState, "MailState"},
                 {&m.ForegroundColor, "ForegroundColor"},
                 {&m.BackgroundColor, "BackgroundColor"},
                 {&m.FontStyle, "FontStyle"}});
  } else if (&table == &cdsStat) {
    TKXStatFields& t = fStat;
    Bind(table, {{&t.Account, "Account"},
                 {&t.Mail, "Mail"},
                 {&t.Friend, "Friend"},
                 {&t.Blacklisted, "Blacklisted"},
                 {&t.Spam, "Spam"},
                 {&t.Normal, "Normal"},
                 {&t.MailPercent, "MailPercent"},
                 {&t.FriendPercent, "FriendPercent"},
                 {&t.BlacklistedPercent, "BlacklistedPercent"},
                 {&t.SpamPercent, "SpamPercent"},
                 {&t.NormalPercent, "NormalPercent"}});
  } else if (&table == &cdsDateSummary) {
    TKXDateSummaryFields& d = fDateSummary;
    Bind(table, {{&d.Date, "Date"}, {&d.Spam, "Spam"}, {&d.Blacklisted, "Blacklisted"}});
  }
}

// ---------------------------------------------------------------------------------------------
// Life cycle

// Marks the record changed on any change of its three tables' rows.
struct TdmMail::RecordWatch : TKXDataSetObserver {
  // Registers with the tables for as long as it lives, so it must be destroyed before they are.
  explicit RecordWatch(TdmMail& store) : store_(store) {
    for (TKXDataSet* table : Tables()) table->AddObserver(this);
  }
  ~RecordWatch() override {
    for (TKXDataSet* table : Tables()) table->RemoveObserver(this);
  }
  // The tables hold this object's address; a copy would never have been registered, yet its
  // destructor would try to unregister it.
  RecordWatch(const RecordWatch&) = delete;
  RecordWatch& operator=(const RecordWatch&) = delete;

  std::array<TKXDataSet*, 3> Tables() const { return {&store_.cdsMailLog, &store_.cdsHistory, &store_.cdsSummary}; }
  void RowInserted(TKXDataSet&, size_t) override { store_.recordChanged_ = true; }
  void RowRemoved(TKXDataSet&, size_t) override { store_.recordChanged_ = true; }
  void RowChanged(TKXDataSet&, size_t) override { store_.recordChanged_ = true; }
  // Covers a table whose contents are replaced as a whole, without a notice for each row.
  void DataReset(TKXDataSet&) override { store_.recordChanged_ = true; }

 private:
  TdmMail& store_;
};

// Defined after RecordWatch because deleting it needs the complete type.
void TdmMail::RecordWatchDeleter::operator()(RecordWatch* watch) const { delete watch; }

TdmMail::TdmMail(const std::string& dataFolder, std::function<void(const std::string&)> onError)
    : OnError(std::move(onError)),
      dataFolder_(WithSlash(!dataFolder.empty() ? dataFolder
                            : AppPath           ? AppPath->DataFolder
                                                : TKXAppPath().DataFolder)) {
  // The order here is fixed: fields are defined, then bound, and the files are read last.
  // LoadTable replaces a definition only when it has to create or upgrade a file, and then binds
  // that table again itself.
  DefineMemoryTables();
  DefineAccountTable(cdsAccount);
  DefineOptionsTable(cdsOptions);
  DefineOptionsExTable(cdsOptionsEx);
  DefineHistoryTable(cdsHistory);
  DefineSummaryTable(cdsSummary);
  DefineMailLogTable(cdsMailLog);
  for (TKXDataSet* table : {&cdsAccount, &cdsHistory, &cdsSummary, &cdsMailLog, &cdsMail, &cdsStat, &cdsDateSummary})
    BindFields(*table);
  BindMailList();
  BindCorrectionRules();
  BindHistoryHandlers();
  // A failure here leaves no store behind, so nothing is written on the way out.
  DataModuleCreate();
  // What loading did is on disk already; from here on every change is due for a save.
  recordWatch_.reset(new RecordWatch(*this));
}

// Destroying the context object first drops a queued save, whose lambda holds this store; the
// waiting lists are then written directly. The watch goes last, while the tables it is registered
// with still exist.
TdmMail::~TdmMail() {
  // A list change still waiting for the event loop is written before the store goes.
  listSaveContext_.reset();
  if (pendingLists_) SaveChangedLists();
  DataModuleDestroy();
  recordWatch_.reset();
}

// ---------------------------------------------------------------------------------------------
// Saving the record


bool TdmMail::SaveRecord() {
  // An unchanged record and an ending program also give true, so false means that at least one
  // table could not be written.
  if (!recordChanged_ || kx::ProgramEnding()) return true;
  // Cleared before the writing starts, so a change noticed during the save marks the record again
  // and is not forgotten.
  recordChanged_ = false;
  bool saved = true;
  for (TKXDataSet* table : {&cdsMailLog, &cdsHistory, &cdsSummary}) {
    // A closed table or one without a file name has nowhere to go; that is not counted as a
    // failure.
    if (!table->Active() || table->FileName().empty()) continue;
    try {
      table->SaveToFile(table->FileName(), TKXPacketFormat::Explicit);
    } catch (const std::exception& e) {
      // The user hears of it now; the next save tries again.
      saved = false;
      // One mark stands for all three tables, so the next save writes them all again, including
      // those that succeeded now. The loop goes on, and one bad file does not hold back the
      // others.
      recordChanged_ = true;
      ReportError(ExceptionLine(e));
    }
  }
  return saved;
}

void TdmMail::ListChanged(TKXListFile list) {
  // Changes gather as bits until the event loop runs: an email-list change, a domain-list change
  // and another email-list change in one handler lead to a single save that writes each list once.
  pendingLists_ |= list;
  if (listSaveQueued_) return;
  if (!QCoreApplication::instance()) {
    // Without an application object there is no event loop to deliver a queued call, so the lists
    // are written at once.
    SaveChangedLists();
    return;
  }
  // The queued call is bound to this object. Qt drops calls still waiting for an object that is
  // destroyed, so the destructor can cancel the save by resetting it.
  if (!listSaveContext_) listSaveContext_ = std::make_unique<QObject>();
  listSaveQueued_ = true;
  QMetaObject::invokeMethod(
      listSaveContext_.get(),
      [this] {
        // Lowered before saving, so a change reported while the lists are being written queues a
        // further save.
        listSaveQueued_ = false;
        SaveChangedLists();
      },
      Qt::QueuedConnection);
}

void TdmMail::SaveChangedLists() {
  // Taken and cleared before the writing, for the same reason: bits set meanwhile belong to the
  // next save.
  const unsigned lists = pendingLists_;
  pendingLists_ = 0;
  if (!dmAntiSpam || !lists) return;
  // Takes the writing method as a parameter so that each list has its own catch: if the email list
  // fails, the domain list is still written.
  auto save = [this](void (TdmAntiSpam::*write)()) {
    try {
      (dmAntiSpam->*write)();
    } catch (const std::exception& e) {
      ReportError(ExceptionLine(e));
    }
  };
  if (lists & lfEmailList) save(&TdmAntiSpam::SaveEmailList);
  if (lists & lfDomainList) save(&TdmAntiSpam::SaveDomainList);
}

void TdmMail::DataModuleCreate() {
  cdsMail.CreateDataSet();
  cdsStat.CreateDataSet();
  // The accounts come before the summary. When the account file is missing, LoadTable removes the
  // summary file as well, and the later summary load then finds nothing and starts empty.
  LoadTable(cdsAccount, kAccountFile, &DefineAccountTable);
  LoadTable(cdsOptions, kOptionsFile, &DefineOptionsTable);
  LoadTable(cdsOptionsEx, kOptionsExFile, &DefineOptionsExTable);
  LoadTable(cdsHistory, kHistoryFile, &DefineHistoryTable);
  // Filled after the start-up purge of the history.
  cdsDateSummary.CreateDataSet();
  LoadTable(cdsSummary, kSummaryFile, &DefineSummaryTable);
  LoadTable(cdsMailLog, kMailLogFile, &DefineMailLogTable);

  // Everything counted per session starts from zero, the run numbers included, which
  // LoadCurrentAccount stamps into account rows.
  MarkedForBounce = MarkedForDelete = BouncedCount = DeletedCount = 0;
  AccountTotal = AccountNo = Received = Verified = 0;
  BounceRun = DeleteRun = 0;
  LoadingForBounceRun = LoadingForDeleteRun = Busy = false;
}

void TdmMail::DataModuleDestroy() { CloseTables(); }

// Ends in one of four ways: the file is loaded, an old account file is upgraded, an unreadable
// file ends the program, or a missing one is created empty. Existence is checked only after a
// failed load, so the usual start makes no extra check.
void TdmMail::LoadTable(TKXDataSet& table, std::string_view fileName, Definer define) {
  const std::string path = DataFile(fileName);
  table.SetFileName(path);
  std::exception_ptr failure;
  try {
    table.LoadFromFile(path);
    return;
  } catch (const EDatabaseError& e) {
    // An account file from before the TLS flags lacks "POPSSL", the first of them.
    if (&table == &cdsAccount && std::string_view(e.what()).find("POPSSL") != std::string_view::npos) {
      // The upgrade leaves cdsAccount loaded, so nothing remains to be done. If it fails,
      // current_exception still refers to the first load error, because the upgrade has handled
      // its own.
      if (UpgradeAccountTable()) return;
      kx::EndProgramForUnreadableFile(path, std::current_exception());
    }
    // Kept for use below, since current_exception is null once the handler has been left.
    failure = std::current_exception();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // An exception is raised here and not returned from, so the creation below is reached only when
  // nothing is at the path.
  if (SomethingAt(path)) kx::EndProgramForUnreadableFile(path, failure);

  // Missing: a new, empty file with the designed fields (any widths a failed read left
  // behind are dropped with the old definition).
  table.SetFileName("");
  table.Close();
  table.ClearFields();
  define(table);
  BindFields(table);
  table.CreateDataSet();
  table.SetFileName(path);
  // Written at once, so the file exists from the first start. A failure is not caught here: it
  // leaves through the constructor, and no store comes into being.
  table.SaveToFile(path, TKXPacketFormat::Explicit);
  // A new account list starts with a new summary.
  if (&table == &cdsAccount) ::unlink(DataFile(kSummaryFile).c_str());
}

void TdmMail::CloseTables() {
  TKXDataSet* const order[] = {&cdsMailLog,   &cdsSummary, &cdsDateSummary, &cdsHistory, &cdsOptionsEx,
                               &cdsOptions, &cdsAccount, &cdsMail,        &cdsStat};
  // Asked once, so all the tables are treated alike.
  const bool ending = kx::ProgramEnding();
  for (TKXDataSet* table : order) {
    // Each table has its own catch, so one that fails to close does not keep the rest open. This
    // also runs from the destructor, which must not let an exception out.
    try {
      // Ending over an unreadable file: the tables go without a word to their files.
      if (ending) table->SetFileName("");
      table->Close();
    } catch (const std::exception& e) {
      ReportError(ExceptionLine(e));
    }
  }
  // Called after the tables are closed, so the handler cannot count on their rows.
  if (OnHideNoticeIcons) {
    try {
      OnHideNoticeIcons();
    } catch (const std::exception& e) {
      ReportError(ExceptionLine(e));
    }
  }
}

// Without a handler the line goes to standard error, so failures during start-up or closing still
// leave a trace.
void TdmMail::ReportError(const std::string& line) const {
  if (OnError)
    OnError(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

void TdmMail::ShowWarning(const std::string& text) { kx::ShowAppWarning(text); }

// ---------------------------------------------------------------------------------------------
// Upgrades

bool TdmMail::UpgradeAccountTable() {
  const std::string path = DataFile(kAccountFile);
  try {
    // A table of the old layout is needed because loading into the current one fails on the
    // missing "POPSSL".
    TKXDataSet old("cdsAccountOld");
    DefineOldAccountTable(old);
    old.LoadFromFile(path);

    // The new table is built beside the loaded one; the file is replaced in one step once
    // it is complete, so a failure anywhere leaves the old file as it was.
    TKXDataSet fresh("cdsAccount");
    DefineAccountTable(fresh);
    const size_t oldCount = old.FieldCount();
    for (size_t f = 0; f < oldCount; ++f) {
      TKXField& target = fresh.Fields(f);
      // Takes the larger of both widths, since CopyCell does not cut texts. With a designed width
      // of 100, an old field of 120 gives 120 and one of 80 stays at 100.
      if (target.DataType() == FT::String) fresh.SetFieldSize(target, std::max(target.Size(), old.Fields(f).Size()));
    }
    // The builder addresses cells by position, so the two new fields are looked up once before the
    // rows are walked.
    const size_t popSsl = fresh.FieldByName("POPSSL").Index();
    const size_t smtpSsl = fresh.FieldByName("SMTPSSL").Index();
    {
      // Lives in a block of its own, so the builder is finished with the table before that table
      // is saved.
      TKXRowSetBuilder builder(fresh);
      for (size_t r = 0; r < old.RowCount(); ++r) {
        const TKXRowView row = old.RowAt(r);
        builder.BeginRow();
        for (size_t f = 0; f < oldCount; ++f)
          if (old.Fields(f).IsStored()) CopyCell(builder, f, row, old.Fields(f));
        // The old rows know nothing of TLS, so both flags are written as an explicit false and not
        // left null.
        builder.SetBoolean(popSsl, false);
        builder.SetBoolean(smtpSsl, false);
        builder.EndRow();
      }
      builder.Commit();
    }
    // From here on the file has the new layout. Should reloading it below fail, the program ends,
    // but the next start reads the file without an upgrade.
    fresh.SaveToFile(path, TKXPacketFormat::Explicit);

    cdsAccount.SetFileName("");
    cdsAccount.Close();
    cdsAccount.ClearFields();
    DefineAccountTable(cdsAccount);
    // The old pointers went with the cleared fields; fAccount must not be used between the
    // clearing and this call.
    BindFields(cdsAccount);
    cdsAccount.LoadFromFile(path);
    cdsAccount.SetFileName(path);
    // Leaves the cursor on the first account, if there is one.
    cdsAccount.First();
    return true;
  } catch (const std::exception& e) {
    // The details are reported here because the caller learns only that it failed; LoadTable then
    // ends the program with the error of its own first read.
    ReportError("Cannot upgrade the account file " + path + ": " + ExceptionLine(e));
    return false;
  }
}

bool TdmMail::WidenPasswordFields() {
  if (!cdsAccount.Active() || kx::ProgramEnding()) return false;
  TKXField& pop3 = *fAccount.POP3Pwd;
  TKXField& smtp = *fAccount.SMTPPwd;
  const int pop3Width = pop3.Size();
  const int smtpWidth = smtp.Size();
  // True means that both fields are wide enough, whether or not anything had to be done; in this
  // case the file is not touched.
  if (pop3Width >= kPasswordWidth && smtpWidth >= kPasswordWidth) return true;
  try {
    // The larger width wins here too, so a field already wider than kPasswordWidth is not narrowed
    // while the other one grows.
    cdsAccount.SetFieldSize(pop3, std::max(pop3Width, kPasswordWidth));
    cdsAccount.SetFieldSize(smtp, std::max(smtpWidth, kPasswordWidth));
    // The rows are kept as they are; only the widths change, and the file is replaced
    // in one step.
    cdsAccount.SaveToFile(cdsAccount.FileName(), TKXPacketFormat::Explicit);
    return true;
  } catch (const std::exception& e) {
    // Back to the former widths, so the table in memory agrees with the file that could not be
    // replaced.
    cdsAccount.SetFieldSize(pop3, pop3Width);
    cdsAccount.SetFieldSize(smtp, smtpWidth);
    ReportError("Cannot widen the password fields of " + cdsAccount.FileName() + ": " + ExceptionLine(e));
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Current account

bool TdmMail::LoadCurrentAccount() {
  // There are three outcomes: an exception when there is no record to fill or no row to read,
  // false when the account is passed over for want of a password, and true when the record is
  // complete.
  if (!CurrentAccount) throw EDatabaseError("There is no current-account record");
  TKXDataSet& t = cdsAccount;
  if (!t.Active() || t.CurrentRowId() == kNoRow) throw EDatabaseError("cdsAccount: No current account row");
  TKXCurrentAccount& ca = *CurrentAccount;
  const TKXAccountFields& a = fAccount;
  // The three readers take their values from the row under the cursor, so the cursor must not move
  // until the record is filled.
  auto text = [](const TKXField* field) { return field->AsString(); };
  auto flag = [](const TKXField* field) { return field->AsBoolean(); };
  auto number = [](const TKXField* field) { return static_cast<std::int32_t>(field->AsInteger()); };

  ca.SetName(text(a.Account));
  ca.SetEmail(text(a.Email));
  ca.SetIncomingProtocol(number(a.IncomingProtocol));
  ca.SetHost(text(a.POP3));
  ca.SetSMTPHost(text(a.SMTP));
  ca.SetUserName(text(a.POP3UserName));

  // The sources are tried in order: the stored password, then the temporary one, then the user.
  // The prompt appears only when both fields give nothing.
  std::string password = Decipher(text(a.POP3Pwd));
  if (password.empty()) password = text(a.POP3TempPwd);
  if (password.empty()) {
    TKXLogonPrompt* prompt = TKXLogonPrompt::Instance();
    // The prompt returns just success or failure. What was typed is expected in the account row,
    // which is why the fields are read again below.
    if (!prompt || !prompt->SetLogonInfo(ca.Name, ca.Host, ca.UserName, flag(a.POP3RememberPwd), true)) {
      // The account is passed over; the record must not pair it with the password of
      // the account loaded before.
      ca.SetPassword({});
      return false;
    }
    // The user name is read again as well, as it may have been changed in the prompt. A password
    // that is still empty is accepted at this point, and the user is not asked twice.
    ca.SetUserName(text(a.POP3UserName));
    password = Decipher(text(a.POP3Pwd));
    if (password.empty()) password = text(a.POP3TempPwd);
  }
  ca.SetPassword(std::move(password));

  ca.SetSMTPUserName(text(a.SMTPUserName));
  // The outgoing password has the same two stored sources but no prompt; if both are empty, the
  // record gets an empty one.
  std::string smtpPassword = Decipher(text(a.SMTPPwd));
  if (smtpPassword.empty()) smtpPassword = text(a.SMTPTempPwd);
  ca.SetSMTPPassword(std::move(smtpPassword));

  ca.SetSMTPAuthRequired(flag(a.SMTPAuthRequired));
  ca.SetSMTPSSL(flag(a.SMTPSSL));
  ca.SetIncomingSSL(flag(a.POPSSL));
  ca.SetSMTPUseNewSMTPLogonInfo(flag(a.SMTPUseNewSMTPLogonInfo));
  ca.SetPort(number(a.POP3Port));
  ca.SetSMTPPort(number(a.SMTPPort));
  ca.SetIMAPRootFolder(text(a.IMAPRootFolder));
  ca.SetIMAPPollAllFolders(flag(a.IMAPPollAllFolders));

  // Counts the accounts actually loaded; one that was passed over has returned before this.
  ++AccountNo;

  // Stamps the row with the number of the run it was loaded for: during bounce run 3, icBounceRun
  // becomes 3. If both loading flags are set, only the bounce stamp is written.
  if (LoadingForBounceRun) {
    t.Edit();
    fAccount.icBounceRun->SetAsInteger(BounceRun);
    t.Post();
  } else if (LoadingForDeleteRun) {
    t.Edit();
    fAccount.icDeleteRun->SetAsInteger(DeleteRun);
    t.Post();
  }
  return true;
}
