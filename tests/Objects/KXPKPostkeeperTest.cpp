/*
 * Runs checks and processing of scripted mailboxes through the controller and compares the mail
 * list, counters, status texts, tray icons and sounds with what the run should leave behind. A
 * test adds account rows, fills the mailboxes, failures or hold point in `shared`, starts a run,
 * and then waits for its end before looking at results, because the work goes on after the
 * starting call returns. The hold point stops a check at a chosen message and so gives a fixed
 * moment at which to stop, skip or question it. The sender lists are filled before the check,
 * since verdicts and marks come from them. The tests at the end call static text helpers and need
 * no controller.
 */
#include "Objects/KXPKPostkeeper.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Objects/PostkeeperTestSupport.h"
#include "Objects/ScriptedControllerTest.h"
#include "data/KXPKMessage.h"
#include "data/KXPKResource.h"
#include "fixtures/KXTestQtApp.h"
#include "lib/KXLibInternet.h"
#include "platform/KXAppState.h"
#include "platform/KXRegistry.h"
#include "platform/KXTimer.h"
#include "platform/desktop/KXSound.h"
#include "platform/desktop/KXTrayIcon.h"

namespace {

// Registered while static objects are initialised, so it is in place before the tests run.
// GoogleTest owns the environment from then on; it must not be deleted here.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXPKPostkeeperTest"));

using kxpktest::AddAccount;
using kxpktest::Header;
using kxpktest::RunUntil;
using kxpktest::ScriptedWorker;
using kxpktest::Settle;

// Adds sender lists, a held two-account check and a reader of the mail list to the scripted
// fixture. It also switches on the automatic marks, sounds and notice icons, so a test that needs
// one of them off has to say so itself.
class Controller : public kxpktest::ScriptedControllerTest {
 protected:
  void SetUp() override {
    // The record of played sounds is static and outlives a test; without this, sounds of an
    // earlier test would be counted in the next.
    TKXSound::ClearPlayed();
    ScriptedControllerTest::SetUp();
    // With these two set, a blacklisted row comes out of a check already marked for bounce and
    // delete, without any action by the user.
    AppSettings->BLEmailAutoBounce = true;
    AppSettings->BLEmailAutoDelete = true;
    AppSettings->GeneralPlaySoundForSpam = true;
    AppSettings->GeneralPlaySoundForFriend = true;
    AppSettings->GeneralPlaySoundForError = true;
    AppSettings->GeneralShowIconForSpam = true;
    AppSettings->GeneralShowIconForFriend = true;
    AppSettings->GeneralShowIconForError = true;
  }

  // Friends "pal@friends.test", junk "spam@junk.test"; anyone else is unknown.
  void Lists() {
    // The last argument decides the side: true makes the address a friend, false blacklists it.
    dmAntiSpam->AddEmail("pal@friends.test", "Pal", true);
    dmAntiSpam->AddEmail("spam@junk.test", "Junk", false);
  }

  // Accounts "Alpha" (messages "m1" to "m10") and "Beta" (one message, "beta"); a check of
  // both, held before Alpha's fifth message. True once it is held there.
  bool CheckHeldInTheFirstOfTwoAccounts() {
    AddAccount("Alpha", "me@alpha.test");
    AddAccount("Beta", "me@beta.test");
    for (int n = 1; n <= 10; ++n)
      shared->mailboxes["Alpha"].push_back(Header("x <x@unknown.test>", "m" + std::to_string(n), n));
    shared->mailboxes["Beta"] = {Header("y <y@unknown.test>", "beta", 1)};
    // Messages count from 1, so a hold at 5 leaves exactly m1 to m4 received. Beta has one message
    // and is not reached while Alpha is held.
    shared->holdAt = 5;
    pk->CheckAllAccounts();
    // Waiting for the hold alone would not be enough: the headers before it must also have reached
    // the mail list, or a count taken next could still be short of four. Callers have to assert
    // the result, since false means the check is not at the hold.
    return RunUntil([this] { return shared->HeldAndTakenIn(); });
  }

