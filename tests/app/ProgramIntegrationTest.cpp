// The program itself, started as a real process in a private data folder, settings store
// and temporary folder: a second start hands over to the running instance and ends at once
// without touching any data file; the end of the desktop session (SIGTERM) ends it cleanly
// with every data file written; an unreadable data file ends it with status 1 and leaves
// the file alone.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Objects/KXPKPostkeeper.h"
#include "Objects/MailContentTestSupport.h"
#include "fixtures/KXTestQtApp.h"
#include "fixtures/KXTestSupport.h"
#include "lib/KXLibRegEdit.h"
#include "platform/KXAppState.h"
#include "platform/KXRegistry.h"
#include "platform/KXTempDir.h"
#include "platform/desktop/KXDesktop.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using kxcontenttest::WaitUntil;

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("ProgramIntegrationTest"));

const std::string kProgram = std::string(LETTERBELL_BINARY_DIR) + "/tolvane-letterbell";
const std::vector<std::string> kDataFiles = {"MailAccounts.xml", "Options.xml",    "OptionsEx.xml", "History.xml",
                                             "Summary.xml",      "MailLog.xml",    "EmailList.xml", "DomainList.xml",
                                             "RBL.xml",          "HashCash.xml",   "Filter.xml"};

// One run of the program.
class Program {
 public:
  explicit Program(const std::vector<std::string>& env) {
    // The test's entries replace the inherited ones of the same name: with both present
    // the program would see the inherited one, which is not the test's folder.
    std::vector<std::string> entries;
    const auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (std::none_of(env.begin(), env.end(), [&](const std::string& own) { return name(own) == name(entry); }))
        entries.push_back(entry);
    }
    for (const std::string& e : env) entries.push_back(e);
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = kProgram;
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  void Signal(int signal) { ::kill(pid_, signal); }
  // The exit status once it ended within `timeout`; -1 while it runs.
  int Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reaped_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      kx::ProcessMessages();
      std::this_thread::sleep_for(5ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(kProgram.c_str(), X_OK), 0) << kProgram;
    for (const char* sub : {"home", "config", "runtime"}) kxtest::MakeDirectory(dir.File(sub), 0700);
    kxtest::MakeDirectory(dir.File("tmp"), 0700);
  }

  std::vector<std::string> Env() const {
    return {"XDG_DATA_HOME=" + dir.File("home"), "LETTERBELL_CONFIG_HOME=" + dir.File("config"),
            "LETTERBELL_TEMP_DIR=" + dir.File("tmp/lb"), "XDG_RUNTIME_DIR=" + dir.File("runtime"),
            "QT_QPA_PLATFORM=offscreen", "LETTERBELL_TEST=1"};
  }
  std::string Data(const std::string& name = {}) const {
    return dir.File("home/Tolvane/Kalmora/Postkeeper/" + name);
  }
  bool Exists(const std::string& path) const { return ::access(path.c_str(), F_OK) == 0; }
  // The running instance has loaded its data (its guard stands before that).
  bool Running() const { return Exists(Data("Filter.xml")); }

  kxtest::TempDir dir{"program-test"};
};

TEST_F(ProgramTest, ASecondStartHandsOverAndTheSessionEndWritesEveryFile) {
  Program first(Env());
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(WaitUntil([&] { return Running(); }, 20s));
  for (const std::string& file : kDataFiles) ::unlink(Data(file).c_str());

  auto begin = std::chrono::steady_clock::now();
  Program second(Env());
  EXPECT_EQ(second.Wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(first.Wait(200ms), -1);  // the first one goes on
  for (const std::string& file : kDataFiles) EXPECT_FALSE(Exists(Data(file))) << file << " touched by the second start";

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10s), 0);
  // Every table is written as the program ends, except the filters, which only their
  // dialog writes.
  for (const std::string& file : kDataFiles) EXPECT_EQ(Exists(Data(file)), file != "Filter.xml") << file;
  const std::string registry = kxtest::ReadTextFile(dir.File("config/registry.txt"));
  EXPECT_NE(registry.find("\"ResetHistory\"=dword:0000000f"), std::string::npos) << registry;

  // The lock went with the process: the next start is a first instance again.
  Program again(Env());
  ASSERT_TRUE(WaitUntil([&] { return Running(); }, 20s));
  EXPECT_EQ(again.Wait(300ms), -1);
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(10s), 0);
}

