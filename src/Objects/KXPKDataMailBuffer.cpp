#include "Objects/KXPKDataMailBuffer.h"

#include <QLocale>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"
#include "platform/KXMessages.h"
#include "platform/KXText.h"
#include "protocols/MlEMailAddress.h"
#include "protocols/MlHeaderList.h"
#include "protocols/MlMessage.h"
#include "protocols/MlUtils.h"

std::atomic<int32_t> gNextMailID{1};
TdmMailBuffer* dmMailBuffer = nullptr;

namespace {

constexpr int kHostWidth = 100;  // POP3 and POP3UserName
constexpr int kRelayWidth = 15;
constexpr int kOriginWidth = 30;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal number of up to nine digits; false for anything else.
bool ParseDecimal(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int value = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// Header values of the letter never carry a line break or NUL of anybody else's making.
std::string NoControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

bool IsBadStamp(uint8_t state) { return state >= msHashCashFuturistic && state <= msHashCashInvalid; }

// Kilobytes with four decimals, as ten-thousandths, rounded half up; 0 when unknown.
int64_t SizeInKilobytes(int64_t bytes) {
  if (bytes <= 0) return 0;
  return (bytes / 1024) * 10000 + ((bytes % 1024) * 10000 + 512) / 1024;
}

const char* const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// The relay pattern [(\[ ]\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}[)\] ] matched at `i`; `end` is set
// past the closing delimiter. Each group must be the whole digit run up to its separator
// (a longer run can never be followed by one), so no backtracking is needed.
inline bool RelayMatchAt(std::string_view text, size_t i, size_t& end) {
  const size_t n = text.size();
  char open = text[i];
  if ((open != '(' && open != '[' && open != ' ') || i + 1 >= n || !IsDigit(text[i + 1])) return false;
  size_t j = i + 1;
  for (int group = 0; group < 4; ++group) {
    size_t start = j;
    while (j < n && IsDigit(text[j]) && j - start < 4) ++j;
    size_t digits = j - start;
    if (digits < 1 || digits > 3 || j >= n) return false;
    char next = text[j];
    if (group < 3 ? next != '.' : (next != ')' && next != ']' && next != ' ')) return false;
    ++j;
  }
  end = j;
  return true;
}

}  // namespace

struct TdmMailBuffer::Verdict {
  bool verified = false;
  uint8_t state = msNormal;
  bool byFilter = false;
  TKXFilterDetails filter;
};

TdmMailBuffer::TdmMailBuffer() : filterTexts_(std::make_unique<TKXFilterTexts>()) { DefineTable(); }

TdmMailBuffer::~TdmMailBuffer() {
  TKXLockGuard guard(BufferLock);
  if (cdsMailBuffer.Active()) cdsMailBuffer.Close();
  if (dmMailBuffer == this) dmMailBuffer = nullptr;
}

void TdmMailBuffer::DefineTable() {
  TKXDataSet& t = cdsMailBuffer;
  fMailID_ = &t.AddField("MailID", TKXFieldType::Integer);
  fMsgNum_ = &t.AddField("MsgNum", TKXFieldType::Integer);
  // The sender's whole text is kept: the letter is addressed from it, and a cut text could
  // name another address.
  fFrom_ = &t.AddField("From", TKXFieldType::Memo);
  fPOP3_ = &t.AddField("POP3", TKXFieldType::String, kHostWidth);
  fPOP3UserName_ = &t.AddField("POP3UserName", TKXFieldType::String, kHostWidth);
  fMailRelayIP_ = &t.AddField("MailRelayIP", TKXFieldType::String, kRelayWidth);
  fMailRelayIP_->SetDisplayLabel("Mail Relay IP");
  fSpam_ = &t.AddField("Spam", TKXFieldType::Boolean);
  fVerified_ = &t.AddField("Verified", TKXFieldType::Boolean);
  fDelete_ = &t.AddField("Delete", TKXFieldType::Boolean);
  fDelete_->SetDisplayLabel("Delete?");
  fBounce_ = &t.AddField("Bounce", TKXFieldType::Boolean);
  fBounce_->SetDisplayLabel("Bounce?");
  fAlreadyBounced_ = &t.AddField("AlreadyBounced", TKXFieldType::Boolean);
  fFromMyAccount_ = &t.AddField("FromMyAccount", TKXFieldType::Boolean);
  fBlacklistOrigin_ = &t.AddField("BlacklistOrigin", TKXFieldType::String, kOriginWidth);
  fBlacklistOrigin_->SetDisplayLabel("Blacklist Origin");
  // The folder is selected again by name for deleting: kept whole.
  fIMAPMailFolder_ = &t.AddField("IMAPMailFolder", TKXFieldType::Memo);
  fHeader_ = &t.AddField("Header", TKXFieldType::Memo);
  fMailState_ = &t.AddField("MailState", TKXFieldType::SmallInt);
  fTrustedSource_ = &t.AddField("TrustedSource", TKXFieldType::Boolean);
  fAttended_ = &t.AddField("Attended", TKXFieldType::Boolean);
  // A letter to this row could not be sent in the running bounce pass.
  fBounceFailed_ = &t.AddField("BounceFailed", TKXFieldType::Boolean, 0, TKXFieldKind::Internal);
  // The message's identity on its server, read back by the delete pass (never cut short:
  // a shortened identity could match another message).
  fUniqueID_ = &t.AddField("UniqueID", TKXFieldType::Memo, 0, TKXFieldKind::Internal);
  fUIDValidity_ = &t.AddField("UIDValidity", TKXFieldType::Memo, 0, TKXFieldKind::Internal);
  fMessageID_ = &t.AddField("MessageID", TKXFieldType::Memo, 0, TKXFieldKind::Internal);
  // MailIDs are unique by construction (one process-wide counter), so the index only
  // orders the rows and spares the uniqueness test on every append.
  t.AddIndex("cdsMailBufferMailIDX", {"MailID"});
  t.SetIndexName("cdsMailBufferMailIDX");
  t.OnNewRecord = [this](TKXDataSet&) {
    fMailID_->SetAsInteger(gNextMailID.fetch_add(1));
    fAttended_->SetAsBoolean(false);
  };
  t.CreateDataSet();
}

size_t TdmMailBuffer::Count() {
  TKXLockGuard guard(BufferLock);
  return cdsMailBuffer.RowCount();
}

const TKXCurrentAccount& TdmMailBuffer::Account() const {
  const TKXCurrentAccount* account = account_ ? account_ : CurrentAccount;
  if (!account) throw Exception("The header buffer has no current account.");
  return *account;
}

const TKXPKOptionValues& TdmMailBuffer::Options() const {
  const TKXPKOptionValues* options = settings_ ? settings_ : AppSettings;
  if (!options) throw Exception("The header buffer has no settings.");
  return *options;
}

TdmAntiSpam& TdmMailBuffer::AntiSpam() const {
  TdmAntiSpam* store = antiSpam_ ? antiSpam_ : dmAntiSpam;
  if (!store) throw Exception("The header buffer has no anti-spam store.");
  return *store;
}

double TdmMailBuffer::CurrentTime() const { return Now ? Now() : kx::Now(); }

TKXSendResult TdmMailBuffer::Send(unsigned msg, std::unique_ptr<TKXMessageObject> object, std::intptr_t wParam,
                                  std::intptr_t lParam) {
  return kx::SendMessage(ControllerWindow(), msg, std::move(object), wParam, lParam);
}

void TdmMailBuffer::HandOver(unsigned msg, std::unique_ptr<TKXMessageObject> object) {
  kx::HandOverMessage(ControllerWindow(), msg, std::move(object), 0, 0);
}

bool TdmMailBuffer::LocateMailID(int32_t mailID) {
  TKXRowId id = cdsMailBuffer.Lookup("MailID", TKXValue(mailID));
  return id != kNoRow && cdsMailBuffer.GotoRow(id);
}

bool TdmMailBuffer::IsAccountRow(const TKXRowView& row, const std::string& host, const std::string& user) const {
  // The table keeps the first 100 characters; compare what it could keep.
  return row.AsStringView(*fPOP3_) == kx::TruncateToChars(host, kHostWidth) &&
         row.AsStringView(*fPOP3UserName_) == kx::TruncateToChars(user, kHostWidth);
}

// ---- Building blocks -------------------------------------------------------------------------------------

bool TdmMailBuffer::CanBounce(const TMlEMailAddressItem& sender, bool fromMyAccount) {
  const std::string& address = sender.Address;
  // (With an address, the sender's composed text is never empty either.)
  if (fromMyAccount || address.empty()) return false;
  size_t at = address.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= address.size()) return false;
  if (address.compare(0, 2, "*@") == 0) return false;
  // A letter goes to one mailbox only. A stranger's From text that the forgiving address
  // parse read as one "address" holding several (or anything that would change the
  // envelope or the header it lands in) is not answered at all.
  if (address.find('@', at + 1) != std::string::npos) return false;
  for (unsigned char c : address)
    if (c <= ' ' || c == 0x7F || c == ',' || c == ';' || c == '<' || c == '>' || c == '"') return false;
  return true;
}

