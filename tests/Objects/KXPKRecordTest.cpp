// What the program records reaches the disk when it happens, not only when the program
// ends: the mail log, history and summary at the end of every processing run (and for a
// stopped run's late deletions), the lists when a grid correction changes them, the
// options when the options dialog is confirmed. A save that fails is an error line in the
// controller's log. A start removes what earlier runs left behind only while it holds the
// single-instance guard.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Objects/PostkeeperTestSupport.h"
#include "Objects/ScriptedControllerTest.h"
#include "fixtures/KXTestQtApp.h"
#include "platform/KXAppState.h"
#include "platform/KXRegistry.h"
#include "platform/KXTempDir.h"

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXPKRecordTest"));

using kxpktest::AddAccount;
using kxpktest::Header;
using kxpktest::RunUntil;
using kxpktest::ScriptedWorker;
using kxpktest::Settle;

// A table read back from its file, as the next start of the program would read it.
std::unique_ptr<TKXDataSet> OnDisk(const std::string& path, void (*define)(TKXDataSet&)) {
  auto table = std::make_unique<TKXDataSet>();
  define(*table);
  table->LoadFromFile(path);
  return table;
}

void DefineEmailList(TKXDataSet& t) {
  t.AddField("Email", TKXFieldType::String, 256);
  t.AddField("Name", TKXFieldType::String, 256);
  t.AddField("Friend", TKXFieldType::Boolean);
}

void DefineDomainList(TKXDataSet& t) {
  t.AddField("Domain", TKXFieldType::String, 256);
  t.AddField("State", TKXFieldType::SmallInt);
}

// The options dialog confirmed with one change.
class ConfirmingOptions : public TKXOptionsPrompt {
 public:
  bool Execute(TKXPKOptionValues& values, bool&, const TKXMailClients*) override {
    values.HistoryLogDuration = 21;
    return true;
  }
};

class Record : public kxpktest::ScriptedControllerTest {
 protected:
  void SetUp() override {
    ScriptedControllerTest::SetUp();
    AppSettings->BLEmailAutoBounce = false;
    AppSettings->BLEmailAutoDelete = true;
    dmAntiSpam->AddEmail("spam@junk.test", "Junk", false);
    AddAccount("Alpha", "me@alpha.test");
    AddAccount("Beta", "me@beta.test");
    dmMail->AddSummaryAccount("Alpha");
    dmMail->AddSummaryAccount("Beta");
    shared->mailboxes["Alpha"] = {Header("Junk <spam@junk.test>", "junk-a", 1), Header("x <x@unknown.test>", "other", 2)};
    shared->mailboxes["Beta"] = {Header("Junk <spam@junk.test>", "junk-b", 1)};
  }
  void TearDown() override {
    TKXOptionsPrompt::SetInstance(nullptr);
    ScriptedControllerTest::TearDown();
  }

  std::string Data(const std::string& name) const { return folder.File(name); }
  // The user's tick in a grid column of the row with that subject: the change rule runs.
  void Tick(const std::string& subject, const char* field, bool value) {
    ASSERT_TRUE(LocateSubject(subject)) << subject;
    TKXDataSet& m = dmMail->cdsMail;
    m.Edit();
    m.FieldByName(field).SetAsBoolean(value);
    if (m.State() != TKXDataSetState::Browse) m.Post();
  }
  // Blacklisted rows counted in the record's files: mail-log rows, history and summary sums.
  struct Counted {
    size_t logged = 0;
    int64_t history = 0;
    int64_t summary = 0;
  };
  Counted OnDiskRecord() {
    Counted c;
    c.logged = OnDisk(Data("MailLog.xml"), &TdmMail::DefineMailLogTable)->RowCount();
    auto history = OnDisk(Data("History.xml"), &TdmMail::DefineHistoryTable);
    for (size_t i = 0; i < history->RowCount(); ++i) c.history += history->RowAt(i).AsInteger("Blacklisted");
    auto summary = OnDisk(Data("Summary.xml"), &TdmMail::DefineSummaryTable);
    for (size_t i = 0; i < summary->RowCount(); ++i) c.summary += summary->RowAt(i).AsInteger("Blacklisted");
    return c;
  }
  std::string Errors() const { return pk->GetStatusText(5); }
};

