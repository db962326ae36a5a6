#pragma once
// What the benchmarks of a window during a running check share: the bench mailbox of
// 5,000 small messages on the dovecot test server, a fresh controller on a fresh data
// folder with one account and no block-list server in use, the check run to its end while
// a 2 ms timer of the event loop records the longest gap between its ticks (the longest
// stall), and the program's main.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Objects/PostkeeperTestSupport.h"
#include "data/KXAppPath.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestSupport.h"
#include "lib/KXLibInternet.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/KXRegistry.h"
#include "platform/desktop/KXDesktop.h"

namespace kxwindowbench {

inline constexpr int kMessages = 5000;
inline constexpr char kUser[] = "bench";
inline constexpr char kPassword[] = "bench secret";

// LETTERBELL_BENCH_ROUNDS overrides the number of rounds (e.g. 1 under a profiler).
inline int Rounds() {
  const char* text = std::getenv("LETTERBELL_BENCH_ROUNDS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 5;
}

inline std::string Header(int n) {
  const std::string i = std::to_string(n);
  return "Received: from mx.example.org (mx.example.org [10.1." + std::to_string(n % 250) + "." +
         std::to_string(n % 200 + 1) + "])\r\n"
         "\tby mail.example.net with ESMTP id " + i + "; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "From: Sender " + i + " <sender" + i + "@example.org>\r\n"
         "To: Bench <bench@example.net>\r\n"
         "Subject: Small message number " + i + "\r\n"
         "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "Message-ID: <" + i + ".bench@example.org>\r\n";
}

// One dovecot for the whole program, its INBOX filled once.
inline kxtest::TestDovecot& Server() {
  static std::unique_ptr<kxtest::TestDovecot> server = [] {
    auto d = std::make_unique<kxtest::TestDovecot>();
    d->AddUser(kUser, kPassword);
    for (int n = 1; n <= kMessages; ++n) d->AddMessage(kUser, "INBOX", Header(n) + "\r\nBody " + std::to_string(n) + "\r\n");
    d->Start();
    return d;
  }();
  return *server;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A fresh controller on a fresh data folder named after `folder`, with the bench account
// and automatic processing off. A window of the round is made after it and goes before it.
class BenchCheck {
 public:
  explicit BenchCheck(const char* folder) : data_(folder) {
    kx::SetRegistryFile(data_.File("registry.txt"));
    paths_ = std::make_unique<TKXAppPath>(TKXAppPath::RunningExeName(), data_.Path() + "/");
    AppPath = paths_.get();
    TKXPostkeeperSetup setup;
    setup.DataFolder = paths_->DataFolder;
    pk_ = std::make_unique<TKXPostkeeper>(setup);
    kxpktest::UseNoBlockLists(*dmAntiSpam);
    TKXDataSet& a = dmMail->cdsAccount;
    a.Append();
    a.FieldByName("Account").SetAsString("Bench");
    a.FieldByName("Email").SetAsString("bench@example.net");
    a.FieldByName("POP3").SetAsString("127.0.0.1");
    a.FieldByName("POP3UserName").SetAsString(kUser);
    a.FieldByName("POP3Pwd").SetAsString(TKXLibLBSecurity::EncryptString(kPassword));
    a.FieldByName("POP3RememberPwd").SetAsBoolean(true);
    a.FieldByName("POP3Port").SetAsInteger(Server().Pop3Port());
    a.FieldByName("ManageMail").SetAsBoolean(true);
    a.Post();
    AppSettings->AutoProcess = false;
  }
  ~BenchCheck() {
    pk_.reset();
    AppPath = nullptr;
    kx::SetRegistryFile("");
  }
  BenchCheck(const BenchCheck&) = delete;
  BenchCheck& operator=(const BenchCheck&) = delete;

  TKXPostkeeper& Controller() { return *pk_; }

  // Starts the check with `start` (the controller's own call when empty) and serves the
  // event loop until the check has ended; `onTick` sees every tick of the 2 ms timer with
  // the milliseconds since the start.
  void Run(const std::function<void()>& start = {}, const std::function<void(double)>& onTick = {}) {
    TKXPostkeeper& pk = *pk_;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer tick;
    tick.setInterval(2);
    double longest = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      longest = std::max(longest, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
      sinceTick.restart();
      if (onTick) onTick(static_cast<double>(clock.nsecsElapsed()) / 1e6);
    });
    clock.start();
    sinceTick.start();
    tick.start();
    if (start)
      start();
    else
      pk.CheckAllAccounts();
    while (!(pk.AccountsDone && !pk.CheckPhase && (pk.Stopped || dmMail->Verified >= dmMail->Received) &&
             !dmMail->CheckingShown))
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    Seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    tick.stop();
    LongestStallMs = longest;
    Rows = static_cast<int>(dmMail->cdsMail.RowCount());
    if (dmMail->Received != kMessages)
      std::fprintf(stderr, "received %d of %d: %s\n", dmMail->Received, kMessages, pk.GetStatusText(5).c_str());
  }

  double Seconds = 0;
  double LongestStallMs = 0;
  int Rows = 0;

 private:
  kxtest::TempDir data_;
  std::unique_ptr<TKXAppPath> paths_;
  std::unique_ptr<TKXPostkeeper> pk_;
};

// Test mode for the desktop wrappers, the network taken as up, and the mailbox filled
// before the first round.
inline void PrepareRounds() {
  kx::desktop::SetTestMode(true);
  TKXLibInternet::SetStateSource([] { return std::uint8_t{0}; });
  Server();
}

// The main of a window benchmark: an offscreen application unless the caller names a
// platform.
inline int RunWindowBenchmarks(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace kxwindowbench
