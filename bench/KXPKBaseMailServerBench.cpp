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

#include <QAbstractItemModel>
#include <QAction>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "KXWindowBenchSupport.h"
#include "ui/KXDataGrid.h"
#include "ui/KXPKBaseMail.h"

using namespace kxwindowbench;

namespace {

struct Round {
  double seconds = 0;
  double longestStallMs = 0;
  double firstRowMs = -1;
  int rowsAtHalf = -1;  // grid rows when half the check's time had passed
  int rows = 0;
};

Round RunCheck(bool withWindow) {
  BenchCheck check("letterbell-mainbench");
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
  Round round;
  std::vector<std::pair<double, int>> samples;  // time, rows
  const auto sample = [&](double ms) {
    if (!model) return;
    const int rows = model->rowCount();
    if (rows > 0 && round.firstRowMs < 0) round.firstRowMs = ms;
    samples.emplace_back(ms, rows);
  };
  const auto start = [&] {
    if (window) {
      window->UpdateActions();
      window->Action("acCheckMail")->trigger();
    } else {
      check.Controller().CheckAllAccounts();
    }
  };
  check.Run(start, sample);
  round.seconds = check.Seconds;
  round.longestStallMs = check.LongestStallMs;
  round.rows = check.Rows;
  for (const auto& [ms, rows] : samples)
    if (ms <= round.seconds * 500) round.rowsAtHalf = rows;
  return round;
}

void BM_CheckWithMainWindow(benchmark::State& state) {
  PrepareRounds();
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

int main(int argc, char** argv) { return RunWindowBenchmarks(argc, argv); }
