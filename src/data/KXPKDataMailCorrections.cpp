// The user's corrections of the mail list and how they spread.
//
// A tick in "Friend?", "Blacklist?", "Bounce?" or "Delete?" is a decision about a sender,
// not about one message: it changes the e-mail list, spreads to every other row of the
// same sender and reaches the header buffer, which the processing passes read. A domain
// listed, neutralized or removed spreads over the rows of that domain in the mail list
// and in the mail log; an address listed or removed from the Mail Log window spreads over
// the log rows of that sender.
//
// Every row whose marks, state or verdict a correction changes is handed to the buffer,
// through the one correction queue, in the order the changes were made: the delete pass
// must never act on a mark the list no longer shows, nor miss one it shows.

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "data/KXPKAppSettings.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKMailWindow.h"
#include "data/KXPKMessage.h"
#include "data/KXPKSync.h"
#include "protocols/MlEMailAddress.h"

namespace {

constexpr const char* kCantBounceOwn = "Can't bounce mail back to your own account.";
constexpr const char* kCantBounceNoReply = "Can't bounce mail that does not have a valid Reply address.";
constexpr const char* kCantFriendEmpty = "Can't add an empty >From address to Friends List.";
constexpr const char* kCantBlacklistOwn = "Can't blacklist mail from your own account.";
constexpr const char* kCantBlacklistEmpty = "Can't add an empty >From address to Blacklist.";
constexpr const char* kReasonEmail = "Email";
constexpr const char* kReasonDomain = "Domain";

TKXPKOptionValues Options() {
  return AppSettings ? static_cast<const TKXPKOptionValues&>(*AppSettings) : TKXPKOptionValues{};
}

// `address` ends with an at-sign and `domain`, letter case aside. Only that: a "%" or "_"
// in a stranger's domain is a character like any other.
bool InDomain(std::string_view address, std::string_view domain) {
  if (domain.empty() || address.size() < domain.size() + 1) return false;
  const size_t at = address.size() - domain.size() - 1;
  return address[at] == '@' && kx::SameTextAscii(address.substr(at + 1), domain);
}

// The address in a mail-log sender text: "Name <user@host>" or a bare "user@host".
std::string LoggedAddress(std::string_view from) {
  try {
    TMlEMailAddressItem item;
    item.SetText(from);
    if (!item.Address.empty()) return item.Address;
  } catch (const std::exception&) {
  }
  // What the parser will not take: the text in the last angle brackets, else all of it.
  std::string_view text = from;
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (!text.empty() && text.back() == '>') {
    const size_t open = text.rfind('<');
    if (open != std::string_view::npos) return std::string(text.substr(open + 1, text.size() - open - 2));
  }
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return std::string(text);
}

// Takes back a tick the row may not have (without running the rule again), posts the row
// and lets the grid's open editor show the cleared mark; the caller says why.
void RefuseMark(TKXDataSet& m, TKXField& field) {
  {
    TKXFieldChangeGuard detached(field);
    field.SetAsBoolean(false);
  }
  m.Post();
  ClearMailMarkEditor(field.FieldName());
}

// Puts a table's cursor back on a row and lets its controls show again when it goes,
// also when the work in between failed (an edit left open is dropped first).
class TKXKeptRow {
 public:
  explicit TKXKeptRow(TKXDataSet& table) : table_(table) {
    table_.CheckBrowseMode();
    kept_ = table_.CurrentRowId();
    table_.DisableControls();
  }
  ~TKXKeptRow() {
    try {
      table_.Cancel();
      if (kept_ != kNoRow) table_.GotoRow(kept_);
    } catch (const std::exception&) {
    }
    table_.EnableControls();
  }
  TKXKeptRow(const TKXKeptRow&) = delete;
  TKXKeptRow& operator=(const TKXKeptRow&) = delete;

