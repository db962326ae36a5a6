#pragma once
// The Log window: the controller's error log (status text 5), refreshed whenever the
// controller adds an error line, and cleared on request ("Clear &Log" also empties the
// controller's log and lowers the error icon).
//
// The window is registered with the controller exactly while it exists, so error lines
// reach it as WM_PK_ERROR notices; several quick lines may arrive with one refresh.
//
// One window per program (frmPKUILog): ShowInstance creates it on first use and brings it
// forward afterwards; it is destroyed when closed.

#include <QPointer>

#include <memory>

#include "ui/KXForm.h"

class QAction;
class QPlainTextEdit;
class TKXMessageWindow;
struct TKXMessage;

class TfrmPKBaseLog : public TKXTaskForm {
  Q_OBJECT
 public:
  explicit TfrmPKBaseLog(QWidget* parent = nullptr);
  ~TfrmPKBaseLog() override;

  // The window (created and shown when there is none), brought to the front.
  static TfrmPKBaseLog* ShowInstance();

  QPlainTextEdit* Memo() const { return memLog_; }
  // Replaces the text with the controller's error log.
  void RefreshLog();

  QAction* acClearLog = nullptr;
  QAction* acAbout = nullptr;

 private:
  void HandleMessage(TKXMessage& message);
  void ClearLog();

  std::unique_ptr<TKXMessageWindow> receiver_;
  QPlainTextEdit* memLog_ = nullptr;
};

// The designed form needs no class of its own.
using TfrmPKUILog = TfrmPKBaseLog;

// The Log window while it exists, else nullptr.
extern QPointer<TfrmPKBaseLog> frmPKUILog;
