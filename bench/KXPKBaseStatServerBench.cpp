// A 5,000-message check of a POP3 mailbox on the dovecot test server with the Statistics
// window open (offscreen) against the same check without it.
//
// Each round builds a fresh controller on a fresh data folder (one account, no block-list
// server in use) and checks the mailbox to its end three times: without the window, with
// the window on its "Statistics" page (the grids follow the statistics table), and with it
// on the "Graph" page (the chart in sight follows it); either is refreshed at most every
// 250 ms. The
// order of the three kinds turns from round to round. A 2 ms timer of the event loop
// records the longest gap between its ticks (the longest stall).
//
// Goal: the check with the window open at most 1.1 times the check without it.
//
//   cmake -DLETTERBELL_BENCH=ON -DLETTERBELL_TESTS=ON ... && QT_QPA_PLATFORM=offscreen build/bench/KXPKBaseStatServerBench

#include <benchmark/benchmark.h>

#include <QAbstractItemModel>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QTabWidget>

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
#include "ui/KXPKBaseStat.h"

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

enum Kind { kNoWindow = 0, kStatisticsPage = 1, kGraphPage = 2 };

struct Round {
  double seconds = 0;
  double longestStallMs = 0;
  int chartRedraws = 0;
  int gridRefreshes = 0;
  int rows = 0;
};

Round RunCheck(int kind) {
  TempDir data("letterbell-statbench");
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

    std::unique_ptr<TfrmPKUIStat> window;
    if (kind != kNoWindow) {
      window = std::make_unique<TfrmPKUIStat>();
      window->setAttribute(Qt::WA_DeleteOnClose, false);
      window->setWindowState(Qt::WindowNoState);
      window->resize(900, 600);
      window->show();
      window->OuterPages()->setCurrentIndex(kind == kGraphPage ? TfrmPKBaseStat::pgGraph : TfrmPKBaseStat::pgStatistics);
      QCoreApplication::processEvents();
    }
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QTimer tick;
    tick.setInterval(2);
    double longest = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      longest = std::max(longest, static_cast<double>(sinceTick.nsecsElapsed()) / 1e6);
      sinceTick.restart();
    });
    clock.start();
    sinceTick.start();
    tick.start();
    pk.CheckAllAccounts();
    while (!(pk.AccountsDone && !pk.CheckPhase && (pk.Stopped || dmMail->Verified >= dmMail->Received) &&
             !dmMail->CheckingShown))
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    round.seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    tick.stop();
    round.longestStallMs = longest;
    round.rows = static_cast<int>(dmMail->cdsMail.RowCount());
    if (window) {
      round.chartRedraws = window->ChartRefreshCount();
      round.gridRefreshes = window->GridRefreshCount();
    }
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

void BM_CheckWithStatisticsWindow(benchmark::State& state) {
  kx::desktop::SetTestMode(true);
  TKXLibInternet::SetStateSource([] { return std::uint8_t{0}; });
  Server();
  std::vector<double> plain, grids, graph, gridRatios, graphRatios, stalls;
  for (auto _ : state) {
    for (int r = 0; r < Rounds(); ++r) {
      Round rounds[3];
      for (int i = 0; i < 3; ++i) {
        const int kind = (r + i) % 3;
        rounds[kind] = RunCheck(kind);
      }
      plain.push_back(rounds[kNoWindow].seconds);
      grids.push_back(rounds[kStatisticsPage].seconds);
      graph.push_back(rounds[kGraphPage].seconds);
      gridRatios.push_back(rounds[kStatisticsPage].seconds / rounds[kNoWindow].seconds);
      graphRatios.push_back(rounds[kGraphPage].seconds / rounds[kNoWindow].seconds);
      stalls.push_back(std::max(rounds[kStatisticsPage].longestStallMs, rounds[kGraphPage].longestStallMs));
      std::fprintf(stderr,
                   "round %d: without window %.2f s, Statistics page %.2f s (x%.2f, %d grid refreshes), Graph page %.2f s (x%.2f, %d "
                   "chart redraws), longest stall %.1f ms\n",
                   r + 1, rounds[kNoWindow].seconds, rounds[kStatisticsPage].seconds, gridRatios.back(), rounds[kStatisticsPage].gridRefreshes,
                   rounds[kGraphPage].seconds, graphRatios.back(), rounds[kGraphPage].chartRedraws, stalls.back());
    }
    state.SetIterationTime(Median(grids));
  }
  state.counters["windowless_s"] = Median(plain);
  state.counters["statistics_page_s"] = Median(grids);
  state.counters["graph_page_s"] = Median(graph);
  state.counters["statistics_ratio"] = Median(gridRatios);
  state.counters["graph_ratio"] = Median(graphRatios);
  state.counters["longest_stall_ms"] = *std::max_element(stalls.begin(), stalls.end());
}

BENCHMARK(BM_CheckWithStatisticsWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