bool TdmMailBuffer::CanBounce(const TMlEMailAddressItem& sender) {
  return CanBounce(sender, cdsMailBuffer.RecordCount() > 0 && fFromMyAccount_->AsBoolean());
}

std::vector<std::string> TdmMailBuffer::FindRelayIPs(std::string_view text) {
  std::vector<std::string> found;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    if (RelayMatchAt(text, i, end)) {
      found.emplace_back(text.substr(i + 1, end - i - 2));
      i = end;  // the next search starts after this match, as a pattern search would
    } else {
      ++i;
    }
  }
  return found;
}

std::string TdmMailBuffer::FindRelayIP(std::string_view text) {
  size_t end = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (RelayMatchAt(text, i, end)) return std::string(text.substr(i + 1, end - i - 2));
  return std::string();
}

namespace {

// The date of "6 Jan 2007 ..." (day, month name, year); false when it cannot be read.
bool TryParseDayMonthYear(std::string_view text, double& date) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; ++m) {
    size_t at = text.find(kMonths[m]);
    if (at == std::string_view::npos) continue;
    int day = 0, year = 0;
    std::string_view yearText = at + 4 < text.size() ? text.substr(at + 4, 4) : std::string_view();
    // A day or year that is not a plain number, or a date that does not exist, cannot be
    // read; only the first month name found counts.
    return ParseDecimal(kx::Trim(text.substr(0, at)), day) && ParseDecimal(kx::Trim(yearText), year) &&
           kx::TryEncodeDate(year, m + 1, day, date);
  }
  return false;
}