  // Reads the rows by position without moving the cursor of the mail list. Comparisons with the
  // result therefore also test the order, one account's messages after the other's.
  std::vector<std::string> Subjects() {
    std::vector<std::string> subjects;
    for (size_t i = 0; i < dmMail->cdsMail.RowCount(); ++i)
      subjects.push_back(dmMail->cdsMail.RowAt(i).AsString("Subject"));
    return subjects;
  }
};

TEST_F(Controller, StartsIdleAndRegistersItsWindow) {
  EXPECT_EQ(gPostkeeper, pk.get());
  EXPECT_EQ(ControllerWindow(), pk->Handle());
  // Stopped is true at rest as well as after a Stop, so by itself it does not show that a run was
  // broken off.
  EXPECT_TRUE(pk->AllAccounts && pk->AccountsDone && pk->Stopped);
  EXPECT_FALSE(pk->CheckPhase || pk->RBLPhase || pk->BouncePhase || pk->DeletePhase);
  EXPECT_EQ(pk->AccountWorker(), nullptr);
}

// The third argument leaves the account unmanaged, so the check has a total of 0 accounts. There
// is no waiting here: the run must already be over when CheckAllAccounts returns.
TEST_F(Controller, NoManagedAccountEndsTheCheckAtOnce) {
  AddAccount("Idle", "me@idle.test", false);
  pk->CheckAllAccounts();
  EXPECT_TRUE(pk->AccountsDone);
  EXPECT_FALSE(pk->CheckPhase);
  EXPECT_FALSE(dmMail->jvtyicoPK().Visible());
  EXPECT_EQ(dmMail->AccountTotal, 0);
  EXPECT_EQ(pk->AccountWorker(), nullptr);
}

TEST_F(Controller, CheckOfAllAccountsJudgesEveryHeaderAndEndsWithLastChecked) {
  Lists();
  AddAccount("Alpha", "me@alpha.test");
  AddAccount("Beta", "me@beta.test");
  AddAccount("Gamma", "me@gamma.test", false);  // not managed
  shared->mailboxes["Alpha"] = {Header("Pal <pal@friends.test>", "hello", 1),
                                Header("Junk <spam@junk.test>", "offer", 2),
                                Header("Someone <who@unknown.test>", "question", 3)};
  shared->mailboxes["Beta"] = {Header("Junk <SPAM@junk.test>", "again", 1)};
  shared->mailboxes["Gamma"] = {Header("Pal <pal@friends.test>", "never", 1)};

  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  // Gamma is not managed: the total is 2 accounts, and 3 headers from Alpha plus 1 from Beta make
  // the 4 received. Its message "never" must not appear in the list.
  EXPECT_EQ(dmMail->AccountTotal, 2);
  EXPECT_EQ(dmMail->Received, 4);
  EXPECT_EQ(dmMail->Verified, 4);
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"hello", "offer", "question", "again"}));
  struct Expect {
    const char* subject;
    int state;
    bool isFriend, blacklist, verified, bounce, del;
    const char* status;
  } const expected[] = {
      {"hello", msFriendEmail, true, false, true, false, false, "Friend"},
      {"offer", msBlacklistEmail, false, true, true, true, true, "Blacklisted"},
      {"question", msNormal, false, false, true, false, false, "Normal"},
      {"again", msBlacklistEmail, false, true, true, true, true, "Blacklisted"},
  };
  for (const Expect& e : expected) {
    SCOPED_TRACE(e.subject);
    ASSERT_TRUE(LocateSubject(e.subject));
    TKXDataSet& m = dmMail->cdsMail;
    EXPECT_EQ(m.FieldByName("MailState").AsInteger(), e.state);
    EXPECT_EQ(m.FieldByName("Friend").AsBoolean(), e.isFriend);
    EXPECT_EQ(m.FieldByName("Blacklist").AsBoolean(), e.blacklist);
    EXPECT_EQ(m.FieldByName("Verified").AsBoolean(), e.verified);
    EXPECT_EQ(m.FieldByName("Bounce").AsBoolean(), e.bounce);
    EXPECT_EQ(m.FieldByName("Delete").AsBoolean(), e.del);
    EXPECT_EQ(m.FieldByName("Status").AsString(), e.status);
  }
  // The rows "offer" and "again" carry both marks, which gives 2 and 2.
  EXPECT_EQ(dmMail->MarkedForBounce, 2);
  EXPECT_EQ(dmMail->MarkedForDelete, 2);
  // Searching backwards from position 0 is a test for the prefix; what follows it depends on the
  // time of the run.
  EXPECT_EQ(pk->GetStatusText(4).rfind("Last checked: ", 0), 0u) << pk->GetStatusText(4);
  EXPECT_EQ(pk->GetStatusText(3), "Verified message 4 of 4");
  // Statistics of the check, one row per account checked.
  TKXDataSet& stat = dmMail->cdsStat;
  // Row 0 is Alpha, whose 3 mails split into one friend, one blacklisted and one normal. Gamma
  // gets no row.
  ASSERT_EQ(stat.RowCount(), 2u);
  EXPECT_EQ(stat.RowAt(0).AsInteger("Mail"), 3);
  EXPECT_EQ(stat.RowAt(0).AsInteger("Friend"), 1);
  EXPECT_EQ(stat.RowAt(0).AsInteger("Blacklisted"), 1);
  EXPECT_EQ(stat.RowAt(0).AsInteger("Normal"), 1);
  // The activity icon is gone; the notice icons are up.
  EXPECT_FALSE(dmMail->jvtyicoPK().Visible());
  EXPECT_TRUE(dmMail->jvtyicoPKSpam().Visible());
  EXPECT_TRUE(dmMail->jvtyicoPKFriend().Visible());
}

