/*
 * Starts real programs and checks what the launcher reports, what arguments they receive and
 * whether they are reaped afterwards. A successful launch says only that the program started, so
 * its effects are polled for with WaitFor. Leftover children are found by scanning /proc for
 * zombies whose parent is this process. Splitting a command line into arguments is also tested
 * alone, without launching anything.
 */
#include "platform/KXLaunch.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fixtures/KXTestSupport.h"
#include "platform/KXFileUtil.h"

namespace {

// The condition is tested before the first sleep, so a result that is already there costs no wait.
// The limit adds up the sleeps, not real time, so slow checks make the wait longer than ms.
bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  for (int waited = 0; !done(); waited += 10) {
    if (waited > ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Children of this process that ended but were never collected.
int Zombies() {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = ::readdir(proc)) {
    // Entries that are no process drop out on the way: there is no such file to open, or its first
    // line has no closing parenthesis. A process that ends during the scan is skipped the same
    // way.
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the last one counts. In "42 (a) b) Z 7" the state Z sits two characters after it and the
    // parent 7 starts four after it.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 > line.size()) continue;
    char state = line[close + 2];
    int ppid = std::atoi(line.c_str() + close + 4);
    if (state == 'Z' && ppid == ::getpid()) count++;
  }
  ::closedir(proc);
  return count;
}

TEST(KXLaunch, FailuresMapToTheirKinds) {
  kxtest::TempDir dir("letterbell-launch");
  std::string plain = dir.File("not-a-program");
  kxtest::WriteTextFile(plain, "just text\n", 0644);
  // A missing last component counts as a missing file; a missing folder, or a plain file used as
  // one, counts as a missing path. A file without execute permission and a folder both exist but
  // cannot be run.
  struct Case {
    std::vector<std::string> argv;
    TKXLaunchResult expected;
  } cases[] = {
      {{"letterbell-no-such-program"}, TKXLaunchResult::lrFileNotFound},
      {{dir.File("missing")}, TKXLaunchResult::lrFileNotFound},
      {{dir.File("no-folder/program")}, TKXLaunchResult::lrPathNotFound},
      {{plain + "/below-a-file"}, TKXLaunchResult::lrPathNotFound},
      {{plain}, TKXLaunchResult::lrNotExecutable},
      {{dir.Path()}, TKXLaunchResult::lrNotExecutable},
      {{}, TKXLaunchResult::lrFailed},
      {{""}, TKXLaunchResult::lrFailed},
  };
  for (const auto& c : cases) {
    int err = -1;
    EXPECT_EQ(kx::LaunchProgram(c.argv, &err), c.expected) << kxtest::CommandText(c.argv);
    EXPECT_NE(err, 0);
  }
  // Blanks alone split into no arguments, which ends like the empty list above.
  EXPECT_EQ(kx::LaunchCommandLine("   "), TKXLaunchResult::lrFailed);
  EXPECT_EQ(kx::LaunchCommandLine("\"letterbell no such program\" --compose"), TKXLaunchResult::lrFileNotFound);
}

// Arguments reach the program exactly as given: nothing is expanded, split or run.
TEST(KXLaunch, ArgumentsArePassedAsTheyAreAndTheChildIsCollected) {
  kxtest::TempDir dir("letterbell-launch");
  std::string name = dir.File("a file; $(touch pwned) `x` *.txt");
  // Starting from -1 shows that success really stores 0.
  int err = -1;
  ASSERT_EQ(kx::LaunchProgram({"touch", name}, &err), TKXLaunchResult::lrStarted);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(WaitFor([&] { return kx::FileExists(name); }));
  // This is checked once touch has done its work. A shell would have run the substitution inside
  // the name and created this second file.
  EXPECT_FALSE(kx::FileExists(dir.File("pwned")));
  ASSERT_EQ(kx::LaunchCommandLine("/usr/bin/touch '" + dir.File("quoted name") + "'"), TKXLaunchResult::lrStarted);
  EXPECT_TRUE(WaitFor([&] { return kx::FileExists(dir.File("quoted name")); }));
  EXPECT_TRUE(WaitFor([] { return Zombies() == 0; })) << "ended programs are collected";
}

TEST(KXLaunch, SplitCommandLine) {
  // Quoted pieces that touch join into one argument, so 'it''s' gives its. A backslash escapes a
  // quote inside double quotes and a blank outside quotes, but is literal inside single quotes.
  // Empty quotes still make an argument, and an unclosed quote runs to the end of the line.
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"  thunderbird  ", {"thunderbird"}},
      {"thunderbird -mail", {"thunderbird", "-mail"}},
      {"\"/opt/My Mail/mail\" --compose", {"/opt/My Mail/mail", "--compose"}},
      {"prog 'it''s' \"a \\\"b\\\"\"", {"prog", "its", "a \"b\""}},
      {"prog a\\ b 'c\\d'", {"prog", "a b", "c\\d"}},
      {"prog \"\" ''", {"prog", "", ""}},
      {"prog $HOME %1 ;ls|cat", {"prog", "$HOME", "%1", ";ls|cat"}},
      {"prog \"unterminated arg", {"prog", "unterminated arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kx::SplitCommandLine(c.line), c.args) << c.line;
}

}  // namespace