// The value of the first header line with that name exactly as TMlHeaderList::Values
// gives it (continuation lines unfolded when the list unfolds: every piece trimmed, the
// pieces that are not empty joined by single blanks), built in `storage` only when there
// is more than one piece.
std::string_view FirstValue(const TMlHeaderList& headers, std::string_view name, std::string& storage) {
  const int index = headers.IndexOfName(name);
  if (index < 0) return {};
  const std::vector<std::string>& lines = headers.Lines();
  auto piece = [&](size_t i) {
    std::string_view line = lines[i];
    if (i == static_cast<size_t>(index)) {
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) line.remove_prefix(colon + 1);
    }
    return kx::Trim(line);
  };
  size_t end = static_cast<size_t>(index) + 1;
  if (headers.UnfoldLines)
    while (end < lines.size() && !lines[end].empty() && (lines[end][0] == ' ' || lines[end][0] == '\t')) ++end;
  if (end == static_cast<size_t>(index) + 1) return piece(static_cast<size_t>(index));
  storage.clear();
  for (size_t i = static_cast<size_t>(index); i < end; ++i) {
    const std::string_view p = piece(i);
    if (p.empty()) continue;
    if (!storage.empty()) storage += ' ';
    storage.append(p);
  }
  return storage;
}

}  // namespace

double TdmMailBuffer::ParseDayMonthYear(std::string_view text, double today) {
  double date = 0;
  return TryParseDayMonthYear(text, date) ? date : today;
}

double TdmMailBuffer::ParseReceivedDate(const TMlMessage& message) const {
  // The weekday markers in the order they are tried: the first of this list that occurs
  // anywhere counts, wherever it stands.
  static const char* const kMarkers[7] = {"Sun,", "Sat,", "Fri,", "Thu,", "Wed,", "Tue,", "Mon,"};
  // The worker's scratch for the value, kept from header to header.
  thread_local std::string storage;
  const std::string_view value = FirstValue(message.Headers, "Received", storage);
  // One pass notes the first place of each "; Ddd," in the value.
  size_t first[7];
  std::fill(std::begin(first), std::end(first), std::string::npos);
  for (size_t at = value.find("; "); at != std::string::npos; at = value.find("; ", at + 1)) {
    if (at + 6 > value.size()) break;
    for (int k = 0; k < 7; ++k)
      if (first[k] == std::string::npos && value.compare(at + 2, 4, kMarkers[k]) == 0) first[k] = at;
  }
  for (size_t at : first) {
    if (at == std::string::npos) continue;
    std::string_view text = at + 7 < value.size() ? value.substr(at + 7, 20) : std::string_view();
    double date = 0;
    if (TryParseDayMonthYear(text, date)) return date;
    break;
  }
  // Unreadable: the check goes on with today.
  return kx::DateOf(CurrentTime());
}

std::string TdmMailBuffer::WeekdayName() const {
  int64_t days = kx::DayNumber(CurrentTime());
  // Day 0 (30 December 1899) was a Saturday.
  return kWeekdays[((days % 7) + 7 + 6) % 7];
}

// ---- Check -------------------------------------------------------------------------------------

