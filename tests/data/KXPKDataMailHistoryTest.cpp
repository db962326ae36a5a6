// The record of deleted junk: history, date summary and summary counts, the start-up
// purges at fixed dates, summary rows of accounts, the Time Bank's duration text and the
// statistics percentages.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "data/MailListFixture.h"
#include "platform/KXDateTime.h"

namespace {

// GoogleTest takes ownership of the environment and sets it up before the first test runs. The
// constant exists so that the registration happens during static initialisation, ahead of
// RUN_ALL_TESTS.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new kxmailtest::QtEnvironment);

const double kMarch3 = kx::EncodeDate(2026, 3, 3);
const double kMarch5 = kx::EncodeDate(2026, 3, 5);

// The helpers flatten a table into one string per row, so that a single comparison checks values,
// row count and row order together.
class KXPKDataMailHistoryTest : public kxmailtest::MailListTest {
 protected:
  // "date account spam blacklisted" of every history row, in the table's order.
  std::vector<std::string> History() {
    // Friend and Normal follow the four fields named above, so a row reads like "2026-03-03 Work 1
    // 1 0 0".
    std::vector<std::string> out;
    const TKXDataSet& h = Store().cdsHistory;
    for (size_t i = 0; i < h.RowCount(); ++i) {
      const TKXRowView r = h.RowAt(i);
      out.push_back(kx::FormatIsoDate(r.Value("Date").AsDateTime()) + " " + r.AsString("Account") + " " +
                    r.AsString("Spam") + " " + r.AsString("Blacklisted") + " " + r.AsString("Friend") + " " +
                    r.AsString("Normal"));
    }
    return out;
  }
  // One line per day with the accounts added together, hence no account name.
  std::vector<std::string> DateSummary() {
    std::vector<std::string> out;
    const TKXDataSet& d = Store().cdsDateSummary;
    for (size_t i = 0; i < d.RowCount(); ++i) {
      const TKXRowView r = d.RowAt(i);
      out.push_back(kx::FormatIsoDate(r.Value("Date").AsDateTime()) + " " + r.AsString("Spam") + " " +
                    r.AsString("Blacklisted"));
    }
    return out;
  }
  std::vector<std::string> Summary() {
    std::vector<std::string> out;
    const TKXDataSet& s = Store().cdsSummary;
    for (size_t i = 0; i < s.RowCount(); ++i) {
      const TKXRowView r = s.RowAt(i);
      out.push_back(r.AsString("Account") + " " + r.AsString("Spam") + " " + r.AsString("Blacklisted"));
    }
    return out;
  }
  // Writes the row directly instead of going through UpdateHistory, so a test can set up any
  // counts and any row order in one step.
  void HistoryRow(double date, const char* account, int spam, int blacklisted) {
    TKXDataSet& h = Store().cdsHistory;
    h.Append();
    h.FieldByName("Date").SetAsDateTime(date);
    h.FieldByName("Account").SetAsString(account);
    h.FieldByName("Spam").SetAsInteger(spam);
    h.FieldByName("Blacklisted").SetAsInteger(blacklisted);
    h.FieldByName("Friend").SetAsInteger(0);
    h.FieldByName("Normal").SetAsInteger(0);
    h.Post();
  }
  // MsgPriority is left unset here, because the store derives that text from Priority. The default
  // of 2 reads "Normal".
  void LogRow(double logDate, const char* subject, int priority = 2) {
    TKXDataSet& log = Store().cdsMailLog;
    log.Append();
    log.FieldByName("Subject").SetAsString(subject);
    log.FieldByName("Priority").SetAsInteger(priority);
    log.FieldByName("LogDate").SetAsDateTime(logDate);
    log.Post();
  }
  std::vector<std::string> LogSubjects() {
    std::vector<std::string> out;
    const TKXDataSet& log = Store().cdsMailLog;
    for (size_t i = 0; i < log.RowCount(); ++i) out.push_back(log.RowAt(i).AsString("Subject"));
    return out;
  }
  // Imitates a restart on the same data directory. The order matters: the global pointer is
  // cleared before its object dies, and the settings go before the store whose option tables they
  // were built on. The old store is reset explicitly because a plain assignment would construct
  // the new one first, leaving two stores open on one directory.
  void Reopen() {
    AppSettings = nullptr;
    settings_.reset();
    store_.reset();
    store_ = std::make_unique<TdmMail>(dir_.File("data"));
    settings_ = std::make_unique<TKXPKAppSettings>(store_->cdsOptions, store_->cdsOptionsEx);
    settings_->Load();
    AppSettings = settings_.get();
  }
};

// ---------------------------------------------------------------------------------------------
// Counting

TEST_F(KXPKDataMailHistoryTest, JunkIsCountedOnTheDayItWasReceivedPerAccount) {
  // The summary rows have to exist first, since UpdateHistory does not create them.
  Store().AddSummaryAccount("Work");
  Store().AddSummaryAccount("Home");
  Store().UpdateHistory("Work", msBlacklistEmail, kMarch3 + 0.75);  // the time of day does not matter
  // Account names match without regard to case, so this lands in the row of "Work".
  Store().UpdateHistory("WORK", msSpam, kMarch3);
  Store().UpdateHistory("Work", msBlacklistDomain, kMarch5);
  Store().UpdateHistory("Home", msBlacklistFilter, kMarch3);
  Store().UpdateHistory("Home", msSpam, kMarch3);
  // Neither friends, normal mail nor stamps are counted.
  for (int state : {0, 1, 3, 5, 8, 9, 10, 11, 12})
    Store().UpdateHistory("Work", state, kMarch3);

  // Sorted because this test is about the counts, not about the order of accounts within a day.
  auto history = History();
  std::sort(history.begin(), history.end());
  EXPECT_EQ(history, (std::vector<std::string>{"2026-03-03 Home 1 1 0 0", "2026-03-03 Work 1 1 0 0",
                                               "2026-03-05 Work 0 1 0 0"}));
  // March 3 adds up both accounts: one spam each gives 2, and one blacklisted each gives 2.
  EXPECT_EQ(DateSummary(), (std::vector<std::string>{"2026-03-03 2 2", "2026-03-05 0 1"}));
  // Here the days are added up instead: Work has one blacklisted mail on March 3 and one on March
  // 5. Home comes first although it was added second.
  EXPECT_EQ(Summary(), (std::vector<std::string>{"Home 1 1", "Work 1 2"}));
  EXPECT_EQ(Store().GetJunkTotal(), 5);
  // One refresh for each counted mail; the nine ignored states cause none.
  EXPECT_EQ(window_.TimeBankRefreshes, 5);
}

TEST_F(KXPKDataMailHistoryTest, DeletedJunkIsLoggedOnItsDeletionDayAndCountedOnItsReceivedDay) {
  struct Case {
    int state;
    int flag;  // 1 deleted on the server, 0 dropped before a new check
    bool log;  // "HistoryEnableLog"
    bool logged, counted;
  } cases[] = {
      {msBlacklistEmail, 1, true, true, true},   {msBlacklistDomain, 1, true, true, true},
      {msBlacklistFilter, 1, true, true, true},  {msSpam, 1, true, true, true},
      {msSpam, 1, false, false, true},           {msBlacklistEmail, 0, true, false, false},
      {msFriendEmail, 1, true, false, false},    {msNormal, 1, true, false, false},
      {msHashCashInvalid, 1, true, false, false}, {msFriendFilter, 1, true, false, false},
  };
  Store().AddSummaryAccount("Work");
  // The clock is pinned to noon on March 5, so that the deletion day differs from the received day
  // and a mix-up of the two would show.
  Store().Now = [] { return kMarch5 + 0.5; };
  int32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " flag " << c.flag << " log " << c.log);
    settings_->HistoryEnableLog = c.log;
    // Log and history start empty for each case, but cdsSummary is left alone and keeps adding up
    // for the check after the loop.
    Store().cdsMailLog.EmptyDataSet();
    Store().cdsHistory.EmptyDataSet();
    Add({.MailID = ++id, .FromAddress = "junk@ex.com", .MailState = c.state, .Verified = true,
         .Spam = c.state == msSpam});
    Goto(id);
    Mail().Edit();
    // 21:36 on March 3. Rounding the value instead of cutting off the time would count the mail on
    // March 4.
    Mail().FieldByName("ActualReceived").SetAsDateTime(kMarch3 + 0.9);
    Mail().FieldByName("Subject").SetAsString("Offer");
    Mail().FieldByName("MsgPriority").SetAsInteger(1);
    Mail().Post();

