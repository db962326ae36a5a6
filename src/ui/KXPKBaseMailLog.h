#pragma once
// The Mail Log window: the log of the junk messages that processing deleted, on the mail
// store's mail log table. From a logged message the user corrects the e-mail and domain
// lists (every logged row of that sender follows), writes the sender a note through the
// mail program, purges the log or exports it.
//
// One window per program (frmPKUIMailLog): ShowInstance creates it on first use and
// brings it forward afterwards; it is destroyed when closed, and then stores its grid
// layout in Grid/MailLog.ini.

#include <QPointer>
#include <QStringList>

#include <map>
#include <memory>
#include <string>

#include "platform/KXDataSet.h"
#include "ui/KXForm.h"

class QAction;
class QMenu;
class TKXDataGrid;
class TKXLibUIcxGrid;
enum class TKXGridHit;

class TfrmPKBaseMailLog : public TKXTaskForm {
  Q_OBJECT
 public:
  explicit TfrmPKBaseMailLog(QWidget* parent = nullptr);
  ~TfrmPKBaseMailLog() override;

  // The window (created and shown when there is none), brought to the front.
  static TfrmPKBaseMailLog* ShowInstance();

  // The action by its name ("acPurge", ...), or nullptr; every name in menu order.
  QAction* Action(const QString& name) const;
  QStringList ActionNames() const { return actionOrder_; }
  // Applies the enabling rules now (the window does it whenever the log changes).
  void UpdateActions();

  TKXDataGrid* Grid() const { return cxgMailLog_; }
  TKXLibUIcxGrid* GridHelper() const { return gridHelper_.get(); }
  // The context menu last opened on the grid (for tests).
  QMenu* LastContextMenu() const { return lastContextMenu_; }

  // The grid's top row and focused record, kept over a list correction.
  void SaveMailLogGridFocus();
  void RestoreMailLogGridFocus();
  // Whether an export opens its file afterwards: the "&Launch Viewer" item.
  bool LaunchViewerAfterExport() const;

  // The body of the note to a sender; line breaks are "\n".
  static std::string NotifyBody();
  // The note's mailto link for a logged "From" text and subject.
  static std::string NotifyLink(const std::string& from, const std::string& subject);

 private:
  struct ActionDef;
  class LogWatch;
  static const std::vector<ActionDef>& ActionTable();

  void CreateActions();
  void CreateMenus();
  void CreateGrid();
  void Execute(const QString& name);
  void GridCommand(const QString& name);
  void ShowGridContextMenu(TKXGridHit hit, const QPoint& globalPos);
  bool LogEmpty() const;
  // The focused row of the log; an empty view when none.
  TKXRowView FocusedRow() const;
  // The focused row's "From" text parsed: display name and address, both trimmed.
  void FocusedSender(std::string& name, std::string& address) const;

  void Purge();
  void ListEmail(bool isFriend);
  void RemoveEmail();
  void DomainAction(int wantedState, const char* emptyMessage);
  void RemoveDomain();
  void Notify();
  void Export(int kind);

  std::map<QString, QAction*> actions_;
  QStringList actionOrder_;
  TKXDataGrid* cxgMailLog_ = nullptr;
  std::unique_ptr<TKXLibUIcxGrid> gridHelper_;
  std::unique_ptr<LogWatch> watch_;
  QMenu* mnuView_ = nullptr;
  QMenu* mnuEmail_ = nullptr;
  QMenu* mnuExport_ = nullptr;
  QMenu* pmEmail_ = nullptr;
  QMenu* lastContextMenu_ = nullptr;
  int savedTopRow_ = -1;
  int savedFocusedRecord_ = -1;
};

// The designed form needs no class of its own.
using TfrmPKUIMailLog = TfrmPKBaseMailLog;

// The Mail Log window while it exists, else nullptr.
extern QPointer<TfrmPKBaseMailLog> frmPKUIMailLog;