void TdmMailBuffer::Judge(TMlMessage& message, double received, TKXFilterTexts& texts, Verdict& verdict) {
  TdmAntiSpam& antiSpam = AntiSpam();
  auto filterSlot = [&](int slot) {
    int status = 0;
    if (!antiSpam.ApplyFilters(texts, slot, verdict.filter, status)) return false;
    verdict.verified = true;
    verdict.byFilter = true;
    verdict.state = status == fsFriend ? msFriendFilter : status == fsBlacklisted ? msBlacklistFilter : msNormal;
    return true;
  };
  if (filterSlot(fpBeforeEmailList)) return;
  const std::string& address = message.From.Address;
  uint8_t listState = 0;
  if (antiSpam.LookupEmail(address, listState)) {
    verdict.verified = true;
    verdict.state = listState == esFriend ? msFriendEmail : msBlacklistEmail;
    return;
  }
  if (filterSlot(fpBeforeDomainList)) return;
  // The text after the first at-sign (the whole address without one), as ExtractDomain
  // gives it.
  const size_t at = address.find('@');
  const std::string_view domain =
      at == std::string::npos ? std::string_view(address) : std::string_view(address).substr(at + 1);
  if (antiSpam.LookupDomain(domain, listState)) {
    verdict.verified = true;
    verdict.state = listState == dsFriend ? msFriendDomain : msBlacklistDomain;
    return;
  }
  if (filterSlot(fpAfterDomainList)) return;
  if (Options().HashCashUseHashCash) {
    uint8_t stamp = hcNotFound;
    if (antiSpam.CheckHashCash(Account().Email, message.Headers, received, stamp) && stamp >= hcValid &&
        stamp <= hcInvalid) {
      verdict.verified = true;
      verdict.state = static_cast<uint8_t>(msHashCashValid + (stamp - hcValid));
      return;
    }
  }
  verdict.verified = false;
  verdict.state = msNormal;
}

void TdmMailBuffer::AddHeader(int32_t msgNum, int32_t msgCount, const std::string& imapFolder, int64_t sizeInBytes,
                              TMlMessage& message, const TKXMailIdentity* identity) {
  // The header is judged and its row's texts are made before the table is taken: the
  // block-list workers need the table between two headers, and waiting for a whole
  // judgement made them sleep and be woken for each one.
  TKXLockGuard judging(JudgeLock);
  const TKXCurrentAccount& account = Account();
  const TKXPKOptionValues& options = Options();

  message.Headers.UnfoldLines = true;
  const TMlEMailAddressItem& sender = message.From;
  std::string fromText = sender.Text();
  std::string toText = message.Recipients.EMailAddresses();
  // The account's own address, whatever its letter case.
  const bool fromMyAccount = kx::SameTextAscii(sender.Address, account.Email);
  // The whole header as Headers.Text() gives it, in storage kept from header to header.
  std::string& headerText = headerText_;
  headerText.clear();
  for (const std::string& line : message.Headers.Lines()) headerText.append(line).append("\r\n");
  const double received = ParseReceivedDate(message);

  // The filters test texts that the row and the message need anyway: built once.
  TKXFilterTexts& texts = *filterTexts_;
  texts.Reset(message);
  texts.Use(ftFrom, fromText);
  texts.Use(ftTo, toText);
  texts.Use(ftAnyHeader, headerText);
  Verdict verdict;
  Judge(message, received, texts, verdict);
  const uint8_t state = verdict.state;
  const bool trusted = state == msBlacklistFilter && verdict.filter.Trusted;

  bool bounce = false, del = false;
  if (verdict.verified) {
    bool bounceWorthy = (state == msBlacklistEmail && options.BLEmailAutoBounce) ||
                        (state == msBlacklistDomain && options.BLDomainAutoBounce) ||
                        (state == msBlacklistFilter && verdict.filter.AutoBounce);
    if (bounceWorthy || (IsBadStamp(state) && options.HashCashInvalidAutoBounce))
      bounce = CanBounce(sender, fromMyAccount);
    del = (state == msBlacklistEmail && options.BLEmailAutoDelete) ||
          (state == msBlacklistDomain && options.BLDomainAutoDelete) ||
          (state == msBlacklistFilter && verdict.filter.AutoDelete) ||
          (IsBadStamp(state) && options.HashCashInvalidAutoDelete);
  }
  const std::string relay = FindRelayIP(headerText);

  // The message for the main thread is built before the row exists, so that a failure
  // leaves no row behind that the grid never heard of.
  auto header = std::make_unique<TKXMessageHeader>();
  header->AccountName = account.Name;
  header->MsgNum = msgNum;
  header->MsgCount = msgCount;
  header->Size = SizeInKilobytes(sizeInBytes);
  header->From = std::move(fromText);
  header->FromName = sender.Name;
  header->FromAddress = sender.Address;
  header->To = std::move(toText);
  header->Sender = message.Sender.Text();
  header->Subject = message.Subject;
  header->Date = message.Date;
  header->ActualReceived = received;
  header->IMAPFolder = imapFolder;
  header->MailState = state;
  if (verdict.byFilter) {
    header->VeficationSource = verdict.filter.Name;
    header->ForegroundColor = verdict.filter.Foreground;
    header->BackgroundColor = verdict.filter.Background;
    header->FontStyle = static_cast<int16_t>(verdict.filter.FontStyle);
  }
  header->Bounce = bounce;
  header->Delete = del;
  header->Verified = verdict.verified;
  header->HasAttachment = ml::FindText("multipart/mixed", message.ContentType) != std::string_view::npos;
  header->Priority = message.Priority;
  header->TrustedSource = trusted;

  // The header is queued for the main thread before the row can be taken by a block-list
  // worker, so that its verdict never overtakes it; but when the queue is full the wait for
  // the main thread comes after the table is let go, so that the workers go on meanwhile.
  kx::TKXHandOver handOver;
  TKXLockGuard guard(BufferLock);
  TKXDataSet& t = cdsMailBuffer;
  t.Append();
  try {
    fPOP3_->SetAsString(account.Host);
    fPOP3UserName_->SetAsString(account.UserName);
    fIMAPMailFolder_->SetAsString(imapFolder);
    fMsgNum_->SetAsInteger(msgNum);
    fFrom_->SetAsString(header->From);
    fFromMyAccount_->SetAsBoolean(fromMyAccount);
    fHeader_->SetAsString(headerText);
    fVerified_->SetAsBoolean(verdict.verified);
    fMailState_->SetAsInteger(state);
    fTrustedSource_->SetAsBoolean(trusted);
    fBounce_->SetAsBoolean(bounce);
    fDelete_->SetAsBoolean(del);
    // Spam, AlreadyBounced and BounceFailed start empty, which reads as false.
    fMailRelayIP_->SetAsString(relay);
    if (identity) {
      fUniqueID_->SetAsString(identity->UniqueID);
      fUIDValidity_->SetAsString(identity->UIDValidity);
      fMessageID_->SetAsString(identity->MessageID);
    } else {
      fMessageID_->SetAsString(message.MsgId);
    }
    header->MailID = static_cast<int32_t>(fMailID_->AsInteger());
    t.Post();
  } catch (...) {
    if (t.State() != TKXDataSetState::Browse) t.Cancel();
    throw;
  }
  handOver = kx::BeginHandOverMessage(ControllerWindow(), WM_PK_HEADER, std::move(header), 0, 0);
}