    Store().MessageRemoved(id, c.flag);

    // The mail leaves the list in every case, including those that are neither logged nor counted.
    EXPECT_EQ(Mail().Lookup("MailID", TKXValue(id)), kNoRow);
    // An ASSERT, because the checks below read row 0 and must not run if it is missing.
    ASSERT_EQ(Store().cdsMailLog.RowCount(), c.logged ? 1u : 0u);
    if (c.logged) {
      const TKXRowView r = Store().cdsMailLog.RowAt(0);
      EXPECT_EQ(kx::FormatIsoDate(r.Value("LogDate").AsDateTime()), "2026-03-05");
      EXPECT_EQ(r.AsString("Subject"), "Offer");
      EXPECT_EQ(r.AsString("MsgPriority"), "High");
      EXPECT_EQ(r.AsInteger("MailState"), c.state);
      // The day number is whole although the clock stands at noon.
      EXPECT_EQ(r.AsInteger("icLogDate"), kx::DayNumber(kMarch5));
    }
    const std::vector<std::string> expected =
        c.counted ? std::vector<std::string>{c.state == msSpam ? "2026-03-03 Work 1 0 0 0" : "2026-03-03 Work 0 1 0 0"}
                  : std::vector<std::string>{};
    EXPECT_EQ(History(), expected);
  }
  // The sum over all cases: two spam mails, one of them with the log switched off, and three
  // blacklisted ones.
  EXPECT_EQ(Summary(), (std::vector<std::string>{"Work 2 3"}));
}

