/*
 * Shows the controller's error text in a read-only memo. The constructor registers a message
 * receiver with the controller; a WM_PK_ERROR then leads through HandleMessage to RefreshLog,
 * which fetches the full text again instead of appending a line.
 */
#include "ui/KXPKBaseLog.h"

#include <QAction>
#include <QPlainTextEdit>

#include "Objects/KXPKPostkeeper.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKMessage.h"
#include "platform/KXMessages.h"
#include "ui/KXPKRecordWindow.h"
#include "ui/KXPKWindowRegistry.h"

QPointer<TfrmPKBaseLog> frmPKUILog;

namespace {

TKXWindowRegistration registration("log", [] { TfrmPKBaseLog::ShowInstance(); });

}  // namespace

TfrmPKBaseLog::TfrmPKBaseLog(QWidget* parent) : TKXTaskForm(parent) {
  frmPKUILog = this;
  // Error lines come as notices from now on.
  receiver_ = std::make_unique<TKXMessageWindow>([this](TKXMessage& message) { HandleMessage(message); });
  if (gPostkeeper) gPostkeeper->SetLogFormHandle(receiver_->Handle());
  kx::SetUpRecordFrame(*this, "frmPKBaseLog", "Log", 560, 320);

  acClearLog = new QAction("Clear &Log", this);
  acClearLog->setObjectName("acClearLog");
  connect(acClearLog, &QAction::triggered, this, &TfrmPKBaseLog::ClearLog);
  acAbout = kx::AddRecordMenus(*this, {acClearLog});

  // Error lines are plain text, whatever a server put in them.
  memLog_ = new QPlainTextEdit(this);
  memLog_->setObjectName("memLog");
  memLog_->setReadOnly(true);
  memLog_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memLog_->setLineWrapMode(QPlainTextEdit::NoWrap);
  setCentralWidget(memLog_);
  // Picks up lines logged before this window was there to be notified.
  RefreshLog();

  SetFormFiles("Log.ini", "TfrmPKUILog");
}

TfrmPKBaseLog::~TfrmPKBaseLog() {
  // Zero withdraws the registration; the comparison leaves a handle set by another window alone.
  if (gPostkeeper && gPostkeeper->LogFormHandle() == receiver_->Handle()) gPostkeeper->SetLogFormHandle(0);
  if (frmPKUILog == this) frmPKUILog = nullptr;
}

TfrmPKBaseLog* TfrmPKBaseLog::ShowInstance() { return kx::ShowSingleWindow(frmPKUILog); }

void TfrmPKBaseLog::RefreshLog() {
  const std::string text = gPostkeeper ? gPostkeeper->GetStatusText(ssErrorLog) : std::string();
  memLog_->setPlainText(QString::fromStdString(text));
  // setPlainText puts the cursor at the start, so the newest line has to be scrolled into view.
  memLog_->moveCursor(QTextCursor::End);
}

void TfrmPKBaseLog::HandleMessage(TKXMessage& message) {
  if (message.Msg == WM_PK_ERROR) RefreshLog();
}

void TfrmPKBaseLog::ClearLog() {
  // The controller's text goes first: with just the memo emptied, the next RefreshLog would bring
  // the old lines back.
  if (gPostkeeper) gPostkeeper->SetLogText("");
  memLog_->clear();
  if (dmMail) dmMail->SetErrorIcon(false);
}