void TdmMailBuffer::DropAccount() {
  TKXLockGuard guard(BufferLock);
  const std::string host(kx::TruncateToChars(Account().Host, kHostWidth));
  const std::string user(kx::TruncateToChars(Account().UserName, kHostWidth));
  Send(WM_PK_GRIDFREEZE, nullptr, 0, 0);
  struct Thaw {
    ~Thaw() { TdmMailBuffer::Send(WM_PK_GRIDFREEZE, nullptr, 1, 0); }
  } thaw;
  TKXDataSet& t = cdsMailBuffer;
  auto ofAccount = [&](const TKXRowView& row) {
    return kx::SameTextAscii(row.AsStringView(*fPOP3_), host) &&
           kx::SameTextAscii(row.AsStringView(*fPOP3UserName_), user);
  };
  for (TKXRowId id : t.Select(ofAccount)) {
    if (!t.GotoRow(id)) continue;
    int32_t mailID = static_cast<int32_t>(fMailID_->AsInteger());
    Send(WM_PK_REMOVED, nullptr, mailID, 0);
    t.Delete();
  }
  // Deletions not yet renumbered belong to rows that are gone now.
  std::erase_if(deleted_, [&](const Deleted& d) {
    return kx::SameTextAscii(d.host, host) && kx::SameTextAscii(d.user, user);
  });
}

// ---- Block lists --------------------------------------------------------------------------------

