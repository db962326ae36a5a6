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

#include <QTabWidget>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "KXWindowBenchSupport.h"
#include "ui/KXPKBaseStat.h"

using namespace kxwindowbench;

namespace {

enum Kind { kNoWindow = 0, kStatisticsPage = 1, kGraphPage = 2 };

struct Round {
  double seconds = 0;
  double longestStallMs = 0;
  int chartRedraws = 0;
  int gridRefreshes = 0;
  int rows = 0;
};

Round RunCheck(int kind) {
  BenchCheck check("letterbell-statbench");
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
  check.Run();
  Round round;
  round.seconds = check.Seconds;
  round.longestStallMs = check.LongestStallMs;
  round.rows = check.Rows;
  if (window) {
    round.chartRedraws = window->ChartRefreshCount();
    round.gridRefreshes = window->GridRefreshCount();
  }
  return round;
}

void BM_CheckWithStatisticsWindow(benchmark::State& state) {
  PrepareRounds();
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

int main(int argc, char** argv) { return RunWindowBenchmarks(argc, argv); }
