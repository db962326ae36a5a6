/*
 * Shows per-account mail counts in two grids and two bar charts, and limits how often they are
 * redrawn while the counts change. The grids read a private copy of the statistics table, whereas
 * the charts are filled from the table itself. An observer on that table only marks the view dirty
 * and starts a single-shot timer; the timer's handler does the copying or the chart update.
 * Switching pages decides which of the two is bound, and binding refreshes at once, so changes
 * missed while a page was hidden are caught up.
 */
#include "ui/KXPKBaseStat.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QPercentBarSeries>
#include <QStackedBarSeries>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>

#include "Objects/KXPKPostkeeper.h"
#include "data/KXPKDataFile.h"
#include "data/KXPKDataMail.h"
#include "ui/KXDataGrid.h"
#include "ui/KXPKRecordWindow.h"
#include "ui/KXPKWindowRegistry.h"

QPointer<TfrmPKBaseStat> frmPKUIStat;

namespace {

const QColor kBackground(211, 219, 239);

// Constructed during static initialisation, so the lambda must not touch a window or the data
// until it is called.
TKXWindowRegistration registration("statistics", [] { TfrmPKBaseStat::ShowInstance(); });

// Every field except "Account" is treated as a right-aligned number; the percent flag adds a
// whole-number format and has no effect on "Account".
TKXGridColumn Column(const char* field, const char* caption, int width, bool percent = false) {
  TKXGridColumn column;
  column.field = field;
  column.caption = caption;
  column.width = width;
  if (std::string_view(field) != "Account") {
    column.editor = TKXGridEditor::Number;
    column.alignment = Qt::AlignRight | Qt::AlignVCenter;
    if (percent) column.numberFormat = "0";
  }
  return column;
}

TKXGridSummary Item(const char* field, TKXSummaryKind kind, const char* format = "0") {
  TKXGridSummary item;
  item.field = field;
  item.kind = kind;
  item.format = format;
  return item;
}

// The counts of the statistics rows in the table's order.
struct StatRows {
  QStringList accounts;
  QList<qreal> normal, friends, blacklisted, spam;
};

// Field positions are looked up once, before the loop. The five lists grow together, so index j
// means the same account in all of them; RefreshChart relies on that when it adds up a bar.
StatRows ReadRows(const TKXDataSet& table) {
  StatRows rows;
  const size_t account = table.FieldByName("Account").Index();
  const size_t normal = table.FieldByName("Normal").Index();
  const size_t friends = table.FieldByName("Friend").Index();
  const size_t blacklisted = table.FieldByName("Blacklisted").Index();
  const size_t spam = table.FieldByName("Spam").Index();
  for (size_t i = 0; i < table.RowCount(); ++i) {
    const TKXRowView row = table.RowAt(i);
    rows.accounts << QString::fromStdString(row.AsString(account));
    rows.normal << static_cast<qreal>(row.AsInteger(normal));
    rows.friends << static_cast<qreal>(row.AsInteger(friends));
    rows.blacklisted << static_cast<qreal>(row.AsInteger(blacklisted));
    rows.spam << static_cast<qreal>(row.AsInteger(spam));
  }
  return rows;
}

}  // namespace

// Marks the bound chart out of date on every change of the statistics table.
class TfrmPKBaseStat::StatWatch : public TKXDataSetObserver {
 public:
  // Registration lasts exactly as long as this object, which must therefore be destroyed while
  // both the table and the window still exist. Copying is disabled because a copy would remove an
  // observer it never added.
  StatWatch(TfrmPKBaseStat& window, TKXDataSet& table) : window_(window), table_(table) { table_.AddObserver(this); }
  ~StatWatch() override { table_.RemoveObserver(this); }
  StatWatch(const StatWatch&) = delete;
  StatWatch& operator=(const StatWatch&) = delete;
  void RowInserted(TKXDataSet&, size_t) override { window_.TableChanged(); }
  void RowRemoved(TKXDataSet&, size_t) override { window_.TableChanged(); }
  void RowChanged(TKXDataSet&, size_t) override { window_.TableChanged(); }
  void DataReset(TKXDataSet&) override { window_.TableChanged(); }

 private:
  TfrmPKBaseStat& window_;
  TKXDataSet& table_;
};