TEST_F(Record, EveryProcessingRunLeavesItsRecordOnDisk) {
  struct Run {
    const char* name;
    std::function<void(TKXPostkeeper&)> start;
    size_t deletedAfter;
  };
  // Process Mail over all accounts, and one account from its menu.
  const Run runs[] = {
      {"one account", [](TKXPostkeeper& p) { p.SetSingleAccountMode(1), p.CheckOneAccount("Alpha"); }, 1},
      {"all accounts", [](TKXPostkeeper& p) { p.SetSingleAccountMode(0), p.ProcessMail(); }, 2},
  };
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  ASSERT_EQ(dmMail->cdsMail.RowCount(), 3u);
  for (const Run& run : runs) {
    run.start(*pk);
    ASSERT_TRUE(ProcessingEnded()) << run.name;
    ASSERT_EQ(shared->deleted.size(), run.deletedAfter) << run.name;
    // The program is still running: nothing closed a table.
    const Counted c = OnDiskRecord();
    EXPECT_EQ(c.logged, run.deletedAfter) << run.name;
    EXPECT_EQ(c.history, static_cast<int64_t>(run.deletedAfter)) << run.name;
    EXPECT_EQ(c.summary, static_cast<int64_t>(run.deletedAfter)) << run.name;
    EXPECT_FALSE(dmMail->RecordChanged()) << run.name;
  }
  EXPECT_EQ(Errors(), "");
}

TEST_F(Record, ADeletionReportedAfterAStopIsSavedAsItArrives) {
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  // A stopped run's worker still reports a deletion the server had committed.
  ASSERT_TRUE(LocateSubject("junk-b"));
  const auto mailID = dmMail->cdsMail.FieldByName("MailID").AsInteger();
  kx::PostMessage(pk->Handle(), WM_PK_REMOVED, static_cast<std::intptr_t>(mailID), 1);
  ASSERT_TRUE(RunUntil([] { return dmMail->DeletedCount == 1; }));
  const Counted c = OnDiskRecord();
  EXPECT_EQ(c.logged, 1u);
  EXPECT_EQ(c.history, 1);
  EXPECT_EQ(c.summary, 1);
}

TEST_F(Record, ASaveThatFailsIsAnErrorLineAndIsTriedAgain) {
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  // Something took the history's place: the file cannot be replaced.
  ASSERT_EQ(::unlink(Data("History.xml").c_str()), 0);
  kxtest::MakeDirectory(Data("History.xml"));
  pk->ProcessMail();
  ASSERT_TRUE(ProcessingEnded());
  Settle();
  EXPECT_NE(Errors().find("History.xml"), std::string::npos) << Errors();
  EXPECT_EQ(Errors().rfind("EOSError: ", 0), 0u) << Errors();
  EXPECT_TRUE(dmMail->RecordChanged());
  // The other two files were written all the same.
  EXPECT_EQ(OnDisk(Data("MailLog.xml"), &TdmMail::DefineMailLogTable)->RowCount(), 2u);

  ::rmdir(Data("History.xml").c_str());
  pk->StopAll();
  EXPECT_EQ(OnDiskRecord().history, 2);
  EXPECT_FALSE(dmMail->RecordChanged());
}

