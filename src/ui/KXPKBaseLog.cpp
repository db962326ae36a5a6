#include "ui/KXPKBaseLog.h"

#include <QAction>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>

#include "Objects/KXPKPostkeeper.h"
#include "data/KXPKDataFile.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKMessage.h"
#include "platform/KXMessages.h"
#include "ui/KXPKWindowRegistry.h"

QPointer<TfrmPKBaseLog> frmPKUILog;

namespace {

TKXWindowRegistration registration("log", [] { TfrmPKBaseLog::ShowInstance(); });

}  // namespace

TfrmPKBaseLog::TfrmPKBaseLog(QWidget* parent) : TKXTaskForm(parent) {
  setObjectName("frmPKBaseLog");
  setAttribute(Qt::WA_DeleteOnClose);
  frmPKUILog = this;
  // Error lines come as notices from now on.
  receiver_ = std::make_unique<TKXMessageWindow>([this](TKXMessage& message) { HandleMessage(message); });
  if (gPostkeeper) gPostkeeper->SetLogFormHandle(receiver_->Handle());
  setWindowTitle(QString("%1 - %2").arg("Log", kx::kAppTitle));
  resize(560, 320);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  acClearLog = new QAction("Clear &Log", this);
  acClearLog->setObjectName("acClearLog");
  connect(acClearLog, &QAction::triggered, this, &TfrmPKBaseLog::ClearLog);
  acAbout = new QAction("&About", this);
  acAbout->setObjectName("acAbout");
  connect(acAbout, &QAction::triggered, this, [] {
    if (gPostkeeper) gPostkeeper->ShowAbout();
  });
  QMenu* file = menuBar()->addMenu("&File");
  file->setObjectName("mnuFile");
  file->addAction(acClearLog);
  file->addSeparator();
  file->addAction(acClose);
  QMenu* help = menuBar()->addMenu("&Help");
  help->setObjectName("mnuHelp");
  help->addAction(acAbout);
  auto* panel = new QLabel(statusBar());
  panel->setObjectName("stbPanel0");
  statusBar()->addWidget(panel, 1);

  // Error lines are plain text, whatever a server put in them.
  memLog_ = new QPlainTextEdit(this);
  memLog_->setObjectName("memLog");
  memLog_->setReadOnly(true);
  memLog_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  memLog_->setLineWrapMode(QPlainTextEdit::NoWrap);
  setCentralWidget(memLog_);
  RefreshLog();

  SetFormFiles("Log.ini", "TfrmPKUILog");
}

TfrmPKBaseLog::~TfrmPKBaseLog() {
  if (gPostkeeper && gPostkeeper->LogFormHandle() == receiver_->Handle()) gPostkeeper->SetLogFormHandle(0);
  if (frmPKUILog == this) frmPKUILog = nullptr;
}

TfrmPKBaseLog* TfrmPKBaseLog::ShowInstance() {
  if (!frmPKUILog) {
    auto* window = new TfrmPKUILog;
    window->ShowPlaced();
    return window;
  }
  TfrmPKBaseLog* window = frmPKUILog;
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

void TfrmPKBaseLog::RefreshLog() {
  const std::string text = gPostkeeper ? gPostkeeper->GetStatusText(5) : std::string();
  memLog_->setPlainText(QString::fromStdString(text));
  memLog_->moveCursor(QTextCursor::End);
}

void TfrmPKBaseLog::HandleMessage(TKXMessage& message) {
  if (message.Msg == WM_PK_ERROR) RefreshLog();
}

void TfrmPKBaseLog::ClearLog() {
  if (gPostkeeper) gPostkeeper->SetLogText("");
  memLog_->clear();
  if (dmMail) dmMail->SetErrorIcon(false);
}