// Static, so the footer closures can call it without holding the window. The normal count is not
// passed: the shares come from the mail total and the other three counts.
TfrmPKBaseStat::FooterPercentages TfrmPKBaseStat::FooterShares(long long mail, long long friends,
                                                               long long blacklisted, long long spam) {
  const TdmMail::TKXStatPercentages p = TdmMail::StatPercentages(mail, friends, blacklisted, spam);
  return {p.Normal, p.Friend, p.Blacklisted, p.Spam};
}

// The order matters: pages, grids and charts come first, then the timer that TableChanged uses,
// then the grids' table and the observer that can call TableChanged. The tab signals are connected
// last, because adding tabs and setting the current page would otherwise run PageChanged on a
// half-built window.
TfrmPKBaseStat::TfrmPKBaseStat(QWidget* parent) : TKXTaskForm(parent) {
  frmPKUIStat = this;
  kx::SetUpRecordFrame(*this, "frmPKBaseStat", "Statistics", 700, 420);
  acAbout = kx::AddRecordMenus(*this);

  pcStat_ = new QTabWidget(this);
  pcStat_->setObjectName("pcStat");
  // Tabs light up under the mouse.
  pcStat_->tabBar()->setAttribute(Qt::WA_Hover);
  setCentralWidget(pcStat_);
  auto* statistics = new QWidget(pcStat_);
  statistics->setObjectName("tsStatistics");
  auto* graph = new QWidget(pcStat_);
  graph->setObjectName("tsGraph");
  pcStat_->addTab(statistics, "Statistics");
  pcStat_->addTab(graph, "Graph");
  // Each entry pairs an outer page with the member that receives its inner tab widget, so both
  // pages are built by the same steps.
  for (auto [page, inner, name] : {std::tuple{statistics, &pcStatistics_, "pcStatistics"},
                                   std::tuple{graph, &pcGraph_, "pcGraph"}}) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    *inner = new QTabWidget(page);
    (*inner)->setObjectName(name);
    (*inner)->tabBar()->setAttribute(Qt::WA_Hover);
    layout->addWidget(*inner);
  }
  CreateGrids();
  CreateCharts();
  pcStat_->setCurrentIndex(pgStatistics);
  pcStatistics_->setCurrentIndex(pgByNumber);
  pcGraph_->setCurrentIndex(pgByNumber);

  refreshTimer_ = new QTimer(this);
  refreshTimer_->setObjectName("tmrRefresh");
  refreshTimer_->setSingleShot(true);
  connect(refreshTimer_, &QTimer::timeout, this, &TfrmPKBaseStat::RefreshTimerFired);
  // Without the mail store the copy gets no fields and there is no observer; the window still
  // opens, with unbound grids and empty charts.
  if (dmMail) {
    const TKXDataSet& stat = dmMail->cdsStat;
    // Fields are added in the source table's order, because RefreshGridTable copies values by
    // position, not by name.
    for (size_t i = 0; i < stat.FieldCount(); ++i) {
      const TKXField& field = stat.Fields(i);
      gridTable_.AddField(field.FieldName(), field.DataType(), field.Size());
    }
    gridTable_.CreateDataSet();
    watch_ = std::make_unique<StatWatch>(*this, dmMail->cdsStat);
  }

  // Only the page in sight follows the table.
  PageChanged();
  connect(pcStat_, &QTabWidget::currentChanged, this, [this](int) { PageChanged(); });
  // A change of the inner graph tab counts only while the Graph page is in front; otherwise
  // PageChanged reads the inner tab later. The inner Statistics tabs need no handler, since both
  // grids are bound together.
  connect(pcGraph_, &QTabWidget::currentChanged, this, [this](int) {
    if (pcStat_->currentIndex() == pgGraph) GraphRule();
  });

  SetFormFiles("Statistics.ini", "TfrmPKUIStat");
}

TfrmPKBaseStat::~TfrmPKBaseStat() {
  // The observer goes first, so that no table change reaches a window being torn down. The grids
  // are then detached by hand: as child widgets they are deleted by the base class destructor,
  // after the member gridTable_ is already gone, and would otherwise be left pointing at a dead
  // table.
  watch_.reset();
  gridsBound_ = false;
  if (cxgNumber_) cxgNumber_->SetDataSet(nullptr, "Account");
  if (cxgPercent_) cxgPercent_->SetDataSet(nullptr, "Account");
  // Clears the global pointer only if it still refers to this window, since a later instance may
  // have replaced it.
  if (frmPKUIStat == this) frmPKUIStat = nullptr;
}