void TdmMailBuffer::NextUnverified(int32_t& mailID, std::string& header) {
  if (mailID != -1) return;
  TKXLockGuard guard(BufferLock);
  TKXDataSet& t = cdsMailBuffer;
  // Rows are in MailID order and every row below unverifiedFrom_ is verified or taken, so
  // the search starts there instead of at the first row each time (four workers asking
  // after every header of a large mailbox made this the check's slowest step).
  size_t first = 0, last = t.RowCount();
  while (first < last) {
    const size_t middle = first + (last - first) / 2;
    if (t.RowAt(middle).AsInteger(*fMailID_) < unverifiedFrom_) {
      first = middle + 1;
    } else {
      last = middle;
    }
  }
  for (size_t i = first, n = t.RowCount(); i < n; ++i) {
    TKXRowView row = t.RowAt(i);
    if (row.AsBoolean(*fVerified_) || row.AsBoolean(*fAttended_)) continue;
    TKXRowId id = row.Id();
    t.GotoRow(id);
    t.Edit();
    fAttended_->SetAsBoolean(true);
    t.Post();
    TKXRowView taken = t.Row(id);
    mailID = static_cast<int32_t>(taken.AsInteger(*fMailID_));
    header = taken.AsString(*fHeader_);
    unverifiedFrom_ = mailID + 1;
    return;
  }
  if (t.RowCount() > 0) unverifiedFrom_ = static_cast<int32_t>(t.RowAt(t.RowCount() - 1).AsInteger(*fMailID_)) + 1;
  if (OnRBLPhaseOff) OnRBLPhaseOff();
}

void TdmMailBuffer::SetRBLResult(int32_t mailID, bool listed, const std::string& serverName, bool trusted) {
  std::unique_lock<TKXLock> guard(BufferLock);
  TKXDataSet& t = cdsMailBuffer;
  if (!LocateMailID(mailID) || fVerified_->AsBoolean()) return;
  auto spam = std::make_unique<TKXMessageSpam>();
  spam->MailID = mailID;
  spam->Listed = listed;
  t.Edit();
  try {
    fVerified_->SetAsBoolean(true);
    if (listed) {
      spam->Server = serverName;
      spam->TrustedSource = trusted;
      fSpam_->SetAsBoolean(true);
      fBlacklistOrigin_->SetAsString(serverName);
      fMailState_->SetAsInteger(msSpam);
      fTrustedSource_->SetAsBoolean(trusted);
      const TKXPKOptionValues& options = Options();
      if (options.SpamAutoBounce) {
        TMlEMailAddressItem sender;
        bool parsed = true;
        try {
          sender.SetText(fFrom_->AsString());
        } catch (const EMlEmailParseError&) {
          parsed = false;
        }
        if (parsed && CanBounce(sender, fFromMyAccount_->AsBoolean())) fBounce_->SetAsBoolean(true);
      }
      if (options.SpamAutoDelete) fDelete_->SetAsBoolean(true);
    }
    t.Post();
  } catch (...) {
    if (t.State() != TKXDataSetState::Browse) t.Cancel();
    throw;
  }
  // The row has its verdict; the main thread hears of it without the buffer being held
  // meanwhile. The verdict cannot overtake the row's header: the header was queued before
  // the row could be taken, and a row removed meanwhile is simply not found there.
  guard.unlock();
  HandOver(WM_PK_RBLRESULT, std::move(spam));
}

// ---- Corrections and look-ups ------------------------------------------------------------------

void TdmMailBuffer::ApplyAction(std::unique_ptr<TKXMessageAction> action) {
  if (!action) return;
  TKXLockGuard guard(BufferLock);
  TKXDataSet& t = cdsMailBuffer;
  if (!LocateMailID(action->MailID)) return;  // dropped or deleted meanwhile
  // A row made unverified again waits for the block lists like a new one.
  if (!action->Verified) unverifiedFrom_ = std::min(unverifiedFrom_, action->MailID);
  t.Edit();
  try {
    fBounce_->SetAsBoolean(action->Bounce);
    fDelete_->SetAsBoolean(action->Delete);
    fMailState_->SetAsInteger(action->MailState);
    fVerified_->SetAsBoolean(action->Verified);
    t.Post();
  } catch (...) {
    if (t.State() != TKXDataSetState::Browse) t.Cancel();
    throw;
  }
}

int32_t TdmMailBuffer::GetHeaderInfo(int32_t mailID, std::string& header) {
  TKXLockGuard guard(BufferLock);
  TKXRowView row = cdsMailBuffer.Row(cdsMailBuffer.Lookup("MailID", TKXValue(mailID)));
  if (!row) return -1;
  header = row.AsString(*fHeader_);
  return static_cast<int32_t>(row.AsInteger(*fMsgNum_));
}

void TdmMailBuffer::ClearBuffer() {
  // The phases are off, but a worker may still be on its way out holding the lock while it
  // waits for the main thread to take a header (the user stopped the check and cleared the
  // list at once). The main thread serves such messages while it waits for the lock, so
  // that neither waits for the other for ever.
  if (kx::IsMainThread()) {
    while (!kx::WaitServingMessages([this] { return BufferLock.try_lock(); }, std::chrono::milliseconds(10))) {
    }
  } else {
    BufferLock.lock();
  }
  std::lock_guard<TKXLock> guard(BufferLock, std::adopt_lock);
  cdsMailBuffer.EmptyDataSet();
  deleted_.clear();
}