TEST_F(Controller, AFailingAccountGivesOneErrorLineAndTheNextIsChecked) {
  AddAccount("Alpha", "me@alpha.test");
  AddAccount("Beta", "me@beta.test");
  shared->failures["Alpha"] = "-ERR [AUTH] Authentication failed.";
  shared->mailboxes["Beta"] = {Header("Someone <who@unknown.test>", "fine", 1)};
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  // Leaves time for reports still under way, so that a second error line or sound would be there
  // to be noticed by the comparisons below.
  Settle();
  EXPECT_EQ(pk->GetStatusText(5), "Alpha: -ERR [AUTH] Authentication failed.\r\n");
  EXPECT_EQ(Subjects(), std::vector<std::string>{"fine"});
  EXPECT_TRUE(dmMail->ErrorIconRaised);
  // The error sound plays once for the error.
  int errorSounds = 0;
  // The comparison adds 1 for a match and 0 otherwise, so the sum is the number of times the error
  // sound played.
  for (const auto& sound : TKXSound::Played()) errorSounds += sound.Name == "dialog-information";
  EXPECT_EQ(errorSounds, 1);
}

// Stop has to end the whole run, not just the account being read: Alpha's remaining messages and
// Beta are both left alone.
TEST_F(Controller, StopInTheMiddleOfAMailboxEndsTheRun) {
  ASSERT_TRUE(CheckHeldInTheFirstOfTwoAccounts());
  pk->StopAll();
  ASSERT_TRUE(CheckEnded());
  Settle(std::chrono::milliseconds(300));  // room for a further account that should not start
  EXPECT_TRUE(pk->AccountsDone);
  EXPECT_TRUE(pk->Stopped);
  EXPECT_FALSE(pk->CheckPhase);
  // The four headers before the hold were received; Stop adds none and takes none away.
  EXPECT_EQ(dmMail->Received, 4);
  const std::vector<std::string> subjects = Subjects();
  EXPECT_EQ(std::count(subjects.begin(), subjects.end(), "beta"), 0) << "no further account after Stop";
  EXPECT_EQ(pk->GetStatusText(5), "Alpha: Not connected.\r\n");
  EXPECT_FALSE(dmMail->jvtyicoPK().Visible());
}

// Unlike Stop, a skip ends one account only. Alpha's four rows stay in the list, its broken
// connection gives an error line, and Beta is then read.
TEST_F(Controller, SkipAbandonsTheAccountAndGoesOnWithTheNext) {
  ASSERT_TRUE(CheckHeldInTheFirstOfTwoAccounts());
  // The hold is lifted before the skip, so that it cannot catch the account that follows.
  shared->holdAt = 0;
  pk->SkipCurrentAccount();
  ASSERT_TRUE(CheckEnded());
  Settle();
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"m1", "m2", "m3", "m4", "beta"}));
  EXPECT_EQ(pk->GetStatusText(5), "Alpha: Not connected.\r\n");
  EXPECT_TRUE(dmMail->ErrorIconRaised);
}