TfrmPKBaseStat* TfrmPKBaseStat::ShowInstance() { return kx::ShowSingleWindow(frmPKUIStat); }

void TfrmPKBaseStat::CreateGrids() {
  const auto add = [this](const char* name, const char* caption) {
    auto* page = new QWidget(pcStatistics_);
    page->setObjectName(name);
    pcStatistics_->addTab(page, caption);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* grid = new TKXDataGrid(page);
    layout->addWidget(grid);
    grid->SetOptions(kx::ReadOnlyRecordOptions());
    return grid;
  };
  cxgNumber_ = add("tsByNumber", "Mail by Number");
  cxgNumber_->setObjectName("cxgNumber");
  cxgNumber_->SetColumns({Column("Account", "Account", 302), Column("Mail", "Mail", 64),
                          Column("Normal", "Normal", 64), Column("Friend", "Friend", 76),
                          Column("Blacklisted", "Blacklisted", 75), Column("Spam", "Spam", 76)});
  cxgNumber_->SetFooterSummaries({Item("Account", TKXSummaryKind::Count, "Accounts: 0"),
                                  Item("Mail", TKXSummaryKind::Sum), Item("Normal", TKXSummaryKind::Sum),
                                  Item("Friend", TKXSummaryKind::Sum), Item("Blacklisted", TKXSummaryKind::Sum),
                                  Item("Spam", TKXSummaryKind::Sum)});

  cxgPercent_ = add("tsByPercent", "Mail by %");
  cxgPercent_->setObjectName("cxgPercent");
  cxgPercent_->SetColumns({Column("Account", "Account", 302), Column("MailPercent", "Mail", 64, true),
                           Column("NormalPercent", "Normal", 64, true), Column("FriendPercent", "Friend", 76, true),
                           Column("BlacklistedPercent", "Blacklisted", 75, true),
                           Column("SpamPercent", "Spam", 76, true)});
  // The percentage footers come from the sums of the counts, in whole numbers, the way a
  // row's own percentages do; no rows leave them blank.
  const auto share = [](const char* field, int FooterPercentages::*member) {
    TKXGridSummary item;
    item.field = field;
    item.compute = [member](const TKXDataSet& table, const std::vector<TKXRowId>& rows) -> QString {
      if (rows.empty()) return {};
      const size_t mail = table.FieldByName("Mail").Index();
      const size_t friends = table.FieldByName("Friend").Index();
      const size_t blacklisted = table.FieldByName("Blacklisted").Index();
      const size_t spam = table.FieldByName("Spam").Index();
      long long m = 0, f = 0, b = 0, s = 0;
      for (TKXRowId id : rows) {
        const TKXRowView row = table.Row(id);
        if (!row) continue;
        m += row.AsInteger(mail);
        f += row.AsInteger(friends);
        b += row.AsInteger(blacklisted);
        s += row.AsInteger(spam);
      }
      // Summing first weights accounts by their mail. With 5 spam in 10 mails for one account and
      // none in 90 for another, the spam share is taken from 5 in 100, where averaging the rows'
      // 50 and 0 would give 25.
      return QString::number(FooterShares(m, f, b, s).*member);
    };
    return item;
  };
  cxgPercent_->SetFooterSummaries({Item("Account", TKXSummaryKind::Count, "Accounts: 0"),
                                   Item("MailPercent", TKXSummaryKind::Max),
                                   share("NormalPercent", &FooterPercentages::Normal),
                                   share("FriendPercent", &FooterPercentages::Friend),
                                   share("BlacklistedPercent", &FooterPercentages::Blacklisted),
                                   share("SpamPercent", &FooterPercentages::Spam)});
}