TEST_F(KXPKDataMailHistoryTest, AnAccountWithoutASummaryRowIsCountedInTheHistoryOnly) {
  Store().UpdateHistory("Gone", msSpam, kMarch3);
  EXPECT_EQ(History(), (std::vector<std::string>{"2026-03-03 Gone 1 0 0 0"}));
  EXPECT_EQ(DateSummary(), (std::vector<std::string>{"2026-03-03 1 0"}));
  EXPECT_TRUE(Summary().empty());
  // The total follows the summary rows, not the history, so it stays 0 although one mail is in the
  // history.
  EXPECT_EQ(Store().GetJunkTotal(), 0);
}

TEST_F(KXPKDataMailHistoryTest, CountingKeepsEachTablesCurrentRow) {
  Store().AddSummaryAccount("A");
  Store().AddSummaryAccount("B");
  HistoryRow(kMarch5, "B", 1, 0);
  HistoryRow(kMarch3, "A", 1, 0);
  // Both cursors stand on the last row, so code that left them on the first row would be noticed.
  Store().cdsHistory.Last();
  Store().cdsSummary.Last();
  // Row ids are compared rather than positions, as a new row may shift the positions.
  const TKXRowId history = Store().cdsHistory.CurrentRowId(), summary = Store().cdsSummary.CurrentRowId();
  Store().UpdateHistory("A", msSpam, kMarch3);
  // "A" has a history row that gets updated, while "C" needs a new one and has no summary row.
  // Both ways must restore the cursor and re-enable the controls.
  Store().UpdateHistory("C", msSpam, kMarch3);
  EXPECT_EQ(Store().cdsHistory.CurrentRowId(), history);
  EXPECT_EQ(Store().cdsSummary.CurrentRowId(), summary);
  EXPECT_FALSE(Store().cdsHistory.ControlsDisabled());
  EXPECT_FALSE(Store().cdsSummary.ControlsDisabled());
}

