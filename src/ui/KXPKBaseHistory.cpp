/*
 * Builds a two-tab window whose grids are bound to the mail store's tables, so the code here holds
 * no rows itself. The constructor sets up the frame and menus, then passes each tab page to the
 * function that makes its grid, columns, totals and binding. Without dmMail the grids are still
 * built but stay unbound. Destruction runs in reverse: the grids let go of the tables first, then
 * the global pointer is cleared.
 */
#include "ui/KXPKBaseHistory.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include "data/KXPKDataMail.h"
#include "ui/KXDataGrid.h"
#include "ui/KXPKRecordWindow.h"
#include "ui/KXPKWindowRegistry.h"

QPointer<TfrmPKBaseHistory> frmPKUIHistory;

namespace {

// The field name doubles as the caption. Fields other than Account and Date are treated as counts
// and right-aligned; the comparison goes through std::string_view because != on two char pointers
// would compare addresses.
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

// Constructed during static initialisation, this ties the name "history" to ShowInstance; no
// window is made until the lambda runs.
TKXWindowRegistration registration("history", [] { TfrmPKBaseHistory::ShowInstance(); });

}  // namespace

TfrmPKBaseHistory::TfrmPKBaseHistory(QWidget* parent) : TKXTaskForm(parent) {
  frmPKUIHistory = this;
  kx::SetUpRecordFrame(*this, "frmPKBaseHistory", "History", 520, 380);
  acAbout = kx::AddRecordMenus(*this);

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
  // Clears the pointer just when it still names this window, so a newer one keeps its entry.
  if (frmPKUIHistory == this) frmPKUIHistory = nullptr;
}

TfrmPKBaseHistory* TfrmPKBaseHistory::ShowInstance() { return kx::ShowSingleWindow(frmPKUIHistory); }

void TfrmPKBaseHistory::CreateSummaryGrid(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  cxgSummary_ = new TKXDataGrid(page);
  cxgSummary_->setObjectName("cxgSummary");
  layout->addWidget(cxgSummary_);
  cxgSummary_->SetColumns({Column("Account", 374), Column("Spam", 77), Column("Blacklisted", 77),
                           Column("Friend", 64, false), Column("Normal", 64, false)});
  cxgSummary_->SetOptions(kx::ReadOnlyRecordOptions());
  cxgSummary_->SetFooterSummaries({AccountCount(), Sum("Spam"), Sum("Blacklisted")});
  // The summary has one row per account, so the account name serves as the row key.
  if (dmMail) cxgSummary_->SetDataSet(&dmMail->cdsSummary, "Account");
}

void TfrmPKBaseHistory::CreateHistoryGrid(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  cxgHistory_ = new TKXDataGrid(page);
  cxgHistory_->setObjectName("cxgHistory");
  layout->addWidget(cxgHistory_);
  // Date stands first although hidden: GroupBy(0) and SetSort(0) below address it by position, so
  // moving it would group by another field.
  cxgHistory_->SetColumns({Column("Date", 80, false), Column("Account", 287), Column("Spam", 61),
                           Column("Blacklisted", 67), Column("Friend", 44, false), Column("Normal", 45, false)});
  TKXGridOptions options = kx::ReadOnlyRecordOptions();
  options.groupByBox = true;
  cxgHistory_->SetOptions(options);
  cxgHistory_->SetGroupSummaries({AccountCount(), Sum("Blacklisted"), Sum("Friend"), Sum("Normal"), Sum("Spam")});
  cxgHistory_->SetFooterSummaries({Sum("Blacklisted"), Sum("Friend"), Sum("Normal"), Sum("Spam")});
  if (dmMail) cxgHistory_->SetDataSet(&dmMail->cdsHistory, "HistoryID");
  // One group per day, the days in ascending order.
  cxgHistory_->GroupBy(0);
  cxgHistory_->SetSort(0, Qt::AscendingOrder);
}
