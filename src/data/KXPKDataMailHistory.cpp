// The record of junk deleted on the servers: the mail log (written by the mail list when a
// row leaves it), the history (counts per day and account), the summary (running counts
// per account, the base of the Time Bank) and the date summary behind the history charts;
// their purges at start, the summary rows of accounts, and the Time Bank's duration text.
// Also the percentages of the statistics rows.

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "data/KXPKDataMail.h"
#include "data/KXPKMailWindow.h"
#include "data/KXPKMessage.h"
#include "platform/KXDateTime.h"

namespace {

constexpr const char* kPriorityTexts[] = {"Highest", "High", "Normal", "Low", "Lowest"};

bool IsBlacklistedState(int state) {
  return state == msBlacklistEmail || state == msBlacklistDomain || state == msBlacklistFilter;
}

int64_t AggregateInt(const TKXAggregate& aggregate) {
  const TKXValue v = aggregate.Value();
  return v.IsNull() ? 0 : v.AsInteger();
}

// Keeps a table's current row and freezes its controls; both come back when it goes,
// also after a failure (an edit left open is dropped first).
class TKXHeldRow {
 public:
  explicit TKXHeldRow(TKXDataSet& table) : table_(table) {
    table_.CheckBrowseMode();
    kept_ = table_.CurrentRowId();
    table_.DisableControls();
  }
  ~TKXHeldRow() {
    try {
      table_.Cancel();
      if (kept_ != kNoRow) table_.GotoRow(kept_);
    } catch (const std::exception&) {
    }
    table_.EnableControls();
  }
  TKXHeldRow(const TKXHeldRow&) = delete;
  TKXHeldRow& operator=(const TKXHeldRow&) = delete;