TEST_F(KXPKDataMailHistoryTest, CountsSurviveARestart) {
  Store().AddSummaryAccount("Work");
  Store().UpdateHistory("Work", msSpam, kMarch3);
  Store().UpdateHistory("Work", msBlacklistEmail, kMarch3);
  LogRow(kMarch5, "logged", 4);
  Reopen();
  EXPECT_EQ(History(), (std::vector<std::string>{"2026-03-03 Work 1 1 0 0"}));
  EXPECT_EQ(Summary(), (std::vector<std::string>{"Work 1 1"}));
  EXPECT_EQ(Store().GetJunkTotal(), 2);
  // The calculated fields are there again after loading.
  EXPECT_EQ(Store().cdsHistory.RowAt(0).AsInteger("icHistoryDate"), kx::DayNumber(kMarch3));
  EXPECT_EQ(Store().cdsMailLog.RowAt(0).AsInteger("icLogDate"), kx::DayNumber(kMarch5));
  EXPECT_EQ(Store().cdsMailLog.RowAt(0).AsString("MsgPriority"), "Lowest");
  // The date summary lives in memory only and is built at start.
  EXPECT_TRUE(DateSummary().empty());
  // The limit day itself is kept, so this purge removes nothing and merely builds the date summary
  // from the loaded history.
  Store().PurgeHistory(kMarch3);
  EXPECT_EQ(DateSummary(), (std::vector<std::string>{"2026-03-03 1 1"}));
}

// Priorities outside 0 to 4 give an empty text. Each row's subject is its expected text, and the
// rows are read back in the order they were added.
TEST_F(KXPKDataMailHistoryTest, MailLogPriorityTexts) {
  const std::pair<int, const char*> cases[] = {{0, "Highest"}, {1, "High"}, {2, "Normal"}, {3, "Low"},
                                               {4, "Lowest"},  {5, ""},     {-1, ""}};
  for (const auto& [priority, text] : cases) LogRow(kMarch3, text, priority);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(Store().cdsMailLog.RowAt(i).AsString("MsgPriority"), cases[i].second) << cases[i].first;
}

// ---------------------------------------------------------------------------------------------
// Purges at fixed dates

TEST_F(KXPKDataMailHistoryTest, HistoryPurgeKeepsTheDurationsDaysAndRebuildsTheDateSummary) {
  const double today = kx::EncodeDate(2026, 4, 10);
  settings_->HistoryHistoryDuration = 30;  // limit: 2026-03-11
  // One day before the limit, so it goes; the two rows dated on the limit stay.
  HistoryRow(kx::EncodeDate(2026, 3, 10), "A", 5, 0);
  HistoryRow(kx::EncodeDate(2026, 3, 11), "A", 1, 2);
  HistoryRow(kx::EncodeDate(2026, 3, 11), "B", 3, 4);
  HistoryRow(kx::EncodeDate(2026, 4, 10), "A", 0, 1);
  // The month number is higher than the limit's but the year is earlier, so the whole date has to
  // be compared.
  HistoryRow(kx::EncodeDate(2025, 12, 31), "B", 9, 9);
  Store().UpdateDateSummary(100, 100, kx::EncodeDate(2020, 1, 1));  // anything there before goes

  // The time of day must not move the limit. If it did, the limit would be 21:36 on March 11 and
  // the rows of that day would be lost.
  Store().PurgeHistory(settings_->HistoryPurgeLimit(today + 0.9));

  EXPECT_EQ(History(), (std::vector<std::string>{"2026-03-11 A 1 2 0 0", "2026-03-11 B 3 4 0 0",
                                                 "2026-04-10 A 0 1 0 0"}));
  // March 11 joins A and B: 1 + 3 spam and 2 + 4 blacklisted. The 2020 row is gone because the
  // summary is rebuilt, not added to.
  EXPECT_EQ(DateSummary(), (std::vector<std::string>{"2026-03-11 4 6", "2026-04-10 0 1"}));
  // After the purge the first remaining row is the current one.
  EXPECT_EQ(Store().cdsHistory.CurrentRowId(), Store().cdsHistory.RowAt(0).Id());
  // A count after the rebuild goes into the rebuilt rows.
  Store().UpdateHistory("A", msSpam, kx::EncodeDate(2026, 4, 10));
  EXPECT_EQ(DateSummary(), (std::vector<std::string>{"2026-03-11 4 6", "2026-04-10 1 1"}));
}