// ---- Processing -----------------------------------------------------------------------------------

bool TdmMailBuffer::Admitted(const TKXRowView& row) const {
  const TKXPKOptionValues& o = Options();
  const bool trusted = row.AsBoolean(*fTrustedSource_);
  switch (row.AsInteger(*fMailState_)) {
    case msBlacklistEmail: return o.ProcessBLEmail;
    case msBlacklistDomain: return o.ProcessBLDomain;
    case msSpam: return o.ProcessSpam && (!o.ProcessTrustedRBL || trusted);
    case msBlacklistFilter: return o.ProcessBLFilter && (!o.ProcessTrustedFilter || trusted);
    default: return false;
  }
}

int32_t TdmMailBuffer::NextToBounce(const std::string& host, const std::string& user, TMlMessage& message) {
  TKXLockGuard guard(BufferLock);
  TKXDataSet& t = cdsMailBuffer;
  const bool automatic = AutoProcessMode && AutoProcessMode();
  for (size_t i = 0; i < t.RowCount(); ++i) {
    TKXRowView row = t.RowAt(i);
    if (!row.AsBoolean(*fBounce_) || row.AsBoolean(*fBounceFailed_) || !IsAccountRow(row, host, user)) continue;
    if (automatic && !Admitted(row)) continue;
    TKXRowId id = row.Id();
    t.GotoRow(id);
    // Only a sender that may be answered gets a letter; any other row keeps its mark
    // (so it is not deleted either) and is passed over.
    TMlEMailAddressItem sender;
    bool parsed = true;
    try {
      sender.SetText(fFrom_->AsString());
    } catch (const EMlEmailParseError&) {
      parsed = false;
    }
    if (!parsed || !CanBounce(sender, fFromMyAccount_->AsBoolean())) {
      t.Edit();
      fBounceFailed_->SetAsBoolean(true);
      t.Post();
      continue;
    }
    BuildBounceMessage(message);
    return static_cast<int32_t>(fMailID_->AsInteger());
  }
  // The pass is over: letters that failed may be tried again by the next processing run.
  for (TKXRowId id : t.Select([&](const TKXRowView& row) {
         return row.AsBoolean(*fBounceFailed_) && IsAccountRow(row, host, user);
       })) {
    if (!t.GotoRow(id)) continue;
    t.Edit();
    fBounceFailed_->SetAsBoolean(false);
    t.Post();
  }
  return -1;
}

int32_t TdmMailBuffer::NextToDelete(const std::string& host, const std::string& user, int32_t& msgNum,
                                    std::string& imapFolder) {
  TKXLockGuard guard(BufferLock);
  TKXDataSet& t = cdsMailBuffer;
  const bool automatic = AutoProcessMode && AutoProcessMode();
  for (size_t i = 0, n = t.RowCount(); i < n; ++i) {
    TKXRowView row = t.RowAt(i);
    if (!row.AsBoolean(*fDelete_) || row.AsBoolean(*fBounce_) || !IsAccountRow(row, host, user)) continue;
    if (automatic && !Admitted(row)) continue;
    msgNum = static_cast<int32_t>(row.AsInteger(*fMsgNum_));
    imapFolder = row.AsString(*fIMAPMailFolder_);
    return static_cast<int32_t>(row.AsInteger(*fMailID_));
  }
  return -1;
}

int32_t TdmMailBuffer::NextToDelete(const std::string& host, const std::string& user,
                                    const std::set<int32_t>& passedOver, TKXDeleteRow& next) {
  TKXLockGuard guard(BufferLock);
  TKXDataSet& t = cdsMailBuffer;
  const bool automatic = AutoProcessMode && AutoProcessMode();
  for (size_t i = 0, n = t.RowCount(); i < n; ++i) {
    TKXRowView row = t.RowAt(i);
    if (!row.AsBoolean(*fDelete_) || row.AsBoolean(*fBounce_) || !IsAccountRow(row, host, user)) continue;
    const auto mailID = static_cast<int32_t>(row.AsInteger(*fMailID_));
    if (passedOver.count(mailID) || (automatic && !Admitted(row))) continue;
    next.MailID = mailID;
    next.MsgNum = static_cast<int32_t>(row.AsInteger(*fMsgNum_));
    next.IMAPFolder = row.AsString(*fIMAPMailFolder_);
    next.Identity.UniqueID = row.AsString(*fUniqueID_);
    next.Identity.UIDValidity = row.AsString(*fUIDValidity_);
    next.Identity.MessageID = row.AsString(*fMessageID_);
    return mailID;
  }
  next = TKXDeleteRow();
  return -1;
}

