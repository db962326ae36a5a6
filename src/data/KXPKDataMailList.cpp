// The mail list behind the main grid: headers from the account worker, block-list
// verdicts, bounced and removed rows, the rows' display fields, the statistics of the
// running check, the mark helpers and the two guards.
//
// Every handler here runs on the main thread inside the controller window's procedure,
// while a worker may wait for it holding the header buffer's lock (a removal is sent, and
// a hand-over waits once the queue is full), so nothing here takes that lock or waits for
// a worker.

#include <cmath>
#include <cstdio>
#include <exception>

#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKMessage.h"
#include "data/KXPKMailWindow.h"
#include "platform/KXAppException.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"
#include "protocols/mimeinln.h"

namespace {

// Resource texts of the list.
constexpr const char* kReceivedMessage = "Received message %d of %d";  // 64931
constexpr const char* kVerifiedMessage = "Verified message %d of %d";  // 64934
constexpr const char* kBouncedMessage = "Bounced message %d of %d";    // 64933
constexpr const char* kDeletedMessage = "Deleted message %d of %d";    // 64932

std::string Format2(const char* format, long long a, long long b) {
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, format, a, b);
  return buffer;
}

bool IsFriendState(int state) {
  return state == msFriendEmail || state == msFriendDomain || state == msFriendFilter || state == msHashCashValid;
}

// The options in force; the defaults of a settings object that was never loaded when the
// process has none (tools and tests that build a store alone).
const TKXPKOptionValues& Options() {
  static const TKXPKOptionValues none;
  return AppSettings ? static_cast<const TKXPKOptionValues&>(*AppSettings) : none;
}

// Raises one count of the statistics row of `account` (names compared without case),
// keeping the statistics table's current row. Without such a row nothing is counted.
void RaiseStat(TKXDataSet& stat, const std::string& account, TKXField* field) {
  if (!stat.Active()) return;
  const TKXRowId row = stat.Lookup("Account", TKXValue(account), TKXLocateOptions{true});
  if (row == kNoRow) return;
  const TKXRowId kept = stat.CurrentRowId();
  stat.GotoRow(row);
  stat.Edit();
  field->SetAsInteger(field->AsInteger() + 1);
  stat.Post();
  if (kept != kNoRow) stat.GotoRow(kept);
}

// Puts a cursor edit back when a handler fails half-way, so that the next handler does
// not post a half-filled row.
class EditRollback {
 public:
  explicit EditRollback(TKXDataSet& table) : table_(table) {}
  ~EditRollback() {
    if (table_.Active() && table_.State() != TKXDataSetState::Browse) {
      try {
        table_.Cancel();
      } catch (...) {
      }
    }
  }
  EditRollback(const EditRollback&) = delete;
  EditRollback& operator=(const EditRollback&) = delete;