TEST_F(KXPKDataMailHistoryTest, MailLogPurgeKeepsTodayAndTheDurationsDaysBefore) {
  const double today = kx::EncodeDate(2026, 4, 10);
  // Seven days before April 10 is April 3, the oldest day that stays.
  settings_->HistoryLogDuration = 7;
  LogRow(kx::EncodeDate(2026, 4, 2), "eight days before");
  LogRow(kx::EncodeDate(2026, 4, 3), "seven days before");
  LogRow(today, "today");
  LogRow(kx::EncodeDate(2026, 3, 1), "long ago");
  LogRow(kx::EncodeDate(2026, 4, 9), "yesterday");

  Store().PurgeMailLog(settings_->MailLogPurgeLimit(today + 0.5));

  EXPECT_EQ(LogSubjects(), (std::vector<std::string>{"seven days before", "today", "yesterday"}));
  // A filter left on would hide rows from later users of the table.
  EXPECT_FALSE(Store().cdsMailLog.Filtered());
  // Reopening shows that the purge reached the stored data and not just the rows in memory.
  Reopen();
  EXPECT_EQ(LogSubjects(), (std::vector<std::string>{"seven days before", "today", "yesterday"}));
}

// ---------------------------------------------------------------------------------------------
// Summary rows of accounts

TEST_F(KXPKDataMailHistoryTest, SummaryRowsFollowTheAccountList) {
  Store().AddSummaryAccount("Work");
  // Adding it again neither makes a second row nor changes the spelling of the first.
  Store().AddSummaryAccount("WORK");  // the same account
  Store().AddSummaryAccount("Home");
  Store().UpdateHistory("work", msSpam, kMarch3);
  EXPECT_EQ(Summary(), (std::vector<std::string>{"Home 0 0", "Work 1 0"}));

  // The row is found regardless of case and keeps its counts under the new name. Renaming an
  // unknown account does nothing and adds no row.
  Store().RenameSummaryAccount("WORK", "Office");
  Store().RenameSummaryAccount("Nowhere", "Elsewhere");
  EXPECT_EQ(Summary(), (std::vector<std::string>{"Home 0 0", "Office 1 0"}));
  // The new name clashes with "Office" despite the different case. The failed rename must leave
  // both rows unchanged and the table in Browse state, not in a half-finished edit.
  EXPECT_THROW(Store().RenameSummaryAccount("Home", "OFFICE"), EKeyViolation);
  EXPECT_EQ(Summary(), (std::vector<std::string>{"Home 0 0", "Office 1 0"}));
  EXPECT_EQ(Store().cdsSummary.State(), TKXDataSetState::Browse);

  Store().DeleteSummaryAccount("HOME");
  Store().DeleteSummaryAccount("Nowhere");
  EXPECT_EQ(Summary(), (std::vector<std::string>{"Office 1 0"}));
  // The total drops rows that were deleted; what remains is the one spam mail of Office.
  EXPECT_EQ(Store().GetJunkTotal(), 1);
}

// ---------------------------------------------------------------------------------------------
// Time Bank and statistics