// Both kinds of chart receive the same raw counts; the percent series scales each account's bar to
// 100 by itself. The view takes ownership of the chart, and the chart owns its series and axes.
QChartView* TfrmPKBaseStat::CreateChart(QWidget* page, const char* name, bool percent) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* chart = new QChart;
  chart->setTitle("Mail Analysis");
  QFont title = chart->titleFont();
  title.setBold(true);
  chart->setTitleFont(title);
  chart->setBackgroundBrush(kBackground);
  chart->setDropShadowEnabled(false);
  chart->setAnimationOptions(QChart::NoAnimation);
  chart->legend()->setVisible(true);
  QAbstractBarSeries* series = percent ? static_cast<QAbstractBarSeries*>(new QPercentBarSeries)
                                       : static_cast<QAbstractBarSeries*>(new QStackedBarSeries);
  series->setLabelsVisible(false);
  // The order of these sets is a contract with RefreshChart, which fills them by position.
  const std::pair<const char*, QColor> sets[] = {
      {"Normal", Qt::black}, {"Friend", QColor(0, 128, 0)}, {"Blacklisted", Qt::red}, {"Spam", QColor(255, 0, 255)}};
  for (const auto& [setName, color] : sets) {
    auto* set = new QBarSet(setName);
    set->setColor(color);
    set->setBorderColor(color);
    series->append(set);
  }
  chart->addSeries(series);
  auto* x = new QBarCategoryAxis;
  x->setTitleText("Account");
  auto* y = new QValueAxis;
  y->setTitleText("Number of Mails");
  y->setLabelFormat("%d");
  // The percent axis keeps this range for good; the number axis starts at 0 to 1 and is stretched
  // by RefreshChart.
  y->setRange(0, percent ? 100 : 1);
  chart->addAxis(x, Qt::AlignBottom);
  chart->addAxis(y, Qt::AlignLeft);
  // An axis can be attached only after the series and the axis both belong to the chart.
  series->attachAxis(x);
  series->attachAxis(y);
  auto* view = new QChartView(chart, page);
  view->setObjectName(name);
  view->setInteractive(false);
  view->setRubberBand(QChartView::NoRubberBand);
  layout->addWidget(view);
  return view;
}

void TfrmPKBaseStat::CreateCharts() {
  auto* byNumber = new QWidget(pcGraph_);
  byNumber->setObjectName("tsGraphByNumber");
  auto* byPercent = new QWidget(pcGraph_);
  byPercent->setObjectName("tsGraphByPercent");
  pcGraph_->addTab(byNumber, "Mail by Number");
  pcGraph_->addTab(byPercent, "Mail by %");
  chNumber_ = CreateChart(byNumber, "chNumber", false);
  chPercent_ = CreateChart(byPercent, "chPercent", true);
}

// Fills the copy before handing it to the grids, so they start with current rows. Unbinding, or
// binding without a mail store, passes a null table to both.
void TfrmPKBaseStat::BindGrids(bool bind) {
  gridsBound_ = bind && dmMail;
  if (gridsBound_) RefreshGridTable();
  TKXDataSet* table = gridsBound_ ? &gridTable_ : nullptr;
  if (cxgNumber_) cxgNumber_->SetDataSet(table, "Account");
  if (cxgPercent_) cxgPercent_->SetDataSet(table, "Account");
}

// Unbinds everything before binding what is in sight, so the grids and a chart never follow the
// table at the same time.
void TfrmPKBaseStat::PageChanged() {
  BindGrids(false);
  boundChart_ = -1;
  if (pcStat_->currentIndex() == pgStatistics)
    BindGrids(true);
  else
    GraphRule();
}

void TfrmPKBaseStat::GraphRule() {
  // Any inner index other than the percent page falls back to the number chart, so boundChart_
  // always ends up naming an existing chart here.
  boundChart_ = pcGraph_->currentIndex() == pgByPercent ? pgByPercent : pgByNumber;
  RefreshChart();
}

void TfrmPKBaseStat::TableChanged() {
  // With nothing bound a change can be dropped, because the next binding reads the whole table
  // anyway.
  if (!gridsBound_ && boundChart_ < 0) return;
  dirty_ = true;
  // The first change after a quiet spell shows at the next turn of the event loop (never
  // inside the table's own change); later ones ride along until the interval is over.
  if (!refreshTimer_->isActive()) refreshTimer_->start(quiet_ ? 0 : kRefreshMs);
}

// Closes one interval and decides whether another follows. For changes at 0, 10 and 100 ms, the
// first is shown at once and starts a 250 ms wait; the other two only set the dirty flag and
// appear together at about 250. At about 500 nothing is dirty, so the timer stays stopped and the
// next change is again shown immediately.
void TfrmPKBaseStat::RefreshTimerFired() {
  if (!dirty_) {
    quiet_ = true;
    return;
  }
  RefreshView();
  quiet_ = false;
  refreshTimer_->start(kRefreshMs);
}