 private:
  TKXDataSet& table_;
  TKXRowId kept_ = kNoRow;
};

// Edits the rows `ids` of `table` one at a time: `edit` changes the current row, which is
// posted then. A row gone meanwhile is passed over.
void EditRows(TKXDataSet& table, const std::vector<TKXRowId>& ids, const std::function<void()>& edit) {
  for (TKXRowId id : ids) {
    if (!table.GotoRow(id)) continue;
    table.Edit();
    edit();
    table.Post();
  }
}

// Gives every mail-log row `select` takes the state `state` and the reason `reason`, and
// returns to the row the log was on.
void RestateLogRows(TKXDataSet& log, TKXField& mailState, TKXField& reasonField, const TKXRowPredicate& select,
                    int64_t state, const char* reason) {
  TKXKeptRow keep(log);
  EditRows(log, log.Select(select), [&] {
    mailState.SetAsInteger(state);
    reasonField.SetAsString(reason);
  });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Binding

void TdmMail::BindCorrectionRules() {
  fMail.Friend->OnChange = [this](TKXField& f) { cdsMailFriendChange(f); };
  fMail.Blacklist->OnChange = [this](TKXField& f) { cdsMailBlacklistChange(f); };
  fMail.Bounce->OnChange = [this](TKXField& f) { cdsMailBounceChange(f); };
  fMail.Delete->OnChange = [this](TKXField& f) { cdsMailDeleteChange(f); };
}

// ---------------------------------------------------------------------------------------------
// Hand-off to the buffer and counting

void TdmMail::SyncRowToBuffer() {
  TKXSync* sync = TKXSync::Instance();
  if (!sync) return;
  const TKXMailListFields& f = fMail;
  const int64_t state = f.MailState->AsInteger();
  sync->Queue(static_cast<int32_t>(f.MailID->AsInteger()), static_cast<uint8_t>(state < 0 || state > 255 ? 0 : state),
              f.Bounce->AsBoolean(), f.Delete->AsBoolean(), f.Verified->AsBoolean());
}

void TdmMail::RaiseVerified() {
  // Through the counter's setter, which also runs the check's end test.
  SetVerified(Verified + 1);
}

void TdmMail::MarkRowVerified() {
  TKXField& verified = *fMail.Verified;
  if (verified.AsBoolean()) return;
  cdsMail.Edit();
  verified.SetAsBoolean(true);
  // The user's verdict answers a header of the running check only when that check
  // received it; a row left from an earlier check counts for nothing now.
  const auto mailID = static_cast<std::int32_t>(fMail.MailID->AsInteger());
  if (!Control || Control->InRunningCheck(mailID)) RaiseVerified();
}

// Posts the row being corrected, then edits every other row of `address` that `select`
// takes, one at a time (edit, post, and hand it to the buffer when asked), and returns to
// the corrected row. An empty address names no sender, so nothing spreads from it.
void TdmMail::Propagate(const std::string& address, const TKXRowPredicate& select, const std::function<void()>& edit,
                        bool toBuffer) {
  TKXDataSet& m = cdsMail;
  TKXKeptRow keep(m);
  if (address.empty()) return;
  const TKXField& fromAddress = *fMail.FromAddress;
  const auto rows = m.Select([&](const TKXRowView& row) {
    return kx::SameTextAscii(row.AsStringView(fromAddress), address) && select(row);
  });
  EditRows(m, rows, [&] {
    edit();
    if (toBuffer) SyncRowToBuffer();
  });
}

// ---------------------------------------------------------------------------------------------
// "Bounce?"

void TdmMail::cdsMailBounceChange(TKXField& field) {
  TKXDataSet& m = cdsMail;
  if (!field.AsBoolean()) {
    TKXMailGridFocusKeeper focus;
    --MarkedForBounce;
    SyncRowToBuffer();
    m.Post();
    return;
  }
  if (!CanBounceRow()) {
    RefuseMark(m, field);
    ShowMailInfoMessage(fMail.FromMyAccount->AsBoolean() ? kCantBounceOwn : kCantBounceNoReply);
    return;
  }

  TKXMailGridFocusKeeper focus;
  TKXField& friendField = *fMail.Friend;
  TKXField& blacklist = *fMail.Blacklist;
  TKXField& mailState = *fMail.MailState;
  ++MarkedForBounce;
  SetDeleteMark();  // a bounced message is deleted as well
  SyncRowToBuffer();

  // A spam row's bounce answers the block list's verdict; the sender stays unlisted.
  const std::string address = fMail.FromAddress->AsString();
  if (fMail.Spam->AsBoolean() || !dmAntiSpam ||
      !dmAntiSpam->AddEmail(address, fMail.FromName->AsString(), false)) {
    m.Post();
    return;
  }
  ListChanged(lfEmailList);
  {
    TKXFieldChangeGuard detached({&friendField, &blacklist});
    friendField.SetAsBoolean(false);
    blacklist.SetAsBoolean(true);
    mailState.SetAsInteger(msBlacklistEmail);
    MarkRowVerified();
    SyncRowToBuffer();
  }
  TKXFieldChangeGuard detached({&friendField, &blacklist});
  Propagate(
      address, [&](const TKXRowView& row) { return !row.AsBoolean(blacklist); },
      [&] {
        friendField.SetAsBoolean(false);
        blacklist.SetAsBoolean(true);
        if (CanBounceRow()) SetBounceMark();
        SetDeleteMark();
        mailState.SetAsInteger(msBlacklistEmail);
        MarkRowVerified();
      },
      true);
}

// ---------------------------------------------------------------------------------------------
// "Delete?"

void TdmMail::cdsMailDeleteChange(TKXField& field) {
  TKXMailGridFocusKeeper focus;
  if (field.AsBoolean())
    ++MarkedForDelete;
  else
    --MarkedForDelete;
  MarkRowVerified();
  SyncRowToBuffer();
  cdsMail.Post();
}

// ---------------------------------------------------------------------------------------------
// "Friend?"

void TdmMail::cdsMailFriendChange(TKXField& field) {
  TKXDataSet& m = cdsMail;
  TKXField& blacklist = *fMail.Blacklist;
  TKXField& mailState = *fMail.MailState;
  const std::string address = fMail.FromAddress->AsString();

  if (field.AsBoolean()) {
    if (address.empty() || fMail.From->AsString().empty()) {
      RefuseMark(m, field);
      ShowMailInfoMessage(kCantFriendEmpty);
      return;
    }
    TKXMailGridFocusKeeper focus;
    {
      TKXFieldChangeGuard detached(blacklist);
      blacklist.SetAsBoolean(false);
    }
    ClearBounceMark();
    ClearDeleteMark();
    mailState.SetAsInteger(msFriendEmail);
    MarkRowVerified();
    SyncRowToBuffer();
    if (dmAntiSpam) dmAntiSpam->SetEmail(address, fMail.FromName->AsString(), true);
    ListChanged(lfEmailList);
    TKXFieldChangeGuard detached({&field, &blacklist});
    Propagate(
        address, [&](const TKXRowView& row) { return !row.AsBoolean(field); },
        [&] {
          field.SetAsBoolean(true);
          blacklist.SetAsBoolean(false);
          ClearBounceMark();
          ClearDeleteMark();
          mailState.SetAsInteger(msFriendEmail);
          MarkRowVerified();
        },
        true);
    return;
  }

  if (blacklist.AsBoolean()) {
    m.Post();
    return;
  }
  // The sender is unlisted again: its rows read as the block lists left them.
  TKXMailGridFocusKeeper focus;
  TKXField& spam = *fMail.Spam;
  auto unlisted = [&] { mailState.SetAsInteger(spam.AsBoolean() ? msSpam : msNormal); };
  unlisted();
  SyncRowToBuffer();
  if (dmAntiSpam) dmAntiSpam->RemoveEmail(address);
  ListChanged(lfEmailList);
  TKXFieldChangeGuard detached(field);
  Propagate(
      address, [&](const TKXRowView& row) { return row.AsBoolean(field); },
      [&] {
        field.SetAsBoolean(false);
        unlisted();
      },
      true);
}

// ---------------------------------------------------------------------------------------------
// "Blacklist?"

void TdmMail::cdsMailBlacklistChange(TKXField& field) {
  TKXDataSet& m = cdsMail;
  TKXField& friendField = *fMail.Friend;
  TKXField& mailState = *fMail.MailState;
  const std::string address = fMail.FromAddress->AsString();

  if (!field.AsBoolean()) {
    if (friendField.AsBoolean()) {
      m.Post();
      return;
    }
    TKXMailGridFocusKeeper focus;
    TKXField& spam = *fMail.Spam;
    auto unlisted = [&] {
      ClearBounceMark();
      ClearDeleteMark();
      mailState.SetAsInteger(spam.AsBoolean() ? msSpam : msNormal);
    };
    unlisted();
    SyncRowToBuffer();
    if (dmAntiSpam) dmAntiSpam->RemoveEmail(address);
    ListChanged(lfEmailList);
    TKXFieldChangeGuard detached(field);
    Propagate(
        address, [&](const TKXRowView& row) { return row.AsBoolean(field); },
        [&] {
          field.SetAsBoolean(false);
          unlisted();
        },
        true);
    return;
  }

  if (!CanBlacklistRow()) {
    RefuseMark(m, field);
    ShowMailInfoMessage(fMail.FromMyAccount->AsBoolean() ? kCantBlacklistOwn : kCantBlacklistEmpty);
    return;
  }

  TKXMailGridFocusKeeper focus;
  const TKXPKOptionValues options = Options();
  auto blacklisted = [&] {
    if (options.BLEmailAutoBounce && CanBounceRow()) SetBounceMark();
    if (options.BLEmailAutoDelete) SetDeleteMark();
    mailState.SetAsInteger(msBlacklistEmail);
    MarkRowVerified();
  };
  {
    TKXFieldChangeGuard detached(friendField);
    friendField.SetAsBoolean(false);
  }
  blacklisted();
  SyncRowToBuffer();
  if (dmAntiSpam) dmAntiSpam->SetEmail(address, fMail.FromName->AsString(), false);
  ListChanged(lfEmailList);
  TKXFieldChangeGuard detached({&field, &friendField});
  Propagate(
      address, [&](const TKXRowView& row) { return !row.AsBoolean(field); },
      [&] {
        friendField.SetAsBoolean(false);
        field.SetAsBoolean(true);
        blacklisted();
      },
      true);
}

// ---------------------------------------------------------------------------------------------
// A domain over the mail list

void TdmMail::UpdateMailDomainState(std::string_view domain, int state) {
  ListChanged(lfDomainList);
  TKXDataSet& m = cdsMail;
  TKXKeptRow keep(m);
  const TKXField& fromAddress = *fMail.FromAddress;
  const TKXField& rowState = *fMail.MailState;
  // Rows decided by the sender's own address keep that decision.
  const auto rows = m.Select([&](const TKXRowView& row) {
    const int64_t s = row.AsInteger(rowState);
    return InDomain(row.AsStringView(fromAddress), domain) && s != msFriendEmail && s != msBlacklistEmail;
  });
  if (rows.empty()) return;

  TKXField& friendField = *fMail.Friend;
  TKXField& blacklist = *fMail.Blacklist;
  TKXField& bounce = *fMail.Bounce;
  TKXField& del = *fMail.Delete;
  TKXField& mailState = *fMail.MailState;
  TKXField& spam = *fMail.Spam;
  TKXField& verified = *fMail.Verified;
  const TKXPKOptionValues options = Options();
  TKXFieldChangeGuard detached({&friendField, &blacklist, &bounce, &del});

  EditRows(m, rows, [&] {
    const bool hadBounce = bounce.AsBoolean(), hadDelete = del.AsBoolean(), wasVerified = verified.AsBoolean();
    const int64_t hadState = mailState.AsInteger();
    switch (state) {
      case dsFriend:
        friendField.SetAsBoolean(true);
        blacklist.SetAsBoolean(false);
        ClearBounceMark();
        ClearDeleteMark();
        mailState.SetAsInteger(msFriendDomain);
        MarkRowVerified();
        break;
      case dsBlacklisted:
        friendField.SetAsBoolean(false);
        blacklist.SetAsBoolean(true);
        if (options.BLDomainAutoBounce && CanBounceRow()) SetBounceMark();
        if (options.BLDomainAutoDelete) SetDeleteMark();
        mailState.SetAsInteger(msBlacklistDomain);
        MarkRowVerified();
        break;
      default:  // removed or neutralized: the row reads as the block lists left it
        friendField.SetAsBoolean(false);
        blacklist.SetAsBoolean(false);
        if (spam.AsBoolean()) {
          if (options.SpamAutoBounce && CanBounceRow()) SetBounceMark();
          if (options.SpamAutoDelete) SetDeleteMark();
          mailState.SetAsInteger(msSpam);
        } else {
          mailState.SetAsInteger(msNormal);
        }
        break;
    }
    // The buffer hears of every row whose marks, state or verdict moved; a row that only
    // lost its list columns is left alone there, so a verdict the buffer took meanwhile
    // is not overwritten by stale values.
    if (bounce.AsBoolean() != hadBounce || del.AsBoolean() != hadDelete || verified.AsBoolean() != wasVerified ||
        mailState.AsInteger() != hadState || state == dsFriend || state == dsBlacklisted)
      SyncRowToBuffer();
  });
}

// ---------------------------------------------------------------------------------------------
// The mail log

void TdmMail::UpdateMailLogDomainState(std::string_view domain, int state) {
  TKXField& from = *fMailLog.From;
  TKXField& mailState = *fMailLog.MailState;
  TKXField& reason = *fMailLog.Reason;
  const auto select = [&](const TKXRowView& row) {
    const int64_t s = row.AsInteger(mailState);
    return s != msFriendEmail && s != msBlacklistEmail && InDomain(LoggedAddress(row.AsStringView(from)), domain);
  };
  switch (state) {
    case dsFriend: RestateLogRows(cdsMailLog, mailState, reason, select, msFriendDomain, kReasonDomain); break;
    case dsBlacklisted:
      RestateLogRows(cdsMailLog, mailState, reason, select, msBlacklistDomain, kReasonDomain);
      break;
    default: RestateLogRows(cdsMailLog, mailState, reason, select, msNormal, ""); break;
  }
}

void TdmMail::UpdateMailLogEmailState(std::string_view fromText, int state) {
  const TKXField& from = *fMailLog.From;
  TKXField& mailState = *fMailLog.MailState;
  RestateLogRows(
      cdsMailLog, mailState, *fMailLog.Reason,
      [&](const TKXRowView& row) {
        return row.AsInteger(mailState) != state && kx::SameTextAscii(row.AsStringView(from), fromText);
      },
      state, state != 0 ? kReasonEmail : "");
}