TEST(KXPKDataMailTimeBankTest, SecondsAsTextAtEveryBoundary) {
  // The largest unit shown is the first that is not zero, and all smaller units follow even when
  // they are zero. So 90061 = 86400 + 3600 + 60 + 1 gives one of each. The last case exceeds 32
  // bits, and its LL factors keep the product in 64 bits.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "<0> seconds"},
      {59, "<59> seconds"},
      {60, "<1> minutes <0> seconds"},
      {3599, "<59> minutes <59> seconds"},
      {3600, "<1> hours <0> minutes <0> seconds"},
      {86399, "<23> hours <59> minutes <59> seconds"},
      {86400, "<1> days <0> hours <0> minutes <0> seconds"},
      {3000, "<50> minutes <0> seconds"},  // 1000 junk mails at 3 seconds
      {90061, "<1> days <1> hours <1> minutes <1> seconds"},
      {1000LL * 2147483647LL, "<24855134> days <19> hours <16> minutes <40> seconds"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(TdmMail::SecondsToText(seconds), text) << seconds;
}

TEST(KXPKDataMailStatTest, PercentagesAreWholeNumbersThatAddUpTo100) {
  // Inputs are the total and the friend, blacklisted and spam counts; then come the expected
  // percentages, with normal last. Normal is what is left up to 100, so it absorbs the rounding:
  // three mails split 1, 1, 1 give 33 each and 1 for normal, although no mail is normal. With no
  // mail at all everything is 0.
  struct Case {
    int64_t mail, f, b, s;
    int pf, pb, ps, pn;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, 0, 0},
      {3, 1, 1, 1, 33, 33, 33, 1},
      {6, 1, 1, 4, 16, 17, 67, 0},   // rounding would give 101
      {40, 1, 0, 0, 2, 0, 0, 98},    // 2.5: to the even 2
      {40, 3, 0, 0, 8, 0, 0, 92},    // 7.5: to the even 8
      {8, 1, 1, 1, 12, 12, 12, 64},  // 12.5 each
      {200, 1, 0, 0, 0, 0, 0, 100},  // 0.5
      {4, 0, 0, 4, 0, 0, 100, 0},
      {10, 2, 3, 5, 20, 30, 50, 0},
  };
  for (const Case& c : cases) {
    const auto p = TdmMail::StatPercentages(c.mail, c.f, c.b, c.s);
    EXPECT_EQ(std::make_tuple(p.Friend, p.Blacklisted, p.Spam, p.Normal), std::make_tuple(c.pf, c.pb, c.ps, c.pn))
        << c.mail << " " << c.f << " " << c.b << " " << c.s;
    // Without mail the total shows 0 as well, so there is no division by zero to hide behind a
    // 100.
    EXPECT_EQ(p.Mail, c.mail > 0 ? 100 : 0);
  }
  // Every split of up to 40 mails.
  for (int64_t mail = 1; mail <= 40; ++mail)
    for (int64_t f = 0; f <= mail; ++f)
      for (int64_t b = 0; f + b <= mail; ++b)
        for (int64_t s = 0; f + b + s <= mail; ++s) {
          // The last check in this loop multiplies by mail instead of dividing, so it stays exact
          // in integers: 1 of 6 shown as 16 gives |16 * 6 - 100| = 4, which is within 6.
          const auto p = TdmMail::StatPercentages(mail, f, b, s);
          ASSERT_EQ(p.Friend + p.Blacklisted + p.Spam + p.Normal, 100) << mail << " " << f << " " << b << " " << s;
          // Normal could turn negative as the remainder: 1, 1 and 4 of 6 round to 17 + 17 + 67 =
          // 101, which would leave -1.
          ASSERT_GE(p.Normal, 0);
          // Never more than one point from the exact share.
          for (auto [count, share] : {std::pair{f, p.Friend}, {b, p.Blacklisted}, {s, p.Spam}})
            ASSERT_LE(std::abs(share * mail - count * 100), mail) << mail << " " << count;
        }
}

}  // namespace