// Passes are told apart by number. A worker of a stopped pass may report its end when a new check
// is already running, and such a report must not end the new one.
TEST_F(Controller, TheEndOfAnOldPassNeverEndsANewOne) {
  AddAccount("Alpha", "me@alpha.test");
  shared->mailboxes["Alpha"] = {Header("x <x@unknown.test>", "one", 1)};
  shared->holdAt = 1;
  pk->CheckAllAccounts();
  ASSERT_TRUE(RunUntil([this] { return shared->HeldAndTakenIn(); }));
  const TKXPass old = pk->CurrentPass();
  ASSERT_EQ(old.Kind, pkPassCheck);
  // The user stops and checks again at once; the old pass reports late.
  pk->StopAll();
  shared->holdAt = 0;
  // Waits for the moment when the old phase is off but its worker object still exists. A new check
  // can start then, while late reports of the old one are still possible.
  ASSERT_TRUE(RunUntil([this] { return pk->AccountWorker() && !pk->CheckPhase; }));
  Settle();
  pk->CheckAllAccounts();
  const TKXPass fresh = pk->CurrentPass();
  ASSERT_NE(fresh.Id, old.Id);
  // Repeats by hand what a late worker would do, with the old number. If the number were not
  // compared, the new check would lose its phase flag in mid-run.
  pk->SetCheckPhase(false, old.Id);  // the old pass's final step
  EXPECT_TRUE(pk->CheckPhase) << "a stale pass number switches nothing off";
  // A phase-done report of the old pass is ignored.
  pk->WindowProc(*std::make_unique<TKXMessage>(TKXMessage{WM_PK_PHASEDONE, pkPassCheck, static_cast<std::intptr_t>(old.Id), nullptr, 0}));
  // The report went straight to WindowProc, so it has been dealt with by now; AccountsDone still
  // being false shows that the old number was turned away.
  EXPECT_FALSE(pk->AccountsDone);
  ASSERT_TRUE(CheckEnded());
  EXPECT_EQ(Subjects(), std::vector<std::string>{"one"});
}

TEST_F(Controller, PhaseSettersGuardEachOther) {
  AddAccount("Alpha", "me@alpha.test");
  shared->mailboxes["Alpha"] = {Header("x <x@unknown.test>", "one", 1)};
  shared->holdAt = 1;
  pk->CheckAllAccounts();
  ASSERT_TRUE(RunUntil([this] { return shared->HeldAndTakenIn(); }));
  // The setters throw and leave their flags as they were, so bounce and delete phases cannot
  // overlap a check even if a caller forgets to ask first.
  EXPECT_THROW(pk->SetBouncePhase(true), EKXAssertion);
  EXPECT_THROW(pk->SetDeletePhase(true), EKXAssertion);
  EXPECT_FALSE(pk->BouncePhase || pk->DeletePhase);
  // Neither a second check nor processing starts in the middle of a check.
  pk->CheckAllAccounts();
  // Unlike the setters, the commands do not throw in the middle of a check; they simply start
  // nothing.
  pk->ProcessMail();
  EXPECT_FALSE(pk->Processing());
  shared->Release();
  ASSERT_TRUE(CheckEnded());
}

