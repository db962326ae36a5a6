#pragma once
// The History window: the per-account summary of the junk that processing deleted and
// the per-day history of it, on the mail store's summary and history tables. Read only.
//
// One window per program (frmPKUIHistory): ShowInstance creates it on first use and
// brings it forward afterwards; it is destroyed when closed.

#include <QPointer>

#include "ui/KXForm.h"

class QAction;
class QTabWidget;
class TKXDataGrid;

class TfrmPKBaseHistory : public TKXTaskForm {
  Q_OBJECT
 public:
  explicit TfrmPKBaseHistory(QWidget* parent = nullptr);
  ~TfrmPKBaseHistory() override;

  // The window (created and shown when there is none), brought to the front.
  static TfrmPKBaseHistory* ShowInstance();

  QTabWidget* Pages() const { return pcHistory_; }
  TKXDataGrid* SummaryGrid() const { return cxgSummary_; }
  TKXDataGrid* HistoryGrid() const { return cxgHistory_; }

  QAction* acAbout = nullptr;

 private:
  void CreateSummaryGrid(QWidget* page);
  void CreateHistoryGrid(QWidget* page);

  QTabWidget* pcHistory_ = nullptr;
  TKXDataGrid* cxgSummary_ = nullptr;
  TKXDataGrid* cxgHistory_ = nullptr;
};

// The designed form needs no class of its own.
using TfrmPKUIHistory = TfrmPKBaseHistory;

// The History window while it exists, else nullptr.
extern QPointer<TfrmPKBaseHistory> frmPKUIHistory;