void TdmMailBuffer::MarkBounced(int32_t mailID) {
  TKXLockGuard guard(BufferLock);
  TKXDataSet& t = cdsMailBuffer;
  if (!LocateMailID(mailID)) return;
  t.Edit();
  fBounce_->SetAsBoolean(false);
  fAlreadyBounced_->SetAsBoolean(true);
  fBounceFailed_->SetAsBoolean(false);
  t.Post();
  Send(WM_PK_BOUNCED, nullptr, mailID, 0);
}

void TdmMailBuffer::MarkBounceFailed(int32_t mailID) {
  TKXLockGuard guard(BufferLock);
  TKXDataSet& t = cdsMailBuffer;
  if (!LocateMailID(mailID)) return;
  t.Edit();
  fBounceFailed_->SetAsBoolean(true);
  t.Post();
}

void TdmMailBuffer::MarkDeleted(int32_t mailID) {
  TKXLockGuard guard(BufferLock);
  TKXDataSet& t = cdsMailBuffer;
  if (!LocateMailID(mailID)) return;
  deleted_.push_back(Deleted{fPOP3_->AsString(), fPOP3UserName_->AsString(), fIMAPMailFolder_->AsString(),
                             static_cast<int32_t>(fMsgNum_->AsInteger())});
  t.Delete();
  Send(WM_PK_REMOVED, nullptr, mailID, 1);
}

void TdmMailBuffer::RenumberMessages(const std::string& host, const std::string& user) {
  TKXLockGuard guard(BufferLock);
  TKXDataSet& t = cdsMailBuffer;
  const std::string_view h = kx::TruncateToChars(host, kHostWidth);
  const std::string_view u = kx::TruncateToChars(user, kHostWidth);
  // The server closes the gaps its deletions left, in each folder on its own: every
  // remaining message moves down by the number of deleted ones that stood before it.
  // (Counting down from the old number stays right when the buffer misses a message the
  // check could not fetch, where numbering 1, 2, 3 would not.)
  std::vector<Deleted> mine;
  std::erase_if(deleted_, [&](const Deleted& d) {
    if (d.host != h || d.user != u) return false;
    mine.push_back(d);
    return true;
  });
  if (mine.empty()) return;
  for (TKXRowId id : t.Select([&](const TKXRowView& row) { return IsAccountRow(row, host, user); })) {
    TKXRowView row = t.Row(id);
    const int32_t old = static_cast<int32_t>(row.AsInteger(*fMsgNum_));
    const std::string_view folder = row.AsStringView(*fIMAPMailFolder_);
    int32_t before = 0;
    for (const Deleted& d : mine)
      if (d.folder == folder && d.msgNum < old) ++before;
    if (before == 0 || !t.GotoRow(id)) continue;
    t.Edit();
    fMsgNum_->SetAsInteger(old - before);
    t.Post();
  }
}

void TdmMailBuffer::BuildBounceMessage(TMlMessage& message) {
  const TKXCurrentAccount& account = Account();
  const double now = CurrentTime();
  const kx::TKXDateTimeParts p = kx::DecodeDateTime(now);

  // The one sender that was found fit to answer; never the rest of a stranger's list.
  TMlEMailAddressItem sender;
  sender.SetText(fFrom_->AsString());

  message.Clear();
  message.From.SetText("Mail Delivery Subsystem <MAILER-DAEMON@" + NoControls(account.SMTPHost) + ">");
  TMlEMailAddressItem& to = message.Recipients.Add();
  to.Name = NoControls(sender.Name);
  to.Address = NoControls(sender.Address);
  message.Date = kx::DateOf(now);
  message.Subject = "Returned mail: see transcript for details";

  const std::string month = QLocale::system().monthName(p.month, QLocale::ShortFormat).toStdString();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%02d %s %04d %02d:%02d:%02d", p.day, month.c_str(), p.year, p.hour, p.minute,
                p.second);
  const std::string& address = account.Email;
  const std::string relay = fMailRelayIP_->AsString();
  const std::string body = "The original message was received at " + WeekdayName() + ", " + stamp +
                           "\r\nfrom [" + relay +
                           "]\r\n\r\n   ----- The following addresses had permanent fatal errors -----\r\n<" + address +
                           ">\r\n    (reason: 550 unknown user <" + address +
                           ">)\r\n\r\n   ----- Transcript of session follows -----\r\n... while talking to " +
                           account.Host + ".:\r\n>>> RCPT To:<" + address + ">\r\n<<< 550 unknown user <" + address +
                           ">\r\n550 5.1.1 <" + address + ">... User unknown";
  message.Body.clear();
  size_t start = 0;
  for (;;) {
    size_t end = body.find("\r\n", start);
    message.Body.push_back(body.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
}