// Bouncing comes before deleting for the whole run: both accounts finish their bounce passes
// before the first delete pass starts.
TEST_F(Controller, ManualProcessingBouncesThenDeletesTheMarkedRowsAccountByAccount) {
  Lists();
  AddAccount("Alpha", "me@alpha.test");
  AddAccount("Beta", "me@beta.test");
  shared->mailboxes["Alpha"] = {Header("Pal <pal@friends.test>", "keep", 1), Header("Junk <spam@junk.test>", "junk-a", 2),
                                Header("x <x@unknown.test>", "other", 3)};
  shared->mailboxes["Beta"] = {Header("Junk <spam@junk.test>", "junk-b", 1)};
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  // The user marks "other" for deletion only.
  ASSERT_TRUE(LocateSubject("other"));
  // Acts on the row under the cursor, which LocateSubject has just placed. The mark in the list is
  // one half; the buffered message needs the same mark, which the action below brings to it.
  dmMail->SetDeleteMark();
  dmMailBuffer->ApplyAction([] {
    auto action = std::make_unique<TKXMessageAction>();
    // The MailID ties the list row to the buffered message; the action would go to a different
    // message if the cursor had moved since the row was located.
    action->MailID = static_cast<int32_t>(dmMail->cdsMail.FieldByName("MailID").AsInteger());
    action->Delete = true;
    action->Verified = true;
    return action;
  }());
  pk->ProcessMail();
  ASSERT_TRUE(ProcessingEnded());
  Settle();
  // "other" was marked for deletion alone, so three messages are deleted but just two letters go
  // out.
  EXPECT_EQ(shared->letters, (std::vector<std::string>{"Alpha: Junk <spam@junk.test>", "Beta: Junk <spam@junk.test>"}));
  EXPECT_EQ(shared->deleted, (std::vector<std::string>{"Alpha: junk-a", "Alpha: other", "Beta: junk-b"}));
  EXPECT_EQ(Subjects(), std::vector<std::string>{"keep"});
  EXPECT_EQ(dmMail->BouncedCount, 2);
  EXPECT_EQ(dmMail->DeletedCount, 3);
  EXPECT_EQ(pk->GetStatusText(4).rfind("Last processed: ", 0), 0u);
  EXPECT_FALSE(dmMail->jvtyicoPK().Visible());
  // Bounce passes of both accounts, then delete passes of both: four passes after the checks.
  std::vector<int> kinds;
  for (const TKXPass& pass : shared->passes) kinds.push_back(pass.Kind);
  EXPECT_EQ(kinds, (std::vector<int>{pkPassCheck, pkPassCheck, pkPassBounce, pkPassBounce, pkPassDelete, pkPassDelete}));
  // The two junk rows deleted on the server are in the history.
  ASSERT_EQ(dmMail->cdsHistory.RowCount(), 2u);
  EXPECT_EQ(dmMail->cdsHistory.RowAt(0).AsInteger("Blacklisted"), 1);
}

TEST_F(Controller, SingleAccountModeBelongsToTheRunThatSetIt) {
  Lists();
  AddAccount("Alpha", "me@alpha.test");
  AddAccount("Beta", "me@beta.test");
  shared->mailboxes["Alpha"] = {Header("Junk <spam@junk.test>", "junk-a", 1)};
  shared->mailboxes["Beta"] = {Header("Junk <spam@junk.test>", "junk-b", 1)};
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  // Process one account from its menu ...
  pk->SetSingleAccountMode(1);
  pk->CheckOneAccount("alpha");
  ASSERT_TRUE(ProcessingEnded());
  EXPECT_EQ(shared->deleted, std::vector<std::string>{"Alpha: junk-a"});
  EXPECT_FALSE(dmMail->ProcessingShown);
  // ... then Process Mail over all accounts: every account, not the single one again.
  pk->ProcessMail();
  ASSERT_TRUE(ProcessingEnded());
  // The record of deletions runs on over both runs: junk-a is from the first, and the second adds
  // junk-b. A mode left over from the first run would have passed Beta by.
  EXPECT_EQ(shared->deleted, (std::vector<std::string>{"Alpha: junk-a", "Beta: junk-b"}));
  EXPECT_TRUE(dmMail->cdsMail.RowCount() == 0);
}

TEST_F(Controller, AutomaticProcessingFollowsACompleteCheckButNotAStoppedOne) {
  Lists();
  AppSettings->AutoProcess = true;
  AppSettings->ProcessBLEmail = true;
  // The fourth argument allows automatic processing for the account. Beta has it off, so junk-b
  // stays on its server although it is blacklisted too.
  AddAccount("Alpha", "me@alpha.test", true, true);
  AddAccount("Beta", "me@beta.test", true, false);  // never processed automatically
  shared->mailboxes["Alpha"] = {Header("Junk <spam@junk.test>", "junk-a", 1)};
  shared->mailboxes["Beta"] = {Header("Junk <spam@junk.test>", "junk-b", 1)};
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  ASSERT_TRUE(ProcessingEnded());
  EXPECT_EQ(shared->deleted, std::vector<std::string>{"Alpha: junk-a"});
  EXPECT_FALSE(pk->AutoProcessMode);

  // A stopped check is not processed.
  shared->holdAt = 1;
  pk->CheckAllAccounts();
  ASSERT_TRUE(RunUntil([this] { return shared->HeldAndTakenIn(); }));
  pk->StopAll();
  ASSERT_TRUE(CheckEnded());
  // Called by hand once the stopped check has ended, so that the result does not hang on timing.
  // Processing must stay off and the count of deletions must stay at 1.
  pk->TestCheckDone();
  EXPECT_FALSE(pk->Processing());
  EXPECT_EQ(shared->deleted.size(), 1u);
}

