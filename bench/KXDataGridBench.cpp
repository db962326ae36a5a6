// The shared data grid while a check adds rows: 5,000 rows appended one by one to a
// table shown in a grid (offscreen), the event loop turned after every row (as the
// controller's header messages turn it) or every 25 rows. Compared with the same appends
// without a grid. `work_us` is the engine's own time per header before its row arrives
// (200 us: a 5,000-row check of one second), so the ratio of a grid run to the run
// without a grid is the grid's share of a check. Modes: 0 no grid, 1 flat, 2 sorted by two columns, 3 grouped and
// sorted, 4 filtered.
//
//   build-bench/bench/KXDataGridBench --benchmark_counters_tabular=true
//
// Counters: us_per_row (whole run / rows), max_turn_ms (the longest turn of the event
// loop, i.e. the longest the window would not answer input).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/KXDataSet.h"
#include "ui/KXDataGrid.h"

namespace {

enum Mode { kNoGrid = 0, kFlat = 1, kSorted = 2, kGrouped = 3, kFiltered = 4 };

struct MailTable {
  TKXDataSet set{"cdsMail"};
  TKXField* account;
  TKXField* from;
  TKXField* subject;
  TKXField* size;
  TKXField* del;
  MailTable() {
    set.AddField("MailID", TKXFieldType::AutoInc);
    account = &set.AddField("AccountFolder", TKXFieldType::String, 100);
    from = &set.AddField("From", TKXFieldType::String, 256);
    subject = &set.AddField("Subject", TKXFieldType::String, 256);
    size = &set.AddField("Size", TKXFieldType::Currency);
    del = &set.AddField("Delete", TKXFieldType::Boolean);
    set.CreateDataSet();
  }
  void Add(int i) {
    set.Append();
    account->SetAsString("account" + std::to_string(i % 7));
    from->SetAsString("sender" + std::to_string((i * 7919) % 1000) + "@example.org");
    subject->SetAsString("Subject number " + std::to_string((i * 104729) % 5000) + " of the check");
    size->SetAsCurrency(static_cast<int64_t>((i * 31) % 997) * 1000);
    del->SetAsBoolean(i % 3 == 0);
    set.Post();
  }
};

std::unique_ptr<TKXDataGrid> MakeGrid(MailTable& table, int mode) {
  auto grid = std::make_unique<TKXDataGrid>();
  std::vector<TKXGridColumn> columns(5);
  columns[0].field = "AccountFolder";
  columns[1].field = "From";
  columns[2].field = "Subject";
  columns[3].field = "Size";
  columns[3].editor = TKXGridEditor::Number;
  columns[3].numberFormat = ",0.0";
  columns[4].field = "Delete";
  columns[4].editor = TKXGridEditor::CheckBox;
  columns[4].editable = true;
  grid->SetColumns(columns);
  TKXGridOptions options;
  options.multiSelect = true;
  grid->SetOptions(options);
  grid->SetDataSet(&table.set, "MailID");
  if (mode == kSorted) {
    grid->SetSort(2, Qt::AscendingOrder);
    grid->SetSort(1, Qt::DescendingOrder, true);
  }
  if (mode == kGrouped) {
    grid->GroupBy(0);
    grid->SetSort(2, Qt::AscendingOrder);
  }
  if (mode == kFiltered) {
    TKXGridFilter filter;
    filter.kind = TKXGridFilter::Equals;
    filter.value = "account3";
    grid->SetColumnFilter(0, filter);
  }
  grid->resize(1000, 700);
  grid->show();
  QApplication::processEvents();
  return grid;
}

void BM_CheckAddsRows(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const int rows = static_cast<int>(state.range(1));
  const int turnEvery = static_cast<int>(state.range(2));
  const qint64 arrivalNs = state.range(3) * 1000;
  double maxTurnMs = 0;
  double totalNs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<MailTable>();
    std::unique_ptr<TKXDataGrid> grid;
    if (mode != kNoGrid) grid = MakeGrid(*table, mode);
    state.ResumeTiming();
    QElapsedTimer all;
    all.start();
    for (int i = 0; i < rows; ++i) {
      // The engine's own work per header (fetching, judging) before the row arrives.
      QElapsedTimer work;
      work.start();
      while (work.nsecsElapsed() < arrivalNs) {
      }
      table->Add(i);
      if (i % turnEvery == turnEvery - 1) {
        QElapsedTimer turn;
        turn.start();
        QApplication::processEvents();
        maxTurnMs = std::max(maxTurnMs, turn.nsecsElapsed() / 1e6);
      }
    }
    QApplication::processEvents();
    benchmark::DoNotOptimize(grid ? grid->DisplayRowCount() : 0);  // the last rows in view
    QApplication::processEvents();
    totalNs += static_cast<double>(all.nsecsElapsed());
    state.PauseTiming();
    grid.reset();
    table.reset();
    state.ResumeTiming();
  }
  state.counters["us_per_row"] = totalNs / 1000.0 / (static_cast<double>(rows) * static_cast<double>(state.iterations()));
  state.counters["max_turn_ms"] = maxTurnMs;
}

BENCHMARK(BM_CheckAddsRows)
    ->ArgNames({"mode", "rows", "turn_every", "work_us"})
    ->Args({kNoGrid, 5000, 1, 0})
    ->Args({kFlat, 5000, 1, 0})
    ->Args({kNoGrid, 5000, 1, 200})
    ->Args({kFlat, 5000, 1, 200})
    ->Args({kFlat, 5000, 25, 200})
    ->Args({kSorted, 5000, 1, 200})
    ->Args({kGrouped, 5000, 1, 200})
    ->Args({kFiltered, 5000, 1, 200})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