TEST_F(ProgramTest, ASecondStartBringsTheRunningInstanceForward) {
  // The running instance is this test's own controller, under the program's name.
  kx::EndMessageShutdown();
  kx::desktop::SetTestMode(true);
  kx::SetTempFolderOverride(dir.File("tmp/lb/"));
  kx::SetRegistryFile(dir.File("config/registry.txt"));
  std::vector<std::string> asked;
  {
    TKXPostkeeperSetup setup;
    setup.DataFolder = dir.File("mine/");
    setup.SingleInstanceName = TKXPostkeeper::kSingleInstanceName;
    TKXPostkeeper controller(setup);
    controller.OnShowWindow = [&](const std::string& which) { asked.push_back(which); };
    ASSERT_NE(controller.SystemHelper(), nullptr);

    Program second(Env());
    EXPECT_EQ(second.Wait(10s), 0);
    EXPECT_TRUE(WaitUntil([&] { return !asked.empty(); }, 20s));
    EXPECT_EQ(asked, (std::vector<std::string>{"main"}));
    // It ended before opening (or creating) a single data file.
    for (const std::string& file : kDataFiles) EXPECT_FALSE(Exists(Data(file))) << file;
  }
  kx::SetTempFolderOverride("");
  kx::SetRegistryFile("");
}

TEST_F(ProgramTest, AnUnreadableDataFileEndsTheProgramWithItsWarningAndStatus1) {
  kxtest::MakeDirectory(dir.File("home/Tolvane"), 0700);
  kxtest::MakeDirectory(dir.File("home/Tolvane/Kalmora"), 0700);
  kxtest::MakeDirectory(Data(), 0700);
  const std::string broken = "<?xml version=\"1.0\"?><DATAPACKET><METADATA><FIELDS";
  kxtest::WriteTextFile(Data("MailLog.xml"), broken);
  Program program(Env());
  EXPECT_EQ(program.Wait(20s), 1);
  EXPECT_EQ(kxtest::ReadTextFile(Data("MailLog.xml")), broken);
  // Nothing is written on the way out: the files after it were never created.
  EXPECT_FALSE(Exists(Data("EmailList.xml")));
}

TEST_F(ProgramTest, AStartRemovesWhatEarlierRunsLeftBehindAndNothingElse) {
  for (const char* sub : {"home/Tolvane", "home/Tolvane/Kalmora"}) kxtest::MakeDirectory(dir.File(sub), 0700);
  kxtest::MakeDirectory(Data(), 0700);
  kxtest::MakeDirectory(Data("Grid"), 0700);
  kxtest::MakeDirectory(dir.File("tmp/lb"), 0700);
  // A viewer's attachments and the temporaries of saves killed before their rename ...
  const std::vector<std::string> stale = {dir.File("tmp/lb/AttQ1w2E3"), dir.File("tmp/lb/Att9z9z9z"),
                                          Data("History.xml.aB3dE9"), Data("EmailList.xml.000000"),
                                          Data("Grid/Mail.ini.Zz9Zz9"), dir.File("config/registry.txt.q1W2e3")};
  // ... and files that only look alike.
  const std::vector<std::string> others = {dir.File("tmp/lb/Attachment.pdf"), dir.File("tmp/lb/Att12345"),
                                           Data("Notes.xml.aB3dE9"), Data("History.xml.bak"),
                                           Data("Grid/Mail.txt.Zz9Zz9"), dir.File("config/other.txt.q1W2e3")};
  for (const std::string& path : stale) kxtest::WriteTextFile(path, "left over");
  for (const std::string& path : others) kxtest::WriteTextFile(path, "the user's");
  Program program(Env());
  ASSERT_TRUE(WaitUntil([&] { return Running(); }, 20s));
  for (const std::string& path : stale) EXPECT_FALSE(Exists(path)) << path;
  for (const std::string& path : others) EXPECT_TRUE(Exists(path)) << path;
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(10s), 0);
}

}  // namespace
