// A 5,000-message check of a POP3 mailbox on the dovecot test server with the main window
// open (offscreen) against the same check without a window.
//
// Each round builds a fresh controller on a fresh data folder (one account, no block-list
// server in use) and checks the mailbox to its end, once without a window and once with
// the main window shown, started by the window's Check Mail action. With the window it also
// measures how the window answers meanwhile: a 2 ms timer of the event loop records the
// longest gap between its ticks (the longest stall), and the grid's row count is sampled
// to show that rows appear while the check runs. The rounds alternate the two kinds.
//
// Goals: the longest stall under 100 ms; the check with the window at most 1.25 times the
// windowless one.
//
//   cmake -DLETTERBELL_BENCH=ON -DLETTERBELL_TESTS=ON ... && QT_QPA_PLATFORM=offscreen build/bench/KXPKBaseMailServerBench

#include <benchmark/benchmark.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "ui/KXDataGrid.h"
#include "ui/KXPKBaseMail.h"

using namespace kxtest;

namespace {

constexpr int kMessages = 5000;
// LETTERBELL_BENCH_ROUNDS overrides the number of rounds (e.g. 1 under a profiler).
int Rounds() {
  const char* text = std::getenv("LETTERBELL_BENCH_ROUNDS");
  return text && std::atoi(text) > 0 ? std::atoi(text) : 5;
}
const char kUser[] = "bench";
const char kPassword[] = "bench secret";

std::string Header(int n) {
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

TestDovecot& Server() {
  static std::unique_ptr<TestDovecot> server = [] {
    auto d = std::make_unique<TestDovecot>();
    d->AddUser(kUser, kPassword);
    for (int n = 1; n <= kMessages; ++n) d->AddMessage(kUser, "INBOX", Header(n) + "\r\nBody " + std::to_string(n) + "\r\n");
    d->Start();
    return d;
  }();
  return *server;
}

struct Round {
  double seconds = 0;
  double longestStallMs = 0;
  double firstRowMs = -1;
  int rowsAtHalf = -1;  // grid rows when half the check's time had passed
  int rows = 0;
};

Round RunCheck(bool withWindow) {
  TempDir data("letterbell-mainbench");
  kx::SetRegistryFile(data.File("registry.txt"));
  TKXAppPath paths(TKXAppPath::RunningExeName(), data.Path() + "/");
  AppPath = &paths;
  Round round;
  {
    TKXPostkeeperSetup setup;
    setup.DataFolder = paths.DataFolder;
    TKXPostkeeper pk(setup);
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

    std::unique_ptr<TfrmPKUIMail> window;
    QAbstractItemModel* model = nullptr;
    if (withWindow) {
      window = std::make_unique<TfrmPKUIMail>();
      window->setAttribute(Qt::WA_DeleteOnClose, false);
      window->setWindowState(Qt::WindowNoState);
      window->resize(1200, 700);
      window->show();
      QCoreApplication::processEvents();
      model = window->Grid()->View()->model();
    }
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer tick;
    tick.setInterval(2);
    double longest = 0;
    std::vector<std::pair<double, int>> samples;  // time, rows
    QObject::connect(&tick, &QTimer::timeout, [&] {
      longest = std::max(longest, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
      sinceTick.restart();
      if (model) {
        const int rows = model->rowCount();
        if (rows > 0 && round.firstRowMs < 0) round.firstRowMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        samples.emplace_back(static_cast<double>(clock.nsecsElapsed()) / 1e6, rows);
      }
    });
    clock.start();
    sinceTick.start();
    tick.start();
    if (window) {
      window->UpdateActions();
      window->Action("acCheckMail")->trigger();
    } else {
      pk.CheckAllAccounts();
    }
    while (!(pk.AccountsDone && !pk.CheckPhase && (pk.Stopped || dmMail->Verified >= dmMail->Received) &&
             !dmMail->CheckingShown))
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    round.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    tick.stop();
    round.longestStallMs = longest;
    round.rows = static_cast<int>(dmMail->cdsMail.RowCount());
    for (const auto& [ms, rows] : samples)
      if (ms <= round.seconds * 500) round.rowsAtHalf = rows;
    if (dmMail->Received != kMessages)
      std::fprintf(stderr, "received %d of %d: %s\n", dmMail->Received, kMessages, pk.GetStatusText(5).c_str());
    window.reset();
  }
  AppPath = nullptr;
  kx::SetRegistryFile("");
  return round;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_CheckWithMainWindow(benchmark::State& state) {
  kx::desktop::SetTestMode(true);
  TKXLibInternet::SetStateSource([] { return std::uint8_t{0}; });
  Server();
  std::vector<double> plain, windowed, ratios, stalls, firstRows, atHalf;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      const bool windowFirst = r % 2 == 1;
      const Round a = RunCheck(windowFirst);
      const Round b = RunCheck(!windowFirst);
      const Round& without = windowFirst ? b : a;
      const Round& with = windowFirst ? a : b;
      plain.push_back(without.seconds);
      windowed.push_back(with.seconds);
      ratios.push_back(with.seconds / without.seconds);
      stalls.push_back(with.longestStallMs);
      firstRows.push_back(with.firstRowMs);
      atHalf.push_back(with.rowsAtHalf);
      std::fprintf(stderr,
                   "round %d: without window %.2f s, with window %.2f s (x%.2f), longest stall %.1f ms, first row "
                   "after %.0f ms, %d rows at half time, %d rows at the end\n",
                   r + 1, without.seconds, with.seconds, with.seconds / without.seconds, with.longestStallMs,
                   with.firstRowMs, with.rowsAtHalf, with.rows);
    }
    state.SetIterationTime(Median(windowed));
  }
  state.counters["windowless_s"] = Median(plain);
  state.counters["window_s"] = Median(windowed);
  state.counters["median_ratio"] = Median(ratios);
  state.counters["longest_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
  state.counters["median_stall_ms"] = Median(stalls);
  state.counters["first_row_ms"] = Median(firstRows);
  state.counters["rows_at_half_time"] = Median(atHalf);
}

BENCHMARK(BM_CheckWithMainWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