// Verified is a counter of the running check. It must ignore verdicts on headers from an earlier
// check and a second verdict on the same row, or it would run ahead of Received.
TEST_F(Controller, VerdictsCountOnceTowardsTheCheckThatReceivedTheirHeader) {
  Lists();
  AddAccount("Alpha", "me@alpha.test");
  shared->mailboxes["Alpha"] = {Header("Pal <pal@friends.test>", "one", 1)};
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  // Noted now because the row may be gone from the list once the next check has begun.
  const auto firstID = static_cast<int32_t>(dmMail->cdsMail.RowAt(0).AsInteger("MailID"));
  auto verdict = [](int32_t id) {
    auto spam = std::make_unique<TKXMessageSpam>();
    spam->MailID = id;
    spam->Listed = true;
    spam->Server = "List";
    return spam;
  };
  // The next check, held after its first header.
  shared->mailboxes["Alpha"] = {Header("Pal <pal@friends.test>", "two", 1), Header("Pal <pal@friends.test>", "three", 2)};
  shared->holdAt = 2;
  pk->CheckAllAccounts();
  ASSERT_TRUE(RunUntil([this] { return shared->HeldAndTakenIn(); }));
  // The hold at 2 lets one header through, and its sender is a friend, so it is verified at once:
  // 1 received, 1 verified.
  ASSERT_EQ(dmMail->Received, 1);
  ASSERT_EQ(dmMail->Verified, 1);
  // A verdict that comes late from the first check does not count towards this one.
  dmMail->ApplyRBLResult(verdict(firstID));
  EXPECT_EQ(dmMail->Verified, 1);
  // A row already decided keeps its verdict, and is not counted again.
  ASSERT_TRUE(LocateSubject("two"));
  dmMail->ApplyRBLResult(verdict(static_cast<int32_t>(dmMail->cdsMail.FieldByName("MailID").AsInteger())));
  // Located again, so that the test does not depend on where ApplyRBLResult leaves the cursor.
  ASSERT_TRUE(LocateSubject("two"));
  EXPECT_EQ(dmMail->cdsMail.FieldByName("MailState").AsInteger(), msFriendEmail);
  EXPECT_EQ(dmMail->Verified, 1);
  shared->Release();
  ASSERT_TRUE(CheckEnded());
  // "three" brings both counters to 2. Had either of the extra verdicts been counted, Verified
  // would now be higher than Received.
  EXPECT_EQ(dmMail->Verified, 2);
  EXPECT_EQ(dmMail->Received, 2);
}

// The same address appears in three spellings: lower case in the blacklist, mixed in the account
// and "ME" in the header. Being the user's own has to win over the blacklist entry, so the row is
// not marked for bounce and cannot be blacklisted.
TEST_F(Controller, TheUsersOwnAddressIsKnownWhateverItsCase) {
  Lists();
  dmAntiSpam->AddEmail("me@alpha.test", "Me", false);  // blacklisted by mistake
  AddAccount("Alpha", "Me@Alpha.Test");
  shared->mailboxes["Alpha"] = {Header("Me <ME@alpha.test>", "mine", 1)};
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  ASSERT_TRUE(LocateSubject("mine"));
  EXPECT_TRUE(dmMail->cdsMail.FieldByName("FromMyAccount").AsBoolean());
  EXPECT_FALSE(dmMail->cdsMail.FieldByName("Bounce").AsBoolean());
  EXPECT_FALSE(dmMail->CanBlacklistRow());
}

// Ten junk messages in one check give one sound, not ten, and hiding the icon does not silence it.
// The second check adds one more, which makes 2 in all.
TEST_F(Controller, SoundsPlayOncePerRaise) {
  dmAntiSpam->AddEmail("spam@junk.test", "Junk", false);
  AddAccount("Alpha", "me@alpha.test");
  for (int n = 1; n <= 10; ++n) shared->mailboxes["Alpha"].push_back(Header("Junk <spam@junk.test>", "s" + std::to_string(n), n));
  AppSettings->GeneralShowIconForSpam = false;  // hidden icon, sound still once
  auto spamSounds = [] {
    int count = 0;
    for (const auto& sound : TKXSound::Played()) count += sound.Name == TdmResource::SpamSoundFile();
    return count;
  };
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  EXPECT_EQ(spamSounds(), 1);
  EXPECT_FALSE(dmMail->jvtyicoPKSpam().Visible());
  dmMail->SetFriendIcon(false);
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  EXPECT_EQ(spamSounds(), 2) << "the next check plays it again";
}