TEST_F(Record, AGridCorrectionWritesTheListItChanged) {
  pk->CheckAllAccounts();
  ASSERT_TRUE(CheckEnded());
  // -1 not listed, else the state the list file holds for the address or domain.
  auto listed = [this](const char* file, void (*define)(TKXDataSet&), const char* key, const char* state,
                       const std::string& name) -> int {
    auto list = OnDisk(Data(file), define);
    for (size_t i = 0; i < list->RowCount(); ++i)
      if (list->RowAt(i).AsString(key) == name) return static_cast<int>(list->RowAt(i).Value(state).AsInteger());
    return -1;
  };
  auto email = [&](const std::string& address) {
    return listed("EmailList.xml", &DefineEmailList, "Email", "Friend", address);
  };
  auto domain = [&](const std::string& name) {
    return listed("DomainList.xml", &DefineDomainList, "Domain", "State", name);
  };
  // The user's ticks; the list file follows each one at the next turn of the event loop.
  Tick("other", "Blacklist", true);
  Settle();
  EXPECT_EQ(email("x@unknown.test"), 0);
  Tick("other", "Blacklist", false);
  Settle();
  EXPECT_EQ(email("x@unknown.test"), -1);
  Tick("other", "Friend", true);
  Tick("junk-a", "Friend", true);
  Settle();
  EXPECT_EQ(email("x@unknown.test"), 1);
  EXPECT_EQ(email("spam@junk.test"), 1);
  // A domain action of the main window: the list changes, then the rows follow.
  uint8_t state = dsBlacklisted;
  ASSERT_TRUE(dmAntiSpam->SetDomainState("unknown.test", state));
  dmMail->UpdateMailDomainState("unknown.test", dsBlacklisted);
  Settle();
  EXPECT_EQ(domain("unknown.test"), dsBlacklisted);
  EXPECT_EQ(Errors(), "");

  // A list file that cannot be written: the correction holds, the user is told.
  ASSERT_EQ(::unlink(Data("EmailList.xml").c_str()), 0);
  kxtest::MakeDirectory(Data("EmailList.xml"));
  Tick("other", "Friend", false);
  Settle();
  EXPECT_NE(Errors().find("EmailList.xml"), std::string::npos) << Errors();
  EXPECT_FALSE(dmAntiSpam->LookupEmail("x@unknown.test", state));
}

TEST_F(Record, ConfirmedOptionsThatCannotBeWrittenAreAnErrorLine) {
  ConfirmingOptions prompt;
  TKXOptionsPrompt::SetInstance(&prompt);
  pk->ShowOptions();
  EXPECT_EQ(OnDisk(Data("Options.xml"), &TdmMail::DefineOptionsTable)->Lookup("Option", TKXValue("HistoryLogDuration")) !=
                kNoRow,
            true);
  EXPECT_EQ(Errors(), "");

  ASSERT_EQ(::unlink(Data("Options.xml").c_str()), 0);
  kxtest::MakeDirectory(Data("Options.xml"));
  pk->ShowOptions();
  Settle();
  EXPECT_NE(Errors().find("Options.xml"), std::string::npos) << Errors();
  EXPECT_FALSE(pk->ModalDialogOpen);
  EXPECT_EQ(AppSettings->HistoryLogDuration, 21);
}

}  // namespace

namespace {

// Probes and tests run controllers side by side without the single-instance guard: such a
// start must not take another run's files for leftovers.
TEST(Leftovers, AStartWithoutTheSingleInstanceGuardLeavesEveryFileAlone) {
  kx::EndMessageShutdown();
  kx::desktop::SetTestMode(true);
  kxtest::TempDir dir("leftovers-test");
  kxtest::MakeDirectory(dir.File("tmp"), 0700);
  kxtest::MakeDirectory(dir.File("data"), 0700);
  kx::SetTempFolderOverride(dir.File("tmp/"));
  kx::SetRegistryFile(dir.File("registry.txt"));
  const std::vector<std::string> files = {dir.File("tmp/AttQ1w2E3"), dir.File("data/History.xml.aB3dE9")};
  for (const std::string& path : files) kxtest::WriteTextFile(path, "another run's");
  {
    TKXPostkeeperSetup setup;
    setup.DataFolder = dir.File("data/");
    TKXPostkeeper pk(setup);
    EXPECT_EQ(pk.SystemHelper(), nullptr);
    for (const std::string& path : files) EXPECT_EQ(::access(path.c_str(), F_OK), 0) << path;
  }
  kx::SetTempFolderOverride("");
  kx::SetRegistryFile("");
}

}  // namespace
