#include "ui/KXPKBaseHistory.h"

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Objects/KXPKPostkeeper.h"
#include "data/KXPKDataFile.h"
#include "data/KXPKDataMail.h"
#include "ui/KXDataGrid.h"
#include "ui/KXPKWindowRegistry.h"

QPointer<TfrmPKBaseHistory> frmPKUIHistory;

namespace {

TKXGridColumn Column(const char* field, int width, bool visible = true) {
  TKXGridColumn column;
  column.field = field;
  column.caption = field;
  column.width = width;
  column.visible = visible;
  if (std::string_view(field) != "Account" && std::string_view(field) != "Date")
    column.alignment = Qt::AlignRight | Qt::AlignVCenter;
  return column;
}

TKXGridSummary Sum(const char* field) {
  TKXGridSummary item;
  item.field = field;
  item.kind = TKXSummaryKind::Sum;
  item.format = "0";
  return item;
}

TKXGridSummary AccountCount() {
  TKXGridSummary item;
  item.field = "Account";
  item.kind = TKXSummaryKind::Count;
  item.format = "Accounts: 0";
  return item;
}

// Read only, no filter buttons, incremental search, cell hints, shared widths, no grid
// lines, no band headers, the odd rows tinted, and a footer.
TKXGridOptions ReadOnlyOptions() {
  TKXGridOptions options;
  options.readOnly = true;
  options.autoFilter = false;
  options.incrementalSearch = true;
  options.cellHints = true;
  options.autoWidth = true;
  options.gridLines = false;
  options.bandHeaders = false;
  options.footer = true;
  options.oddRowColor = QColor(211, 219, 239);
  return options;
}

TKXWindowRegistration registration("history", [] { TfrmPKBaseHistory::ShowInstance(); });

}  // namespace

TfrmPKBaseHistory::TfrmPKBaseHistory(QWidget* parent) : TKXTaskForm(parent) {
  setObjectName("frmPKBaseHistory");
  setAttribute(Qt::WA_DeleteOnClose);
  frmPKUIHistory = this;
  setWindowTitle(QString("%1 - %2").arg("History", kx::kAppTitle));
  resize(520, 380);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  acAbout = new QAction("&About", this);
  acAbout->setObjectName("acAbout");
  connect(acAbout, &QAction::triggered, this, [] {
    if (gPostkeeper) gPostkeeper->ShowAbout();
  });
  QMenu* file = menuBar()->addMenu("&File");
  file->setObjectName("mnuFile");
  file->addAction(acClose);
  QMenu* help = menuBar()->addMenu("&Help");
  help->setObjectName("mnuHelp");
  help->addAction(acAbout);
  auto* panel = new QLabel(statusBar());
  panel->setObjectName("stbPanel0");
  statusBar()->addWidget(panel, 1);

  pcHistory_ = new QTabWidget(this);
  pcHistory_->setObjectName("pcHistory");
  auto* summary = new QWidget(pcHistory_);
  summary->setObjectName("tsSummary");
  auto* history = new QWidget(pcHistory_);
  history->setObjectName("tsHistory");
  pcHistory_->addTab(summary, "Summary");
  pcHistory_->addTab(history, "History");
  setCentralWidget(pcHistory_);
  CreateSummaryGrid(summary);
  CreateHistoryGrid(history);
  pcHistory_->setCurrentIndex(0);

  SetFormFiles("History.ini", "TfrmPKUIHistory");
}

TfrmPKBaseHistory::~TfrmPKBaseHistory() {
  // The grids go before the tables can: unbind them while both exist.
  if (cxgSummary_) cxgSummary_->SetDataSet(nullptr, "Account");
  if (cxgHistory_) cxgHistory_->SetDataSet(nullptr, "HistoryID");
  if (frmPKUIHistory == this) frmPKUIHistory = nullptr;
}

TfrmPKBaseHistory* TfrmPKBaseHistory::ShowInstance() {
  if (!frmPKUIHistory) {
    auto* window = new TfrmPKUIHistory;
    window->ShowPlaced();
    return window;
  }
  TfrmPKBaseHistory* window = frmPKUIHistory;
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

void TfrmPKBaseHistory::CreateSummaryGrid(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  cxgSummary_ = new TKXDataGrid(page);
  cxgSummary_->setObjectName("cxgSummary");
  layout->addWidget(cxgSummary_);
  cxgSummary_->SetColumns({Column("Account", 374), Column("Spam", 77), Column("Blacklisted", 77),
                           Column("Friend", 64, false), Column("Normal", 64, false)});
  cxgSummary_->SetOptions(ReadOnlyOptions());
  cxgSummary_->SetFooterSummaries({AccountCount(), Sum("Spam"), Sum("Blacklisted")});
  if (dmMail) cxgSummary_->SetDataSet(&dmMail->cdsSummary, "Account");
}

void TfrmPKBaseHistory::CreateHistoryGrid(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  cxgHistory_ = new TKXDataGrid(page);
  cxgHistory_->setObjectName("cxgHistory");
  layout->addWidget(cxgHistory_);
  cxgHistory_->SetColumns({Column("Date", 80, false), Column("Account", 287), Column("Spam", 61),
                           Column("Blacklisted", 67), Column("Friend", 44, false), Column("Normal", 45, false)});
  TKXGridOptions options = ReadOnlyOptions();
  options.groupByBox = true;
  cxgHistory_->SetOptions(options);
  cxgHistory_->SetGroupSummaries({AccountCount(), Sum("Blacklisted"), Sum("Friend"), Sum("Normal"), Sum("Spam")});
  cxgHistory_->SetFooterSummaries({Sum("Blacklisted"), Sum("Friend"), Sum("Normal"), Sum("Spam")});
  if (dmMail) cxgHistory_->SetDataSet(&dmMail->cdsHistory, "HistoryID");
  // One group per day, the days in ascending order.
  cxgHistory_->GroupBy(0);
  cxgHistory_->SetSort(0, Qt::AscendingOrder);
}