TEST_F(Controller, TrayMenusDriveTheController) {
  AddAccount("Alpha", "me@alpha.test");
  for (int n = 1; n <= 3; ++n) shared->mailboxes["Alpha"].push_back(Header("x <x@unknown.test>", "m" + std::to_string(n), n));
  // Holding before the second message keeps the check running while the icon, its hint and the
  // menus are looked at.
  shared->holdAt = 2;
  pk->CheckAllAccounts();
  ASSERT_TRUE(RunUntil([this] { return shared->HeldAndTakenIn(); }));
  TKXTrayIcon& activity = dmMail->jvtyicoPK();
  EXPECT_TRUE(activity.Visible());
  EXPECT_EQ(activity.Images(), "check");
  EXPECT_GT(activity.Frames(), 1);
  EXPECT_NE(activity.Hint().find("Account: Alpha (1 of 1)"), std::string::npos) << activity.Hint();
  // Processing cannot start during a check, and the menu shows this by disabling the item.
  EXPECT_FALSE(dmMail->jvtyicoPKSpam().MenuItemEnabled("&Process Mail"));
  EXPECT_TRUE(activity.Click());
  EXPECT_EQ(pk->RequestedWindow(), "main");
  // Items are found by their full text, including the "&" that marks the shortcut letter.
  EXPECT_TRUE(activity.ChooseMenuItem("&Stop"));
  EXPECT_TRUE(pk->Stopped);
  EXPECT_FALSE(activity.Visible());
  Settle();
  dmMail->SetErrorIcon(true);
  EXPECT_TRUE(dmMail->jvtyicoPKErr().ChooseMenuItem("&Got It :-)"));
  EXPECT_FALSE(dmMail->ErrorIconRaised);
}

TEST_F(Controller, TheTimerStartsAScheduledCheckOnlyWhenNothingRuns) {
  AddAccount("Alpha", "me@alpha.test");
  shared->mailboxes["Alpha"] = {Header("x <x@unknown.test>", "one", 1)};
  AppSettings->MailScheduledMailCheck = true;
  AppSettings->MailCheckMailInterval = 30;
  pk->ApplySchedule();
  EXPECT_TRUE(pk->Timer()->Enabled());
  // The interval is set in minutes and the timer runs in milliseconds: 30 * 60000 = 1,800,000.
  EXPECT_EQ(pk->Timer()->Interval(), 30u * 60000u);
  {
    // A block-list phase still runs. With nothing to verify its workers would end it at
    // once, so they are kept from switching it off until the tick has been looked at.
    TKXLockGuard<TKXRecursiveLock> hold(pk->PhaseLock);
    // This thread already holds PhaseLock; the lock is recursive, so the setter may take it again
    // without blocking itself.
    pk->SetRBLPhase(true);
    pk->TimerTick();
    EXPECT_FALSE(pk->CheckPhase);
  }
  // The block-list phase is ended by hand after the lock has been given up. The same tick that was
  // refused before now starts a check.
  pk->SetRBLPhase(false);
  pk->TimerTick();
  ASSERT_TRUE(CheckEnded());
  EXPECT_EQ(dmMail->Received, 1);
  AppSettings->MailScheduledMailCheck = false;
  pk->ApplySchedule();
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  EXPECT_FALSE(pk->Timer()->Enabled()) << "a manual check does not switch the schedule on";
}

TEST_F(Controller, OfflineRefusesTheCheckWithOneErrorLine) {
  AddAccount("Alpha", "me@alpha.test");
  // The source is static and shared by the whole program. It is cleared right after the call,
  // before any assertion can leave the test, so that later tests do not run offline.
  TKXLibInternet::SetStateSource([] { return std::uint8_t{1}; });
  pk->CheckAllAccounts();
  TKXLibInternet::SetStateSource({});
  ASSERT_TRUE(RunUntil([this] { return pk->AccountsDone && !pk->CheckPhase && !pk->GetStatusText(5).empty(); }));
  EXPECT_TRUE(pk->AccountsDone);
  EXPECT_FALSE(pk->CheckPhase);
  EXPECT_EQ(pk->GetStatusText(5), "Internet connection not available.\r\n");
}