 private:
  TKXDataSet& table_;
  TKXRowId kept_ = kNoRow;
};

// Adds to an integer field of the row being edited (null counts as 0).
void AddTo(TKXField& field, int64_t amount) { field.SetAsInteger(field.AsInteger() + amount); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Calculated fields

void TdmMail::BindHistoryHandlers() {
  cdsHistory.OnCalcFields = [this](TKXDataSet& t) { cdsHistoryCalcFields(t); };
  cdsMailLog.OnCalcFields = [this](TKXDataSet& t) { cdsMailLogCalcFields(t); };
}

void TdmMail::cdsHistoryCalcFields(TKXDataSet&) {
  const TKXField& date = *fHistory.Date;
  fHistory.icHistoryDate->SetAsInteger(date.IsNull() ? 0 : kx::DayNumber(date.AsDateTime()));
}

void TdmMail::cdsMailLogCalcFields(TKXDataSet&) {
  const TKXField& priority = *fMailLog.Priority;
  const int64_t p = priority.IsNull() ? -1 : priority.AsInteger();
  fMailLog.MsgPriority->SetAsString(p >= 0 && p <= 4 ? kPriorityTexts[p] : "");
  const TKXField& logDate = *fMailLog.LogDate;
  fMailLog.icLogDate->SetAsInteger(logDate.IsNull() ? 0 : kx::DayNumber(logDate.AsDateTime()));
}

// ---------------------------------------------------------------------------------------------
// Counting

void TdmMail::UpdateHistory(std::string_view account, int mailState, double day) {
  const bool blacklisted = IsBlacklistedState(mailState);
  if (!blacklisted && mailState != msSpam) return;  // only junk is counted
  const int spam = blacklisted ? 0 : 1;
  const int black = blacklisted ? 1 : 0;
  const double date = kx::DateOf(day);

  {
    TKXHeldRow held(cdsHistory);
    TKXDataSet& h = cdsHistory;
    if (h.Locate("Date", TKXValue::DateTime(date), "Account", TKXValue(account), {.caseInsensitive = true})) {
      h.Edit();
    } else {
      h.Append();
      fHistory.Date->SetAsDateTime(date);
      fHistory.Account->SetAsString(account);
      for (TKXField* count : {fHistory.Spam, fHistory.Blacklisted, fHistory.Friend, fHistory.Normal})
        count->SetAsInteger(0);
    }
    AddTo(*fHistory.Spam, spam);
    AddTo(*fHistory.Blacklisted, black);
    h.Post();
  }
  UpdateDateSummary(spam, black, date);

  {
    // The summary is not extended here: an account without a row is not counted in it.
    TKXHeldRow held(cdsSummary);
    TKXDataSet& s = cdsSummary;
    if (s.Locate("Account", TKXValue(account), {.caseInsensitive = true})) {
      s.Edit();
      AddTo(*fSummary.Spam, spam);
      AddTo(*fSummary.Blacklisted, black);
      s.Post();
    }
  }
  RefreshTimeBankIfActive();
}

void TdmMail::UpdateDateSummary(int spam, int blacklisted, double day) {
  TKXDataSet& d = cdsDateSummary;
  const double date = kx::DateOf(day);
  TKXHeldRow held(d);
  if (d.Locate("Date", TKXValue::DateTime(date))) {
    d.Edit();
  } else {
    d.Append();
    fDateSummary.Date->SetAsDateTime(date);
    fDateSummary.Spam->SetAsInteger(0);
    fDateSummary.Blacklisted->SetAsInteger(0);
  }
  AddTo(*fDateSummary.Spam, spam);
  AddTo(*fDateSummary.Blacklisted, blacklisted);
  d.Post();
}

void TdmMail::RebuildDateSummary() {
  TKXDataSet& h = cdsHistory;
  TKXDataSet& d = cdsDateSummary;
  h.CheckBrowseMode();
  d.CheckBrowseMode();
  TKXControlsFreeze frozen(d);
  // Built afresh, so that a second rebuild never doubles a date.
  d.EmptyDataSet();
  const TKXField& date = *fHistory.Date;
  const TKXAggregate& totalSpam = h.AggregateByName("TotalSpam");
  const TKXAggregate& totalBlacklisted = h.AggregateByName("TotalBlacklisted");
  TKXField& dDate = *fDateSummary.Date;
  TKXField& dSpam = *fDateSummary.Spam;
  TKXField& dBlacklisted = *fDateSummary.Blacklisted;
  bool first = true;
  double previous = 0;
  for (size_t i = 0; i < h.RowCount(); ++i) {
    const TKXRowView row = h.RowAt(i);
    if (row.IsNull(date)) continue;
    const double day = row.AsDateTime(date);
    if (!first && day == previous) continue;
    first = false;
    previous = day;
    const TKXValue spam = totalSpam.GroupValue(TKXValue::DateTime(day));
    const TKXValue black = totalBlacklisted.GroupValue(TKXValue::DateTime(day));
    d.Append();
    dDate.SetAsDateTime(day);
    dSpam.SetAsInteger(spam.IsNull() ? 0 : spam.AsInteger());
    dBlacklisted.SetAsInteger(black.IsNull() ? 0 : black.AsInteger());
    d.Post();
  }
  h.First();
}

// ---------------------------------------------------------------------------------------------
// Purges

void TdmMail::PurgeMailLog(double limit) {
  TKXDataSet& log = cdsMailLog;
  log.CheckBrowseMode();
  const int64_t day = kx::DayNumber(limit);
  const TKXField& logDate = *fMailLog.icLogDate;
  TKXControlsFreeze frozen(log);
  log.DeleteWhere([&](const TKXRowView& row) { return row.AsInteger(logDate) < day; });
}

void TdmMail::PurgeHistory(double limit) {
  TKXDataSet& h = cdsHistory;
  h.CheckBrowseMode();
  const int64_t day = kx::DayNumber(limit);
  const TKXField& historyDate = *fHistory.icHistoryDate;
  {
    TKXControlsFreeze frozen(h);
    h.DeleteWhere([&](const TKXRowView& row) { return row.AsInteger(historyDate) < day; });
  }
  RebuildDateSummary();
}

// ---------------------------------------------------------------------------------------------
// Summary rows of accounts

void TdmMail::AddSummaryAccount(std::string_view account) {
  TKXDataSet& s = cdsSummary;
  TKXHeldRow held(s);
  if (s.Lookup("Account", TKXValue(account), {.caseInsensitive = true}) != kNoRow) return;
  try {
    s.Append();
    fSummary.Account->SetAsString(account);
    for (TKXField* count : {fSummary.Spam, fSummary.Blacklisted, fSummary.Friend, fSummary.Normal})
      count->SetAsInteger(0);
    s.Post();
  } catch (const std::exception&) {
    // A row that cannot be added (a name the key refuses) is left out without a word;
    // the account is simply not counted in the summary.
    s.Cancel();
  }
}

void TdmMail::RenameSummaryAccount(std::string_view oldName, std::string_view newName) {
  TKXDataSet& s = cdsSummary;
  TKXHeldRow held(s);
  if (!s.Locate("Account", TKXValue(oldName), {.caseInsensitive = true})) return;
  s.Edit();
  fSummary.Account->SetAsString(newName);
  s.Post();  // a name another row holds is refused; the held row drops the edit
}

void TdmMail::DeleteSummaryAccount(std::string_view account) {
  TKXDataSet& s = cdsSummary;
  s.CheckBrowseMode();
  const TKXField& name = *fSummary.Account;
  TKXControlsFreeze frozen(s);
  s.DeleteWhere([&](const TKXRowView& row) { return kx::SameTextAscii(row.AsStringView(name), account); });
}

std::int64_t TdmMail::GetJunkTotal() const {
  return AggregateInt(cdsSummary.AggregateByName("aggSpam")) +
         AggregateInt(cdsSummary.AggregateByName("aggBlacklisted"));
}

// ---------------------------------------------------------------------------------------------
// Texts and figures

std::string TdmMail::SecondsToText(std::int64_t s) {
  char text[160];
  const long long v = s;
  if (s < 60)
    std::snprintf(text, sizeof text, "<%lld> seconds", v);
  else if (s < 3600)
    std::snprintf(text, sizeof text, "<%lld> minutes <%lld> seconds", v / 60, v % 60);
  else if (s > 86399)
    std::snprintf(text, sizeof text, "<%lld> days <%lld> hours <%lld> minutes <%lld> seconds", v / 86400,
                  v % 86400 / 3600, v % 3600 / 60, v % 60);
  else
    std::snprintf(text, sizeof text, "<%lld> hours <%lld> minutes <%lld> seconds", v / 3600, v % 3600 / 60, v % 60);
  return text;
}

TdmMail::TKXStatPercentages TdmMail::StatPercentages(std::int64_t mail, std::int64_t friends,
                                                     std::int64_t blacklisted, std::int64_t spam) {
  TKXStatPercentages p;
  if (mail < 1) return p;
  p.Mail = 100;
  struct Part {
    int* share;
    int64_t remainder;  // of count * 100 / mail
    bool roundedUp;
  };
  std::array<Part, 3> parts{{{&p.Friend, 0, false}, {&p.Blacklisted, 0, false}, {&p.Spam, 0, false}}};
  const int64_t counts[3] = {friends, blacklisted, spam};
  int sum = 0;
  for (size_t i = 0; i < 3; ++i) {
    const int64_t c = std::clamp<int64_t>(counts[i], 0, mail);
    int64_t q = c * 100 / mail;
    const int64_t r = c * 100 % mail;
    // Halves go to the even neighbour.
    if (2 * r > mail || (2 * r == mail && q % 2 == 1)) {
      ++q;
      parts[i].roundedUp = true;
    }
    parts[i].remainder = r;
    *parts[i].share = static_cast<int>(q);
    sum += static_cast<int>(q);
  }
  // Rounding up can carry the three past 100 (1, 1 and 4 of 6 give 17, 17 and 67): the
  // share that gained most by rounding gives the point back, so "Normal" is never below 0.
  while (sum > 100) {
    Part* giver = nullptr;
    for (Part& part : parts)
      if (part.roundedUp && (!giver || part.remainder < giver->remainder)) giver = &part;
    if (!giver) {
      for (Part& part : parts)
        if (!giver || *part.share > *giver->share) giver = &part;
    }
    giver->roundedUp = false;
    --*giver->share;
    --sum;
  }
  p.Normal = 100 - sum;
  return p;
}
