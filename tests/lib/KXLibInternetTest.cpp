#include "lib/KXLibInternet.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(KXLibInternet, EnsureOnlineFromTheState) {
  struct Case {
    std::uint8_t state;
    std::uint8_t expected;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}};  // offline and no way to dial: a check does not start
  for (const auto& c : cases) {
    TKXLibInternet::SetStateSource([&] { return c.state; });
    EXPECT_EQ(TKXLibInternet::GetConnectedState(), c.state);
    EXPECT_EQ(TKXLibInternet::EnsureOnline(), c.expected) << int(c.state);
    EXPECT_EQ(TKXLibInternet::TryAutodial(), 1);
  }
  TKXLibInternet::SetStateSource({});
}

// Without an application object there is no system state to ask: unknown, which lets a
// check go ahead.
TEST(KXLibInternet, UnknownWithoutTheSystemsState) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  EXPECT_EQ(TKXLibInternet::GetInternetLevel(), -1);
  EXPECT_EQ(TKXLibInternet::GetConnectedState(), 2);
  EXPECT_EQ(TKXLibInternet::TryAutodial(), 2);
  EXPECT_EQ(TKXLibInternet::EnsureOnline(), 2);
}

// With one, whatever the machine's network is, the answers are consistent.
TEST(KXLibInternet, SystemStateIsOneOfTheAnswers) {
  int argc = 1;
  char name[] = "KXLibInternetTest";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  int level = TKXLibInternet::GetInternetLevel();
  EXPECT_TRUE(level == 5 || level == -1) << level;
  std::uint8_t state = TKXLibInternet::GetConnectedState();
  EXPECT_LE(state, 2);
  if (level < 4) {
    EXPECT_EQ(state, 2);
  }
  EXPECT_EQ(TKXLibInternet::EnsureOnline(), state);
}

// In a network namespace of its own, with no network at all, the system says offline.
TEST(KXLibInternet, OfflineInAnEmptyNetworkNamespace) {
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "cannot make a network namespace";
  FILE* pipe = popen("unshare -n " LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe internet", "r");
  ASSERT_NE(pipe, nullptr);
  char line[128] = {};
  std::string out;
  while (std::fgets(line, sizeof line, pipe)) out += line;
  EXPECT_EQ(pclose(pipe), 0);
  if (out.find("level -1") != std::string::npos) {
    EXPECT_EQ(out, "level -1 state 2 online 2\n");  // no backend on this machine: unknown
  } else {
    EXPECT_EQ(out, "level 5 state 1 online 1\n");
  }
}

}  // namespace