// The worker reads and fills the tables, so it has to be gone before they are written and closed.
// The check is held at its third message to have a live worker when the session ends.
TEST_F(Controller, SessionEndStopsTheWorkersBeforeTheTablesClose) {
  AddAccount("Alpha", "me@alpha.test");
  for (int n = 1; n <= 5; ++n) shared->mailboxes["Alpha"].push_back(Header("x <x@unknown.test>", "m" + std::to_string(n), n));
  shared->holdAt = 3;
  bool ended = false;
  pk->OnSessionEnd = [&ended] { ended = true; };
  pk->CheckAllAccounts();
  ASSERT_TRUE(RunUntil([this] { return shared->HeldAndTakenIn(); }));
  TKXMessage query{WM_QUERYENDSESSION, 0, 0, nullptr, 0};
  // WindowProc is called directly and nothing is waited for afterwards: everything checked below
  // must be finished when it returns. A result of 1 tells the system that the session may end.
  pk->WindowProc(query);
  EXPECT_EQ(query.Result, 1);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(pk->SessionEnding);
  EXPECT_EQ(pk->AccountWorker(), nullptr) << "the worker ended first";
  EXPECT_FALSE(dmMail->cdsAccount.Active());
  EXPECT_FALSE(kxtest::ReadTextFile(folder.File("MailAccounts.xml")).empty());
}

// 32767 is the largest signed 16-bit number. Instead of going on to 32768, both run numbers start
// again at 1.
TEST_F(Controller, RunNumbersStartAgainInsteadOfWrapping) {
  AddAccount("Alpha", "me@alpha.test");
  TKXDataSet& a = dmMail->cdsAccount;
  a.First();
  a.Edit();
  a.FieldByName("icBounceRun").SetAsInteger(32767);
  a.FieldByName("icDeleteRun").SetAsInteger(32767);
  a.Post();
  dmMail->BounceRun = dmMail->DeleteRun = 32767;
  dmMail->BeginProcessingRun();
  EXPECT_EQ(dmMail->BounceRun, 1);
  EXPECT_EQ(dmMail->DeleteRun, 1);
  a.First();
  // The accounts' own numbers have to be reset along with the run's: an account still at 32767
  // would look as if it had been dealt with long after run 1.
  EXPECT_EQ(a.FieldByName("icBounceRun").AsInteger(), 0) << "every account is due again";
}

// ---------------------------------------------------------------------------------------------
// Pieces of the mail list

TEST(MailListPieces, HeaderTextIsDecodedOnlyInUnicode) {
  // The base64 text gives six bytes, the UTF-8 form of three letters with umlauts. A header in
  // another character set is returned as it came, still encoded.
  EXPECT_EQ(TdmMail::DecodeHeaderText("=?UTF-8?B?w6TDtsO8?="), "\xC3\xA4\xC3\xB6\xC3\xBC");
  EXPECT_EQ(TdmMail::DecodeHeaderText("=?iso-8859-1?Q?=E4?="), "=?iso-8859-1?Q?=E4?=");
  EXPECT_EQ(TdmMail::DecodeHeaderText("plain"), "plain");
}

TEST(MailListPieces, DisplayTexts) {
  EXPECT_EQ(TdmMail::MailStatusText(msBlacklistFilter), "Filtered");
  // For a filter the reason is the text passed in, the filter's name; the stamp verdict below
  // brings its own wording and needs none.
  EXPECT_EQ(TdmMail::MailReasonText(msBlacklistFilter, "My filter"), "My filter");
  EXPECT_EQ(TdmMail::MailReasonText(msHashCashFuturistic, ""), "Futuristic Stamp");
  // Numbers without a text, such as state 13 or priority 7, give an empty string instead of
  // failing.
  EXPECT_EQ(TdmMail::MailStatusText(13), "");
  EXPECT_EQ(TdmMail::PriorityText(4), "Lowest");
  EXPECT_EQ(TdmMail::PriorityText(7), "");
}

}  // namespace