 private:
  TKXDataSet& table_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Binding

void TdmMail::BindMailList() {
  fMailFriend = fMail.Friend;
  fMailBlacklist = fMail.Blacklist;
  fMailBounce = fMail.Bounce;
  fMailDelete = fMail.Delete;
  cdsMail.OnCalcFields = [this](TKXDataSet& t) { cdsMailCalcFields(t); };
  cdsMail.BeforePost = [this](TKXDataSet& t) { cdsMailRowPostingBegins(t); };
  cdsMail.BeforeCancel = [this](TKXDataSet& t) { cdsMailRowPostingBegins(t); };
  cdsMail.AfterPost = [this](TKXDataSet& t) { cdsMailRowPostingEnds(t); };
  cdsMail.AfterCancel = [this](TKXDataSet& t) { cdsMailRowPostingEnds(t); };
  cdsStat.OnCalcFields = [this](TKXDataSet& t) { cdsStatCalcFields(t); };
  OnHideNoticeIcons = [this] {
    SetFriendIcon(false);
    SetSpamIcon(false);
    SetErrorIcon(false);
  };

  auto style = [](bool bold, bool italic, std::int32_t text, std::int32_t background) {
    TKXGridStyle s;
    s.Bold = bold;
    s.Italic = italic;
    s.TextColor = text;
    s.Background = background;
    return s;
  };
  constexpr std::int32_t kFuchsia = 0xFF00FF, kRed = 0x0000FF, kGreen = 0x008000;
  cxstySpam = style(true, false, kFuchsia, -1);
  cxstyBlacklist = style(true, false, kRed, -1);
  cxstyFriend = style(true, false, kGreen, -1);
  cxstyCustom = style(false, false, -1, -1);
  cxstyCustomItalic = style(false, true, -1, -1);
  cxstyCustomBold = style(true, false, -1, -1);
  cxstyCustomBoldItalic = style(true, true, -1, -1);
  cxstyFilteredFriend = style(true, false, kGreen, -1);
  cxstyFilteredBlacklisted = style(true, false, 4194432, -1);  // RGB 128, 0, 64
  cxstyContentOdd = style(false, false, -1, 15719379);          // RGB 211, 219, 239
  cxstyContentOdd.FontName.clear();                             // a background only
}

// ---------------------------------------------------------------------------------------------
// Display fields

std::string TdmMail::MailStatusText(int mailState) {
  switch (mailState) {
    case msNormal: return "Normal";
    case msFriendEmail:
    case msFriendDomain: return "Friend";
    case msBlacklistEmail:
    case msBlacklistDomain: return "Blacklisted";
    case msFriendFilter:
    case msBlacklistFilter: return "Filtered";
    case msSpam: return "Spam";
    case msHashCashValid:
    case msHashCashFuturistic:
    case msHashCashExpired:
    case msHashCashSpent:
    case msHashCashInvalid: return "HashCash";
    default: return {};
  }
}

std::string TdmMail::MailReasonText(int mailState, const std::string& verificationSource) {
  switch (mailState) {
    case msFriendEmail:
    case msBlacklistEmail: return "Email";
    case msFriendDomain:
    case msBlacklistDomain: return "Domain";
    case msFriendFilter:
    case msBlacklistFilter:
    case msSpam: return verificationSource;
    case msHashCashValid: return "Valid Stamp";
    case msHashCashFuturistic: return "Futuristic Stamp";
    case msHashCashExpired: return "Expired Stamp";
    case msHashCashSpent: return "Spent Stamp";
    case msHashCashInvalid: return "Invalid Stamp";
    default: return {};
  }
}

std::string TdmMail::PriorityText(int priority) {
  switch (priority) {
    case 0: return "Highest";
    case 1: return "High";
    case 2: return "Normal";
    case 3: return "Low";
    case 4: return "Lowest";
    default: return {};
  }
}

void TdmMail::cdsMailCalcFields(TKXDataSet&) {
  const TKXMailListFields& f = fMail;
  const int state = static_cast<int>(f.MailState->AsInteger());
  f.Status->SetAsString(MailStatusText(state));
  f.Reason->SetAsString(MailReasonText(state, f.VeficationSource->AsString()));
  f.Priority->SetAsString(PriorityText(static_cast<int>(f.MsgPriority->AsInteger())));
  const std::string account = f.Account->AsString();
  const std::string folder = f.IMAPMailFolder->AsString();
  f.AccountFolder->SetAsString(folder.empty() ? account : account + " (" + folder + ")");
}

void TdmMail::cdsMailRowPostingBegins(TKXDataSet&) { MailRowPosting = true; }

void TdmMail::cdsMailRowPostingEnds(TKXDataSet&) { MailRowPosting = false; }

void TdmMail::cdsStatCalcFields(TKXDataSet&) {
  const TKXStatFields& f = fStat;
  const std::int64_t mail = f.Mail->AsInteger();
  const std::int64_t friends = f.Friend->AsInteger();
  const std::int64_t blacklisted = f.Blacklisted->AsInteger();
  const std::int64_t spam = f.Spam->AsInteger();
  f.Normal->SetAsInteger(mail - friends - blacklisted - spam);
  const TKXStatPercentages p = StatPercentages(mail, friends, blacklisted, spam);
  const std::pair<TKXField*, int> percentages[] = {{f.MailPercent, p.Mail},
                                                   {f.FriendPercent, p.Friend},
                                                   {f.BlacklistedPercent, p.Blacklisted},
                                                   {f.SpamPercent, p.Spam},
                                                   {f.NormalPercent, p.Normal}};
  for (const auto& [field, value] : percentages) field->SetAsCurrency(value * kCurrencyScale);
}

// ---------------------------------------------------------------------------------------------
// Header text

std::string TdmMail::DecodeHeaderText(const std::string& text) {
  // Only the program's own character set is decoded here; the text inside is UTF-8, which
  // is also the program's local code page.
  bool unicode = false;
  for (size_t i = 0; i + 5 <= text.size() && !unicode; ++i) {
    if ((text[i] == 'u' || text[i] == 'U') && (text[i + 1] == 't' || text[i + 1] == 'T') &&
        (text[i + 2] == 'f' || text[i + 2] == 'F') && text[i + 3] == '-' && (text[i + 4] == '8' || text[i + 4] == '7'))
      unicode = true;
  }
  if (!unicode) return text;
  return InlineDecode(text, "UTF-8");
}

// ---------------------------------------------------------------------------------------------
// Handlers

void TdmMail::AddMessage(std::unique_ptr<TKXMessageHeader> owned) {
  // The header is freed when this returns, whatever happens.
  const std::unique_ptr<TKXMessageHeader> header = std::move(owned);
  if (!header) return;
  // The windows paint between the turns in which the main thread takes the headers (at
  // most 20 ms each), not inside this handler: the next header cannot overtake this one.
  if (!cdsMail.Active()) return;  // the tables were closed (the session is ending)

  TKXDataSet& m = cdsMail;
  const bool verified = header->Verified;
  const bool isFriend = IsFriendState(header->MailState);
  bool bounce = false;
  bool del = false;
  {
    EditRollback rollback(m);
    m.Append();
    fMail.MailID->SetAsInteger(header->MailID);
    fMail.Account->SetAsString(header->AccountName);
    fMail.MsgNum->SetAsInteger(header->MsgNum);
    fMail.From->SetAsString(DecodeHeaderText(header->From));
    fMail.FromName->SetAsString(header->FromName);
    fMail.FromAddress->SetAsString(header->FromAddress);
    fMail.To->SetAsString(header->To);
    fMail.Sender->SetAsString(header->Sender);
    fMail.Subject->SetAsString(DecodeHeaderText(header->Subject));
    if (kx::IsValidDateTime(header->Date)) fMail.Received->SetAsDateTime(header->Date);
    if (kx::IsValidDateTime(header->ActualReceived))
      fMail.ActualReceived->SetAsDateTime(header->ActualReceived);
    fMail.Size->SetAsCurrency(header->Size);
    fMail.HasAttachment->SetAsBoolean(header->HasAttachment);
    // The user's own address, whatever the letter case either side was written in.
    const bool fromMyAccount = CurrentAccount && !header->FromAddress.empty() &&
                               kx::SameTextAscii(header->FromAddress, CurrentAccount->Email);
    fMail.FromMyAccount->SetAsBoolean(fromMyAccount);
    fMail.MsgPriority->SetAsInteger(header->Priority);
    fMail.Spam->SetAsBoolean(false);
    fMail.TrustedSource->SetAsBoolean(header->TrustedSource);
    fMail.IMAPMailFolder->SetAsString(header->IMAPFolder);
    fMail.MailState->SetAsInteger(header->MailState);

    TKXFieldChangeGuard detached({fMailFriend, fMailBlacklist, fMailBounce, fMailDelete});
    if (verified) {
      fMailFriend->SetAsBoolean(isFriend);
      fMailBlacklist->SetAsBoolean(!isFriend);
      fMail.Verified->SetAsBoolean(true);
      fMail.VeficationSource->SetAsString(header->VeficationSource);
      fMail.ForegroundColor->SetAsInteger(header->ForegroundColor);
      fMail.BackgroundColor->SetAsInteger(header->BackgroundColor);
      fMail.FontStyle->SetAsInteger(header->FontStyle);
      if (isFriend) {
        fMailDelete->SetAsBoolean(false);
        fMailBounce->SetAsBoolean(false);
      } else {
        bounce = header->Bounce && CanBounceRow();
        del = header->Delete;
        fMailBounce->SetAsBoolean(bounce);
        fMailDelete->SetAsBoolean(del);
      }
    } else {
      fMailFriend->SetAsBoolean(false);
      fMailBlacklist->SetAsBoolean(false);
      fMail.Verified->SetAsBoolean(false);
      fMailBounce->SetAsBoolean(false);
      fMailDelete->SetAsBoolean(false);
    }
    m.Post();
  }
  // Counted only once the row is in the list.
  if (bounce) ++MarkedForBounce;
  if (del) ++MarkedForDelete;
  SetReceived(Received + 1);
  RaiseStat(cdsStat, header->AccountName, fStat.Mail);
  if (verified) {
    RaiseStat(cdsStat, header->AccountName, isFriend ? fStat.Friend : fStat.Blacklisted);
    if (isFriend) {
      SetFriendIcon(true);
    } else {
      SetSpamIcon(true);
    }
    SetVerified(Verified + 1);
  } else if (Control) {
    Control->SetRBLPhase(true);
  }
  SendStatus(ssReceived, Format2(kReceivedMessage, header->MsgNum, header->MsgCount), scNone);
  SendStatus(ssVerified, Format2(kVerifiedMessage, Verified, Received), scNone);
}

void TdmMail::ApplyRBLResult(std::unique_ptr<TKXMessageSpam> owned) {
  const std::unique_ptr<TKXMessageSpam> verdict = std::move(owned);
  if (!verdict) return;
  TKXMailGridFocusKeeper focus;
  if (!cdsMail.Active()) return;
  const std::int32_t mailID = verdict->MailID;
  // A verdict counts once towards the check that received its header: never for a header
  // of an earlier check, nor for a row the user decided before the verdict came.
  bool counts = !Control || Control->InRunningCheck(mailID);
  {
    TKXControlsFreeze freeze(cdsMail);
    TKXDataSet& m = cdsMail;
    if (m.Locate("MailID", TKXValue(mailID))) {
      if (fMail.Verified->AsBoolean()) {
        counts = false;
      } else {
        EditRollback rollback(m);
        m.Edit();
        fMail.Verified->SetAsBoolean(true);
        fMail.Spam->SetAsBoolean(verdict->Listed);
        fMail.TrustedSource->SetAsBoolean(verdict->TrustedSource);
        fMail.VeficationSource->SetAsString(verdict->Server);
        if (verdict->Listed) {
          fMail.MailState->SetAsInteger(msSpam);
          const TKXPKOptionValues& options = Options();
          if (options.SpamAutoBounce && CanBounceRow()) SetBounceMark();
          if (options.SpamAutoDelete) SetDeleteMark();
        }
        m.Post();
        if (verdict->Listed) {
          RaiseStat(cdsStat, fMail.Account->AsString(), fStat.Spam);
          SetSpamIcon(true);
        }
      }
    }
  }
  if (counts) SetVerified(Verified + 1);
}

void TdmMail::MessageBounced(std::int32_t mailID) {
  TKXMailGridFocusKeeper focus;
  if (!cdsMail.Active()) return;
  bool found = false;
  {
    TKXControlsFreeze freeze(cdsMail);
    TKXDataSet& m = cdsMail;
    if (m.Locate("MailID", TKXValue(mailID))) {
      EditRollback rollback(m);
      TKXFieldChangeGuard detached(*fMailBounce);
      m.Edit();
      fMailBounce->SetAsBoolean(false);  // the mark counter keeps the row
      fMail.AlreadyBounced->SetAsBoolean(true);
      m.Post();
      found = true;
    }
  }
  if (!found) return;
  SetBouncedCount(BouncedCount + 1);
  SendStatus(ssReceived, Format2(kBouncedMessage, BouncedCount, MarkedForBounce), scNone);
}

void TdmMail::MessageRemoved(std::int32_t mailID, int deleted) {
  TKXMailGridFocusKeeper focus;
  if (!cdsMail.Active()) return;
  bool found = false;
  // A row of the running check that goes before its verdict came (a later account of the
  // same server and user drops it) can never be verified now: it counts as settled, or the
  // check would wait for it for good and no scheduled check would start again.
  bool unsettled = false;
  {
    TKXControlsFreeze freeze(cdsMail);
    TKXDataSet& m = cdsMail;
    const TKXMailListFields& f = fMail;
    if (!m.Locate("MailID", TKXValue(mailID))) return;
    found = true;
    unsettled = !f.Verified->AsBoolean() && (!Control || Control->InRunningCheck(mailID));
    const int state = static_cast<int>(f.MailState->AsInteger());
    const bool junk =
        state == msBlacklistEmail || state == msBlacklistDomain || state == msBlacklistFilter || state == msSpam;
    if (deleted == 1 && junk) {
      const std::string account = f.Account->AsString();
      if (Options().HistoryEnableLog && cdsMailLog.Active()) {
        TKXDataSet& log = cdsMailLog;
        EditRollback rollback(log);
        log.Append();
        const TKXMailLogFields& l = fMailLog;
        l.Account->SetAsString(account);
        l.Subject->SetAsString(f.Subject->AsString());
        l.From->SetAsString(f.From->AsString());
        l.To->SetAsString(f.To->AsString());
        l.Size->SetAsCurrency(f.Size->AsCurrency());
        l.HasAttachment->SetAsBoolean(f.HasAttachment->AsBoolean());
        l.Priority->SetAsInteger(f.MsgPriority->AsInteger());
        if (!f.Received->IsNull()) l.Received->SetAsDateTime(f.Received->AsDateTime());
        l.Reason->SetAsString(f.Reason->AsString());
        l.MailState->SetAsInteger(state);
        l.LogDate->SetAsDateTime(kx::DateOf(Now ? Now() : kx::Now()));
        log.Post();
      }
      const double actualReceived = f.ActualReceived->AsDateTime();
      UpdateHistory(account, state, kx::DateOf(kx::IsValidDateTime(actualReceived) && actualReceived != 0
                                                   ? actualReceived
                                                   : (Now ? Now() : kx::Now())));
    }
    // The history may have moved nothing here, but find the row again to be sure.
    if (m.Locate("MailID", TKXValue(mailID))) m.Delete();
  }
  if (!found) return;
  if (unsettled) SetVerified(Verified + 1);
  SetDeletedCount(DeletedCount + 1);
  if (deleted == 1) SendStatus(ssVerified, Format2(kDeletedMessage, DeletedCount, MarkedForDelete), scNone);
}

void TdmMail::ClearMail() {
  MarkedForBounce = MarkedForDelete = BouncedCount = DeletedCount = 0;
  if (cdsMail.Active()) cdsMail.EmptyDataSet();
  SetSpamIcon(false);
  SetFriendIcon(false);
  SetErrorIcon(false);
}
