#pragma once
// The Statistics window: the per-account counts of the running check (the mail store's
// statistics table) as numbers, as percentages and as stacked bar charts.
//
// The table changes with every header of a running check, so only what is in sight
// follows it: the two grids while the "Statistics" page shows, else the one chart on the
// active "Graph" page. Either is brought up to date at most once per refresh interval: the
// grids show a copy of the table that the window refreshes, so a check's thousands of
// updates cost the grids a few refreshes, not one each.
//
// One window per program (frmPKUIStat): ShowInstance creates it on first use and brings
// it forward afterwards; it is destroyed when closed.

#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "platform/KXDataSet.h"
#include "ui/KXForm.h"

class QAction;
class QChartView;
class QTabWidget;
class QTimer;
class TKXDataGrid;
class TKXDataSet;
struct TKXGridSummary;

class TfrmPKBaseStat : public TKXTaskForm {
  Q_OBJECT
 public:
  // The outer pages and the inner pages of each.
  enum OuterPage { pgStatistics = 0, pgGraph = 1 };
  enum InnerPage { pgByNumber = 0, pgByPercent = 1 };
  // The least time between two refreshes of the grids or a chart while the table changes.
  static constexpr int kRefreshMs = 250;

  explicit TfrmPKBaseStat(QWidget* parent = nullptr);
  ~TfrmPKBaseStat() override;

  // The window (created and shown when there is none), brought to the front.
  static TfrmPKBaseStat* ShowInstance();

  QTabWidget* OuterPages() const { return pcStat_; }
  QTabWidget* StatisticsPages() const { return pcStatistics_; }
  QTabWidget* GraphPages() const { return pcGraph_; }
  TKXDataGrid* NumberGrid() const { return cxgNumber_; }
  TKXDataGrid* PercentGrid() const { return cxgPercent_; }
  QChartView* NumberChart() const { return chNumber_; }
  QChartView* PercentChart() const { return chPercent_; }

  // Whether the grids / a chart follow the table now (-1: no chart, else its InnerPage).
  bool GridsBound() const { return gridsBound_; }
  int BoundChart() const { return boundChart_; }
  // Brings what is in sight up to date now (the window does it on its own, throttled).
  void RefreshView();
  // How often the grids' copy of the table / a chart was refreshed (benchmark, tests).
  int GridRefreshCount() const { return gridRefreshes_; }
  int ChartRefreshCount() const { return chartRefreshes_; }

  // The four percentage footers of "Mail by %" from the sums of the counts: the same
  // whole-number shares that a statistics row shows for those counts, so the footer of a
  // single account agrees with its row.
  struct FooterPercentages {
    int Normal = 0, Friend = 0, Blacklisted = 0, Spam = 0;
  };
  static FooterPercentages FooterShares(long long mail, long long friends, long long blacklisted, long long spam);

  QAction* acAbout = nullptr;

 private:
  class StatWatch;
  void CreateGrids();
  void CreateCharts();
  QChartView* CreateChart(QWidget* page, const char* name, bool percent);
  void PageChanged();
  void GraphRule();
  void BindGrids(bool bind);
  void TableChanged();
  void RefreshTimerFired();
  void RefreshChart();
  // Copies the statistics table into the grids' table: changed rows only, or all of them
  // when accounts came, went or moved.
  void RefreshGridTable();

  QTabWidget* pcStat_ = nullptr;
  QTabWidget* pcStatistics_ = nullptr;
  QTabWidget* pcGraph_ = nullptr;
  TKXDataGrid* cxgNumber_ = nullptr;
  TKXDataGrid* cxgPercent_ = nullptr;
  QChartView* chNumber_ = nullptr;
  QChartView* chPercent_ = nullptr;
  QTimer* refreshTimer_ = nullptr;
  std::unique_ptr<StatWatch> watch_;
  // What the grids show: the statistics table's fields, calculated ones as plain values.
  TKXDataSet gridTable_{"cdsStatView"};
  bool gridsBound_ = false;
  int boundChart_ = -1;
  bool dirty_ = false;
  bool quiet_ = true;  // no refresh within the last interval
  int gridRefreshes_ = 0;
  int chartRefreshes_ = 0;
};

// The designed form needs no class of its own.
using TfrmPKUIStat = TfrmPKBaseStat;

// The Statistics window while it exists, else nullptr.
extern QPointer<TfrmPKBaseStat> frmPKUIStat;