void TfrmPKBaseStat::RefreshView() {
  // Cleared before the work, so a change reported during the refresh sets it again and is picked
  // up an interval later.
  dirty_ = false;
  if (gridsBound_) RefreshGridTable();
  if (boundChart_ >= 0) RefreshChart();
}

void TfrmPKBaseStat::RefreshGridTable() {
  if (!dmMail) return;
  const TKXDataSet& stat = dmMail->cdsStat;
  const size_t fields = stat.FieldCount();
  const size_t account = stat.FieldByName("Account").Index();
  // Rows are compared by account and position. If accounts A, B become B, A, or a third one
  // appears, the copy is rebuilt; if only A's counts change, just A's row is edited and B's is
  // left alone.
  bool sameRows = stat.RowCount() == gridTable_.RowCount();
  for (size_t i = 0; sameRows && i < stat.RowCount(); ++i)
    sameRows = stat.RowAt(i).Value(account) == gridTable_.RowAt(i).Value(account);
  if (!sameRows) {
    gridTable_.EmptyDataSet();
    for (size_t i = 0; i < stat.RowCount(); ++i) {
      const TKXRowView row = stat.RowAt(i);
      gridTable_.Append();
      for (size_t f = 0; f < fields; ++f) gridTable_.Fields(f).SetValue(row.Value(f));
      gridTable_.Post();
    }
  } else {
    for (size_t i = 0; i < stat.RowCount(); ++i) {
      const TKXRowView row = stat.RowAt(i);
      const TKXRowView shown = gridTable_.RowAt(i);
      bool same = true;
      // Stops at the first differing field; an unchanged row is not posted, which spares the grids
      // a notification.
      for (size_t f = 0; same && f < fields; ++f) same = row.Value(f) == shown.Value(f);
      if (same) continue;
      // Edit works on the current row, so the search has to move there first; a row that cannot be
      // found is skipped.
      if (!gridTable_.Locate("Account", row.Value(account))) continue;
      gridTable_.Edit();
      for (size_t f = 0; f < fields; ++f) gridTable_.Fields(f).SetValue(row.Value(f));
      gridTable_.Post();
    }
  }
  ++gridRefreshes_;
}

void TfrmPKBaseStat::RefreshChart() {
  if (boundChart_ < 0 || !dmMail) return;
  QChartView* view = boundChart_ == pgByPercent ? chPercent_ : chNumber_;
  QChart* chart = view->chart();
  // An empty series list yields null here, which the cast passes on and the next line handles.
  auto* series = qobject_cast<QAbstractBarSeries*>(chart->series().value(0));
  if (!series) return;
  const StatRows rows = ReadRows(dmMail->cdsStat);
  // Same order as the bar sets made in CreateChart: normal, friend, blacklisted, spam.
  const QList<qreal>* values[] = {&rows.normal, &rows.friends, &rows.blacklisted, &rows.spam};
  const QList<QBarSet*> sets = series->barSets();
  for (int i = 0; i < sets.size() && i < 4; ++i) {
    QBarSet* set = sets[i];
    const QList<qreal>& wanted = *values[i];
    // A different number of accounts replaces the set's values as a whole; otherwise only values
    // that differ are written, so an unchanged bar causes no chart update.
    if (set->count() != wanted.size()) {
      set->remove(0, set->count());
      set->append(wanted);
    } else {
      for (int j = 0; j < wanted.size(); ++j)
        if (set->at(j) != wanted[j]) set->replace(j, wanted[j]);
    }
  }
  auto* x = qobject_cast<QBarCategoryAxis*>(chart->axes(Qt::Horizontal).value(0));
  // The names are compared as well as counted, so a renamed or moved account relabels the axis
  // even when the number of accounts stays the same.
  if (x && x->categories() != rows.accounts) x->setCategories(rows.accounts);
  if (boundChart_ == pgByNumber) {
    // The tallest stack sets the top of the axis: accounts with 3+1+0+2 and 4+0+0+0 mails give 0
    // to 6. Starting at 1 keeps the range from collapsing to nothing when the table is empty or
    // all counts are zero.
    qreal highest = 1;
    for (int j = 0; j < rows.accounts.size(); ++j)
      highest = std::max(highest, rows.normal[j] + rows.friends[j] + rows.blacklisted[j] + rows.spam[j]);
    if (auto* y = qobject_cast<QValueAxis*>(chart->axes(Qt::Vertical).value(0))) y->setRange(0, highest);
  }
  ++chartRefreshes_;
}
