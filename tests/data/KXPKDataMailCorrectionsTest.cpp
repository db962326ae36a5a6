// The user's corrections of the mail list: what a tick does to the row, to the other rows
// of the same sender or domain, to the e-mail list, to the mail log and to the header
// buffer (through the correction queue, in the order made).

#include <string>
#include <vector>

#include "data/MailListFixture.h"

namespace {

using kxmailtest::HandOff;
using kxmailtest::MailStateName;
using kxmailtest::Row;

// Registered while static objects are initialised, so googletest knows the environment before
// RUN_ALL_TESTS starts and sets it up ahead of the first test. googletest takes ownership of the
// object; nothing here may delete it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new kxmailtest::QtEnvironment);

// googletest builds a fresh fixture object for each TEST_F, but a table test runs all its cases on
// one object. That is why the loops below empty the mail list, the counters and the recorded calls
// by hand at the top of each case. The derived class itself adds nothing beyond a suite name and a
// base for the mail log tests.
class KXPKDataMailCorrectionsTest : public kxmailtest::MailListTest {};

// ---------------------------------------------------------------------------------------------
// A sender's verdict

TEST_F(KXPKDataMailCorrectionsTest, SenderRulesAsATable) {
  // Row 1 is the one the user changes; "x@ex.com" is the sender in question.
  struct Case {
    const char* what;
    std::vector<Row> rows;
    int listedBefore;  // x@ex.com in the e-mail list: 0 no, 1 friend, 2 blacklisted
    const char* field;
    bool value;
    int listedAfter;
    // The letters are F friend, B blacklist, b bounce, d delete and V verified, in that order. F
    // and B go with the state: a row seeded as msFriendFilter names no friend mark, yet "FV" is
    // expected of it. "msBlacklistEmail:BdV" is thus a blacklisted, verified row marked for
    // deletion but not for bouncing.
    std::vector<std::string> after;  // "state name:marks" of each row
    // An id may occur more than once, because hand-offs are not merged. Bounce on an unknown
    // sender gives {1, 1, 2, 3, 5}: the ticked row goes over twice, the sender's other rows once
    // each, and row 4 of another sender not at all.
    std::vector<int32_t> handed;     // the rows handed to the buffer, in order
    // Bounces and deletes are totals over the whole list, including marks the rows were seeded
    // with. In the first case rows 2, 3 and 4 start with a delete mark; the friend tick clears it
    // on 2 and 3, and row 4 of another sender keeps its own, so 1 remains.
    int verified, bounces, deletes;  // the counters afterwards (Verified as a change)
  } cases[] = {
      {"friend ticked: every row of the sender becomes a friend without marks",
       {{.MailID = 1, .FromAddress = "x@ex.com"},
        {.MailID = 2, .FromAddress = "X@EX.com", .MailState = msBlacklistEmail, .Verified = true,
         .Bounce = true, .Delete = true},
        {.MailID = 3, .FromAddress = "x@ex.com", .MailState = msSpam, .Verified = true, .Spam = true, .Delete = true},
        {.MailID = 4, .FromAddress = "y@ex.com", .MailState = msBlacklistDomain, .Verified = true, .Delete = true},
        {.MailID = 5, .FromAddress = "x@ex.com", .MailState = msFriendFilter, .Verified = true}},
       0, "Friend", true, 1,
       {"msFriendEmail:FV", "msFriendEmail:FV", "msFriendEmail:FV", "msBlacklistDomain:BdV", "msFriendFilter:FV"},
       {1, 2, 3}, 1, 0, 1},
      {"friend cleared: the sender is unlisted and its rows read as the block lists left them",
       {{.MailID = 1, .FromAddress = "x@ex.com", .MailState = msFriendEmail, .Verified = true},
        {.MailID = 2, .FromAddress = "x@ex.com", .MailState = msFriendEmail, .Verified = true, .Spam = true},
        {.MailID = 3, .FromAddress = "x@ex.com", .MailState = msFriendDomain, .Verified = true},
        {.MailID = 4, .FromAddress = "z@ex.com", .MailState = msFriendEmail, .Verified = true}},
       1, "Friend", false, 0,
       {"msNormal:V", "msSpam:V", "msNormal:V", "msFriendEmail:FV"}, {1, 2, 3}, 0, 0, 0},
      {"blacklist cleared: every blacklisted row of the sender loses its marks",
       {{.MailID = 1, .FromAddress = "x@ex.com", .MailState = msBlacklistEmail, .Verified = true, .Bounce = true},
        {.MailID = 2, .FromAddress = "x@ex.com", .MailState = msBlacklistEmail, .Verified = true, .Spam = true,
         .Delete = true},
        {.MailID = 3, .FromAddress = "x@ex.com", .MailState = msBlacklistDomain, .Verified = true, .Bounce = true},
        {.MailID = 4, .FromAddress = "x@ex.com", .MailState = msFriendDomain, .Verified = true}},
       2, "Blacklist", false, 0,
       {"msNormal:V", "msSpam:V", "msNormal:V", "msFriendDomain:FV"}, {1, 2, 3}, 0, 0, 0},
      {"bounce on a spam row marks that row only",
       {{.MailID = 1, .FromAddress = "x@ex.com", .MailState = msSpam, .Verified = true, .Spam = true},
        {.MailID = 2, .FromAddress = "x@ex.com", .Verified = true}},
       0, "Bounce", true, 0,
       {"msSpam:bdV", "msNormal:V"}, {1}, 0, 1, 1},
      {"bounce on an unknown sender blacklists it on every row",
       {{.MailID = 1, .FromAddress = "x@ex.com", .Verified = true},
        {.MailID = 2, .FromAddress = "x@ex.com"},
        {.MailID = 3, .FromAddress = "X@Ex.Com", .MailState = msFriendDomain, .Verified = true},
        {.MailID = 4, .FromAddress = "y@ex.com", .Verified = true},
        {.MailID = 5, .FromAddress = "x@ex.com", .Verified = true, .FromMyAccount = true}},  // from the own account
       0, "Bounce", true, 2,
       {"msBlacklistEmail:BbdV", "msBlacklistEmail:BbdV", "msBlacklistEmail:BbdV", "msNormal:V",
        "msBlacklistEmail:BdV"},
       {1, 1, 2, 3, 5}, 1, 3, 4},
      {"bounce on a listed sender changes that row's marks only",
       {{.MailID = 1, .FromAddress = "x@ex.com", .Verified = true},
        {.MailID = 2, .FromAddress = "x@ex.com", .Verified = true}},
       1, "Bounce", true, 1,
       {"msNormal:bdV", "msNormal:V"}, {1}, 0, 1, 1},
      {"bounce cleared: the delete mark stays",
       {{.MailID = 1, .FromAddress = "x@ex.com", .MailState = msBlacklistEmail, .Verified = true, .Bounce = true,
         .Delete = true},
        {.MailID = 2, .FromAddress = "x@ex.com", .MailState = msBlacklistEmail, .Verified = true, .Bounce = true,
         .Delete = true}},
       2, "Bounce", false, 2,
       {"msBlacklistEmail:BdV", "msBlacklistEmail:BbdV"}, {1}, 0, 1, 2},
      {"delete on an unverified row: the user's mark is its verdict",
       {{.MailID = 1, .FromAddress = "x@ex.com"}, {.MailID = 2, .FromAddress = "x@ex.com"}},
       0, "Delete", true, 0,
       {"msNormal:dV", "msNormal:"}, {1}, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Mail().EmptyDataSet();
    // The previous case may have left the address listed, and the result of a Bounce tick depends
    // on that: an unknown sender gets blacklisted on all its rows, a listed one only has the
    // ticked row marked.
    antiSpam_->RemoveEmail("x@ex.com");
    // Case value 1 becomes true (friend) and 2 becomes false (blacklisted). With 0 the address
    // stays unlisted after the removal above.
    if (c.listedBefore) antiSpam_->SetEmail("x@ex.com", "X", c.listedBefore == 1);
    // Zeroed before the rows are added, because adding a row counts the marks it is seeded with.
    // Zeroing afterwards would lose those, and clearing a seeded mark would then no longer give
    // the expected totals.
    Store().MarkedForBounce = Store().MarkedForDelete = Store().Received = Store().Verified = 0;
    ForgetHanded();
    window_.Calls.clear();
    for (const Row& row : c.rows) Add(row);
    // Taken after seeding, so the difference checked below is what the tick alone added. Only a
    // row going from unverified to verified may raise it: a Delete tick on an unverified row gives
    // 1, a Bounce tick on a verified one gives 0.
    const int verifiedBefore = Store().Verified;

    Tick(1, c.field, c.value);

    EXPECT_EQ(Listed("x@ex.com"), c.listedAfter);
    std::vector<std::string> after;
    for (const Row& row : c.rows) after.push_back(MailStateName(StateOf(row.MailID)) + ":" + Marks(row.MailID));
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(Store().Verified - verifiedBefore, c.verified);
    EXPECT_EQ(Store().MarkedForBounce, c.bounces);
    EXPECT_EQ(Store().MarkedForDelete, c.deletes);
    // In the order made, and each row's last hand-off is what its list row shows.
    const auto handed = HandedOver();
    std::vector<int32_t> ids;
    for (const HandOff& h : handed) ids.push_back(h.MailID);
    EXPECT_EQ(ids, c.handed);
    // A row handed over twice may carry intermediate values the first time, so each hand-off is
    // replaced by the last one for the same id before it is compared with the list. This catches a
    // buffer left behind the grid without fixing what the earlier hand-offs contained.
    for (const HandOff& h : handed) {
      const HandOff* last = &h;
      for (const HandOff& later : handed)
        if (later.MailID == h.MailID) last = &later;
      const TKXRowView r = RowOf(h.MailID);
      EXPECT_EQ(*last, (HandOff{h.MailID, StateOf(h.MailID), r.AsBoolean("Bounce"), r.AsBoolean("Delete"),
                                r.AsBoolean("Verified")}));
    }
    // The grid is back on the row changed, posted, with the user's place kept.
    EXPECT_EQ(Mail().State(), TKXDataSetState::Browse);
    EXPECT_EQ(Mail().FieldByName("MailID").AsInteger(), 1);
    EXPECT_EQ(window_.Calls, (std::vector<std::string>{"save", "restore"}));
  }
}

// Row 2 has the same empty address on purpose. If an empty address were treated as a sender, the
// tick on row 1 would turn row 2 into a friend as well and put an empty entry on the e-mail list;
// the checks on StateOf(2) and on the row count rule out both.
TEST_F(KXPKDataMailCorrectionsTest, FriendTickWithoutASenderIsRefused) {
  Add({.MailID = 1, .FromAddress = "", .Verified = true, .From = "Someone"});
  Add({.MailID = 2, .FromAddress = "", .Verified = true});

  Tick(1, "Friend", true);

  EXPECT_EQ(Marks(1), "V");
  EXPECT_EQ(StateOf(2), msNormal);
  EXPECT_EQ(window_.Messages, (std::vector<std::string>{"Can't add an empty >From address to Friends List."}));
  EXPECT_EQ(window_.ClearedEditors, (std::vector<std::string>{"Friend"}));
  EXPECT_TRUE(HandedOver().empty());
  EXPECT_EQ(antiSpam_->cdsEmailList.RowCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// "Blacklist?"

TEST_F(KXPKDataMailCorrectionsTest, BlacklistTickListsTheSenderWithTheAutomaticMarksOfTheOptions) {
  struct Case {
    bool autoBounce, autoDelete;
    const char* marks;  // of every row of the sender
    int bounces, deletes;
  } cases[] = {
      {false, false, "BV", 0, 0},
      {true, false, "BbV", 2, 0},
      {false, true, "BdV", 0, 2},
      {true, true, "BbdV", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.autoBounce << c.autoDelete);
    Mail().EmptyDataSet();
    Store().MarkedForBounce = Store().MarkedForDelete = 0;
    // The case before this one blacklisted the address. Without the removal the later cases would
    // start from a listed sender, and the check for 2 could pass without the tick having done
    // anything.
    antiSpam_->RemoveEmail("x@ex.com");
    ForgetHanded();
    settings_->BLEmailAutoBounce = c.autoBounce;
    settings_->BLEmailAutoDelete = c.autoDelete;
    Add({.MailID = 1, .FromAddress = "x@ex.com", .Verified = true});
    // Differs from row 1 in letter case and is already a friend through its domain. It must still
    // follow the tick: addresses are compared without regard to case, and a verdict on the address
    // outranks one on the domain.
    Add({.MailID = 2, .FromAddress = "x@EX.COM", .MailState = msFriendDomain, .Verified = true});
    Add({.MailID = 3, .FromAddress = "y@ex.com", .Verified = true});

    Tick(1, "Blacklist", true);

    EXPECT_EQ(Listed("x@ex.com"), 2);
    for (int id : {1, 2}) {
      EXPECT_EQ(StateOf(id), msBlacklistEmail);
      EXPECT_EQ(Marks(id), c.marks);
    }
    EXPECT_EQ(Marks(3), "V");
    EXPECT_EQ(Store().MarkedForBounce, c.bounces);
    EXPECT_EQ(Store().MarkedForDelete, c.deletes);
    const auto handed = HandedOver();
    // ASSERT rather than EXPECT, since the next lines index the first two elements. Ticking
    // "Blacklist?" hands each row of the sender over once, unlike a Bounce tick on an unknown
    // sender, which hands the ticked row over twice.
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].MailID, 1);
    EXPECT_EQ(handed[1].MailID, 2);
    for (const HandOff& h : handed) {
      EXPECT_EQ(h.MailState, msBlacklistEmail);
      EXPECT_EQ(h.Bounce, c.autoBounce);
      EXPECT_EQ(h.Delete, c.autoDelete);
    }
  }
}

TEST_F(KXPKDataMailCorrectionsTest, RefusedMarksPutTheBoxBackAndSayWhy) {
  struct Case {
    const char* what;
    Row row;
    const char* field;
    const char* message;
  } cases[] = {
      {"bounce to own account",
       {.MailID = 1, .FromAddress = "me@home.org", .MailState = msBlacklistEmail, .Verified = true,
        .FromMyAccount = true},
       "Bounce", "Can't bounce mail back to your own account."},
      {"bounce without at-sign",
       {.MailID = 1, .FromAddress = "nobody", .MailState = msBlacklistEmail, .Verified = true}, "Bounce",
       "Can't bounce mail that does not have a valid Reply address."},
      {"bounce to an at-sign at the end",
       {.MailID = 1, .FromAddress = "nobody@", .MailState = msBlacklistEmail, .Verified = true}, "Bounce",
       "Can't bounce mail that does not have a valid Reply address."},
      {"bounce to a wildcard sender",
       {.MailID = 1, .FromAddress = "*@ex.com", .MailState = msBlacklistEmail, .Verified = true}, "Bounce",
       "Can't bounce mail that does not have a valid Reply address."},
      {"bounce to an empty sender", {.MailID = 1, .FromAddress = "", .Verified = true}, "Bounce",
       "Can't bounce mail that does not have a valid Reply address."},
      {"blacklist own account", {.MailID = 1, .FromAddress = "me@home.org", .Verified = true, .FromMyAccount = true},
       "Blacklist", "Can't blacklist mail from your own account."},
      {"blacklist an empty sender", {.MailID = 1, .FromAddress = "", .Verified = true}, "Blacklist",
       "Can't add an empty >From address to Blacklist."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mail().EmptyDataSet();
    window_.Messages.clear();
    window_.ClearedEditors.clear();
    Store().MarkedForBounce = Store().MarkedForDelete = 0;
    Add(c.row);
    // Compared with a snapshot because the seeds differ: a row seeded as msBlacklistEmail starts
    // with a blacklist mark, the plain ones with only "V". A refusal has to restore exactly what
    // was there.
    const std::string before = Marks(1);

    Tick(1, c.field, true);

    EXPECT_EQ(Marks(1), before);
    EXPECT_EQ(StateOf(1), c.row.MailState);
    // The whole vector is compared, so a refusal must produce exactly one message. For an empty
    // sender a Bounce tick reports only the invalid reply address and does not go on to the
    // blacklist refusal, although bouncing an unknown sender would otherwise list it.
    EXPECT_EQ(window_.Messages, (std::vector<std::string>{c.message}));
    EXPECT_EQ(window_.ClearedEditors, (std::vector<std::string>{c.field}));
    EXPECT_EQ(Store().MarkedForBounce, 0);
    EXPECT_EQ(Store().MarkedForDelete, 0);
    // Seeding a row as msBlacklistEmail does not list its address, so the list starts empty in
    // each case and any entry here would come from the refused tick.
    EXPECT_EQ(antiSpam_->cdsEmailList.RowCount(), 0u);
  }
  // Checked once after the loop and not reset inside it, so a hand-off made by any of the refused
  // ticks would still show up here.
  EXPECT_TRUE(HandedOver().empty());
}

TEST_F(KXPKDataMailCorrectionsTest, WithoutAMainWindowARefusalIsAPlainInformationBox) {
  // With no window registered, the refusal has to take another route than window_.Messages: a
  // message box whose caption, icon and text are checked below. The mark must be put back in this
  // case too.
  TKXMailWindow::SetInstance(nullptr);
  Add({.MailID = 1, .FromAddress = "me@home.org", .Verified = true, .FromMyAccount = true});
  Tick(1, "Bounce", true);
  const auto shown = TKXMessageBox::Shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Caption, "Tolvane Letterbell");
  EXPECT_EQ(shown[0].Icon, TKXMsgIcon::Information);
  EXPECT_EQ(shown[0].Text, "Can't bounce mail back to your own account.");
  EXPECT_FALSE(Flag(1, "Bounce"));
}

// ---------------------------------------------------------------------------------------------
// "Bounce?" and "Delete?"

TEST_F(KXPKDataMailCorrectionsTest, BounceAndDeleteMarksCountAndReachTheBufferInTheOrderMade) {
  // Seeded as spam so that the Bounce ticks mark this row only. With an unknown sender in a normal
  // state, the first one would blacklist the address and add hand-offs of its own.
  Add({.MailID = 1, .FromAddress = "x@ex.com", .MailState = msSpam, .Verified = true, .Spam = true});
  Add({.MailID = 2, .FromAddress = "y@ex.com"});
  const int verifiedBefore = Store().Verified;

  Tick(2, "Delete", true);  // an unverified row: the user's mark is its verdict
  Tick(1, "Bounce", true);
  Tick(1, "Bounce", false);
  Tick(1, "Delete", false);
  Tick(2, "Delete", false);
  Tick(2, "Delete", true);

  // Row 2 becomes verified with its first Delete tick and stays so when the mark is cleared and
  // set again, hence one count for three ticks. The delete counter runs 1, 2, 2, 1, 0, 1 over the
  // six ticks: bouncing row 1 also marks it for deletion, and clearing the bounce leaves that
  // mark.
  EXPECT_EQ(Store().Verified, verifiedBefore + 1);
  EXPECT_EQ(Store().MarkedForBounce, 0);
  EXPECT_EQ(Store().MarkedForDelete, 1);
  EXPECT_EQ(Marks(1), "V");
  EXPECT_EQ(Marks(2), "dV");
  // The second value is the mail state, 0 for msNormal and 7 for msSpam as seeded. Six ticks give
  // six entries in tick order, even where a later one undoes an earlier one on the same row.
  EXPECT_EQ(HandedOver(), (std::vector<HandOff>{{2, 0, false, true, true},
                                           {1, 7, true, true, true},
                                           {1, 7, false, true, true},
                                           {1, 7, false, false, true},
                                           {2, 0, false, false, true},
                                           {2, 0, false, true, true}}));
}

TEST_F(KXPKDataMailCorrectionsTest, VerifiedNeverPassesReceived) {
  Add({.MailID = 1, .FromAddress = "x@ex.com"});
  // Puts the counter at its ceiling. The row is still unverified, so the tick below would normally
  // add one; the cap has to hold it at Received.
  Store().Verified = Store().Received;  // a late verdict of an earlier check already counted
  Tick(1, "Delete", true);
  EXPECT_EQ(Store().Verified, Store().Received);
}

// A controller whose running check received the headers from `First` on.
class CheckFrom : public TKXStoreControl {
 public:
  explicit CheckFrom(int32_t first) : First(first) {}
  void SetRBLPhase(bool) override {}
  // Only counted, so the test can tell that the end test ran without a real check having to
  // finish.
  void TestCheckDone() override { ++EndTests; }
  void StartBouncePhase() override {}
  void StartDeletePhase() override {}
  bool AutoProcessMode() const override { return false; }
  void SetAutoProcessMode(bool) override {}
  // Message ids decide membership: with First = 3, row 1 belongs to an earlier check, while rows 3
  // and 4 belong to the running one.
  bool InRunningCheck(int32_t mailID) const override { return mailID >= First; }
  void StopAll() override {}
  void SkipCurrentAccount() override {}
  void ProcessMail() override {}
  void ShowMainWindow() override {}
  void ShowSpamMail() override {}
  void ShowFriendMail() override {}
  void ShowErrors() override {}
  void ProcessingEnded() override {}
  void LaunchMailClient() override {}
  int32_t First;
  int EndTests = 0;
};

TEST_F(KXPKDataMailCorrectionsTest, OnlyRowsOfTheRunningCheckCountAsItsVerifiedHeaders) {
  CheckFrom check(3);
  Store().Control = &check;
  Add({.MailID = 1, .FromAddress = "a@ex.com"});  // left from an earlier check
  Add({.MailID = 3, .FromAddress = "b@ex.com"});
  Add({.MailID = 4, .FromAddress = "c@ex.com"});
  // Set after the rows are added, to the two headers of the running check. It must be at least 2,
  // or the cap on Verified would hide the second count.
  Store().Received = 2;
  Store().Verified = 0;
  Tick(1, "Delete", true);
  EXPECT_EQ(Store().Verified, 0);
  Tick(3, "Delete", true);
  EXPECT_EQ(Store().Verified, 1);
  // Rows 1 and 3 were verified by their ticks, so of the three rows in the domain only row 4 is
  // newly verified. It belongs to the running check, which takes the counter from 1 to 2.
  Store().UpdateMailDomainState("ex.com", dsBlacklisted);
  EXPECT_EQ(Store().Verified, 2);
  EXPECT_GE(check.EndTests, 2);  // every count runs the check's end test
  // `check` lives on this function's stack and the store must not keep pointing at it once the
  // test returns. The checks above are EXPECTs, which carry on after a failure; a failing ASSERT
  // would return before this line.
  Store().Control = nullptr;
}

TEST_F(KXPKDataMailCorrectionsTest, WritesOfTheirOwnDoNotRunTheRules) {
  Add({.MailID = 1, .FromAddress = "x@ex.com", .Verified = true});
  // The mark methods take no id and work on the current row, so the row has to be selected first.
  Goto(1);
  Store().SetBounceMark();
  Store().SetDeleteMark();
  Store().SetDeleteMark();  // no change, no count
  Mail().CheckBrowseMode();
  EXPECT_EQ(Marks(1), "bdV");
  EXPECT_EQ(Store().MarkedForBounce, 1);
  EXPECT_EQ(Store().MarkedForDelete, 1);
  EXPECT_EQ(Listed("x@ex.com"), 0);  // the Bounce rule would have listed the sender
  EXPECT_TRUE(HandedOver().empty());
  Goto(1);
  Store().ClearBounceMark();
  Store().ClearDeleteMark();
  Store().ClearDeleteMark();
  Mail().CheckBrowseMode();
  EXPECT_EQ(Marks(1), "V");
  EXPECT_EQ(Store().MarkedForBounce, 0);
  EXPECT_EQ(Store().MarkedForDelete, 0);
  // The rules are bound again afterwards.
  EXPECT_FALSE(Mail().FieldByName("Bounce").ChangeDetached());
  // The same mark as above, but made as a user's tick: now the rule runs and the unknown sender
  // ends up blacklisted. This shows the rules work again, beyond the field merely reporting that
  // it is attached.
  Tick(1, "Bounce", true);
  EXPECT_EQ(Listed("x@ex.com"), 2);
}

// ---------------------------------------------------------------------------------------------
// A domain over the mail list

TEST_F(KXPKDataMailCorrectionsTest, DomainStatesSpreadOverTheRowsOfThatDomainOnly) {
  struct Case {
    // Friend and blacklisted are verdicts: they verify the row, and friend also clears its marks.
    // None and neutral take a verdict back: row 1 stays unverified, rows 2 and 4 return to
    // msNormal with their marks, and row 3 stays msSpam because its spam flag is set.
    int state;
    bool options;  // the automatic marks of domains and spam on
    // expected state and marks of rows 1 to 4 (6 to 9 never change)
    int s1, s2, s3, s4;
    const char *m1, *m2, *m3, *m4;
  } cases[] = {
      {dsFriend, false, msFriendDomain, msFriendDomain, msFriendDomain, msFriendDomain, "FV", "FV", "FV", "FV"},
      {dsBlacklisted, false, msBlacklistDomain, msBlacklistDomain, msBlacklistDomain, msBlacklistDomain, "BV", "BbdV",
       "BV", "BdV"},
      {dsBlacklisted, true, msBlacklistDomain, msBlacklistDomain, msBlacklistDomain, msBlacklistDomain, "BbdV", "BbdV",
       "BbdV", "BbdV"},
      // Removed or neutralized: the marks stay as they were (spam rows get the automatic
      // ones), "Verified" does not change.
      {dsNone, false, msNormal, msNormal, msSpam, msNormal, "", "bdV", "V", "dV"},
      {dsNeutral, true, msNormal, msNormal, msSpam, msNormal, "", "bdV", "bdV", "dV"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " options " << c.options);
    Mail().EmptyDataSet();
    Store().MarkedForBounce = Store().MarkedForDelete = 0;
    Store().Received = Store().Verified = 0;
    ForgetHanded();
    // One switch drives four settings. The blacklisted cases show the domain pair at work;
    // dsNeutral shows the spam pair, where row 3 goes from "V" to "bdV" while rows 1, 2 and 4 gain
    // nothing.
    settings_->BLDomainAutoBounce = settings_->BLDomainAutoDelete = c.options;
    settings_->SpamAutoBounce = settings_->SpamAutoDelete = c.options;
    Add({.MailID = 1, .FromAddress = "a@ex.com"});  // unverified
    Add({.MailID = 2, .FromAddress = "b@EX.COM", .MailState = msBlacklistDomain, .Verified = true, .Bounce = true,
         .Delete = true});  // both marks
    Add({.MailID = 3, .FromAddress = "c@ex.com", .MailState = msSpam, .Verified = true, .Spam = true});
    Add({.MailID = 4, .FromAddress = "d@ex.com", .MailState = msFriendFilter, .Verified = true,
         .Delete = true});  // a filter's verdict, Delete ticked
    Add({.MailID = 6, .FromAddress = "e@ex.com", .MailState = msFriendEmail, .Verified = true});  // by its address
    Add({.MailID = 7, .FromAddress = "f@ex.com", .MailState = msBlacklistEmail, .Verified = true, .Bounce = true,
         .Delete = true});                                                 // decided by its address
    Add({.MailID = 8, .FromAddress = "g@sub.ex.com", .Verified = true});  // another domain
    Add({.MailID = 9, .FromAddress = "h@notex.com", .Verified = true});   // another domain
    // Taken before the update. Rows 6 and 7 are in the domain but already decided by their
    // address; rows 8 and 9 only end with similar text, "sub.ex.com" and "notex.com".
    const std::vector<std::string> untouched = {Marks(6), Marks(7), Marks(8), Marks(9)};

    Store().UpdateMailDomainState("Ex.Com", c.state);

    EXPECT_EQ((std::vector<int>{StateOf(1), StateOf(2), StateOf(3), StateOf(4)}),
              (std::vector<int>{c.s1, c.s2, c.s3, c.s4}));
    EXPECT_EQ((std::vector<std::string>{Marks(1), Marks(2), Marks(3), Marks(4)}),
              (std::vector<std::string>{c.m1, c.m2, c.m3, c.m4}));
    EXPECT_EQ((std::vector<std::string>{Marks(6), Marks(7), Marks(8), Marks(9)}), untouched);
    EXPECT_EQ((std::vector<int>{StateOf(6), StateOf(7), StateOf(8), StateOf(9)}),
              (std::vector<int>{msFriendEmail, msBlacklistEmail, msNormal, msNormal}));

    // Counters follow the marks.
    int b = 0, d = 0;
    // The expected totals are recounted from the list itself, untouched rows included, so row 7
    // contributes a bounce and a delete in each case.
    for (int id : {1, 2, 3, 4, 6, 7, 8, 9}) {
      b += Flag(id, "Bounce");
      d += Flag(id, "Delete");
    }
    EXPECT_EQ(Store().MarkedForBounce, b);
    EXPECT_EQ(Store().MarkedForDelete, d);

    // Every row whose marks or state moved reached the buffer with the list's values, in
    // list order; rows that did not move were not handed over.
    std::vector<HandOff> expected;
    // The seeded states of rows 1 to 4, indexed by id - 1: msNormal, msBlacklistDomain, msSpam and
    // msFriendFilter.
    const int before[] = {0, 4, 7, 5};
    for (int id : {1, 2, 3, 4}) {
      const TKXRowView r = RowOf(id);
      // Friend and blacklisted hand over all four rows, even row 2, which blacklisting leaves as
      // it was. Otherwise a change of state decides: dsNone moves rows 2 and 4 only. With the
      // options on, row 3 keeps its state but gains marks, so dsNeutral hands over 2, 3 and 4.
      const bool moved = c.state == dsFriend || c.state == dsBlacklisted || StateOf(id) != before[id - 1] ||
                         (c.options && id == 3);
      if (moved)
        expected.push_back({id, StateOf(id), r.AsBoolean("Bounce"), r.AsBoolean("Delete"), r.AsBoolean("Verified")});
    }
    EXPECT_EQ(HandedOver(), expected);
  }
}

TEST_F(KXPKDataMailCorrectionsTest, DomainTextsMatchOnlyAsThemselves) {
  // No wildcard, no quoting trouble: every domain text matches exactly the addresses that
  // end with an at-sign and that text.
  Add({.MailID = 1, .FromAddress = "a@x_y.com", .Verified = true});
  // The counterpart to row 1: it would match "x_y.com" if the underscore stood for any character.
  // Row 5 does the same for "100%.net" with the percent sign.
  Add({.MailID = 2, .FromAddress = "b@xay.com", .Verified = true});
  Add({.MailID = 3, .FromAddress = "c@o'brien.ie", .Verified = true});
  Add({.MailID = 4, .FromAddress = "d@100%.net", .Verified = true});
  Add({.MailID = 5, .FromAddress = "e@1000.net", .Verified = true});
  struct Case {
    const char* domain;
    std::vector<int> friends;
  } cases[] = {
      {"%", {}}, {"_", {}}, {"%.com", {}}, {"x_y.com", {1}}, {"o'brien.ie", {3}},
      {"100%.net", {4}}, {"", {}}, {"'", {}}, {"com", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    Store().UpdateMailDomainState(c.domain, dsFriend);
    std::vector<int> friends;
    for (int id = 1; id <= 5; ++id)
      if (StateOf(id) == msFriendDomain) friends.push_back(id);
    EXPECT_EQ(friends, c.friends);
    // Resets the rows just matched, so that the next case does not count them as its own friends.
    Store().UpdateMailDomainState(c.domain, dsNone);  // back to normal
  }
}

TEST_F(KXPKDataMailCorrectionsTest, DomainUpdateKeepsTheCurrentRowAndLeavesTheRulesBound) {
  Add({.MailID = 1, .FromAddress = "a@ex.com", .Verified = true});
  Add({.MailID = 2, .FromAddress = "b@other.org", .Verified = true});
  Add({.MailID = 3, .FromAddress = "c@ex.com", .Verified = true});
  // The current row lies outside the domain and between two rows that change, so the update has to
  // pass over it and come back.
  Goto(2);
  Store().UpdateMailDomainState("ex.com", dsBlacklisted);
  EXPECT_EQ(Mail().FieldByName("MailID").AsInteger(), 2);
  for (const char* f : {"Friend", "Blacklist", "Bounce", "Delete"})
    EXPECT_FALSE(Mail().FieldByName(f).ChangeDetached()) << f;
  EXPECT_FALSE(Mail().ControlsDisabled());
}

// ---------------------------------------------------------------------------------------------
// The mail log

class KXPKDataMailLogCorrectionsTest : public KXPKDataMailCorrectionsTest {
 protected:
  // Appends and posts one log row. State and reason are passed separately because the updates
  // below have to rewrite both together.
  void Log(const std::string& from, int state, const std::string& reason) {
    TKXDataSet& log = Store().cdsMailLog;
    log.Append();
    log.FieldByName("Account").SetAsString("Work");
    log.FieldByName("From").SetAsString(from);
    log.FieldByName("MailState").SetAsInteger(state);
    log.FieldByName("Reason").SetAsString(reason);
    log.Post();
  }
  // "state name:reason" of every log row, in order.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    const TKXDataSet& log = Store().cdsMailLog;
    for (size_t i = 0; i < log.RowCount(); ++i) {
      // Reads by index instead of stepping through the data set, which leaves the current row
      // alone. The domain test relies on this: it calls Rows() and then checks that the log is
      // still on its last row.
      const TKXRowView r = log.RowAt(i);
      out.push_back(MailStateName(static_cast<int>(r.AsInteger("MailState"))) + ":" + r.AsString("Reason"));
    }
    return out;
  }
  // The numbers beside the rows count from 1, while Rows() is indexed from 0, so row 7 is
  // Rows()[6].
  void Fill() {
    Log("Name <a@ex.com>", msSpam, "rbl.example");     // 1
    Log("b@EX.com", msBlacklistDomain, "Domain");     // 2: a bare address
    Log("\"Q <x@y>\" <c@ex.com>", msSpam, "rbl");     // 3: brackets in the name
    Log("Name <d@ex.com.evil.org>", msSpam, "rbl");   // 4: another domain
    Log("Name <e@ex.com>", msBlacklistEmail, "Email");  // 5: decided by its address
    Log("f@sub.ex.com", msSpam, "rbl");               // 6: another domain
    Log("Name <a@ex.com>", msBlacklistFilter, "F1");  // 7
    Log("name <A@EX.COM>", msSpam, "rbl");            // 8: the same text in other case
    Log("Name <a@ex.com> ", msSpam, "rbl");           // 9: not the same text
  }
};

// The steps build on each other. Friend replaces spam, domain and filter verdicts alike, but not
// row 5, which its address decided. Neutral then empties the reason and gives msNormal: the
// earlier "rbl" or "F1" is not brought back. Row 3 shows that the last bracketed address counts,
// and row 9 that a trailing space does not hide the domain.
TEST_F(KXPKDataMailLogCorrectionsTest, DomainStatesReachBracketedAndBareSenders) {
  Fill();
  Store().cdsMailLog.Last();
  Store().UpdateMailLogDomainState("EX.COM", dsFriend);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"msFriendDomain:Domain", "msFriendDomain:Domain", "msFriendDomain:Domain",
                                              "msSpam:rbl", "msBlacklistEmail:Email", "msSpam:rbl",
                                              "msFriendDomain:Domain", "msFriendDomain:Domain", "msFriendDomain:Domain"}));
  EXPECT_EQ(Store().cdsMailLog.FieldByName("From").AsString(), "Name <a@ex.com> ");  // still the last row

  Store().UpdateMailLogDomainState("ex.com", dsBlacklisted);
  EXPECT_EQ(Rows()[0], "msBlacklistDomain:Domain");
  EXPECT_EQ(Rows()[1], "msBlacklistDomain:Domain");
  Store().UpdateMailLogDomainState("ex.com", dsNeutral);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"msNormal:", "msNormal:", "msNormal:", "msSpam:rbl", "msBlacklistEmail:Email",
                                              "msSpam:rbl", "msNormal:", "msNormal:", "msNormal:"}));
  for (const char* domain : {"%", "_", "%.com", ""}) {
    Store().UpdateMailLogDomainState(domain, dsBlacklisted);
    EXPECT_EQ(Rows()[0], "msNormal:") << domain;
  }
}

// Here the whole sender text is compared, ignoring case. Rows 1, 7 and 8 match; row 9 differs by
// its trailing space and stays msSpam, although a domain update reaches it. The filter verdict of
// row 7 is replaced too, and esNone afterwards gives msNormal with no reason, not the state from
// before the friend step.
TEST_F(KXPKDataMailLogCorrectionsTest, AddressStatesReachEveryRowWithThatSenderText) {
  Fill();
  Store().UpdateMailLogEmailState("NAME <a@ex.com>", esFriend);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"msFriendEmail:Email", "msBlacklistDomain:Domain", "msSpam:rbl", "msSpam:rbl",
                                              "msBlacklistEmail:Email", "msSpam:rbl", "msFriendEmail:Email",
                                              "msFriendEmail:Email", "msSpam:rbl"}));
  Store().UpdateMailLogEmailState("Name <a@ex.com>", esNone);
  EXPECT_EQ(Rows()[0], "msNormal:");
  EXPECT_EQ(Rows()[6], "msNormal:");
  EXPECT_EQ(Rows()[7], "msNormal:");
  Store().UpdateMailLogEmailState("it's <o'neil@ex.com>", esBlacklisted);  // matches nothing, breaks nothing
  EXPECT_EQ(Rows()[0], "msNormal:");
}

}  // namespace
