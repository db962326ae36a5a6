#pragma once
// The main window: the "Mail" page with the verdict grid, the "Time Bank" page with the
// time the program has saved, and the "Tolvane Update" page; the menu bar, the main
// toolbar, the account menus, the status bar that mirrors the controller's status texts,
// and the notification-area icon the window hides into.
//
// The window reads and changes the engine only through the controller's calls and the
// mail store's tables, on the main thread. Every action's enabled state follows one rule
// (see UpdateActions), re-evaluated whenever the event loop has been idle for a moment;
// row actions locate the focused grid row's MailID in the mail table first and never
// follow cursor moves the engine makes.
//
// One window per program (frmPKUIMail). It registers itself with the controller (status
// and error notices) and with the mail store (TKXMailWindow: grid place, refusal boxes,
// Time Bank refresh) and unregisters when destroyed.
//
// Hiding: where the desktop has a notification area the window hides into it (minimising
// with "minimise to tray", closing with "close minimised"); where it has none the window
// minimises to the task bar instead, so the user is never left without a way back.

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/KXPKDataMail.h"
#include "data/KXPKMailWindow.h"
#include "platform/KXDataSet.h"
#include "ui/KXForm.h"

class QAction;
class QChartView;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QSpinBox;
class QTabWidget;
class QTimer;
class QToolBar;
class QVBoxLayout;
class TKXDataGrid;
class TKXLibUIcxGrid;
class TKXMessageWindow;
class TKXPKUpdatePage;
class TKXPostkeeper;
class TKXTrayIcon;
struct TKXMessage;

// One field of the mail list, named at compile time: &TdmMail::TKXMailListFields::Bounce.
using TKXMailListField = TKXField* TdmMail::TKXMailListFields::*;

class TfrmPKBaseMail : public TKXTaskForm, public TKXMailWindow {
  Q_OBJECT

 public:
  // The pages, in their order.
  enum Page { pgMail = 0, pgTimeBank = 1, pgUpdate = 2 };

  // Builds the window on the running controller (gPostkeeper) and the mail store, in the
  // order of the start-up steps: registration, grid, tray, placement or start minimised,
  // Time Bank, styles, account menus, status bar, toolbar layout, and the start-up check
  // when started minimised. The window is not shown: the caller shows it unless
  // StartsHidden() says it began hidden (or minimised).
  explicit TfrmPKBaseMail(QWidget* parent = nullptr);
  ~TfrmPKBaseMail() override;

  // Shows the window the way its creation decided (maximised, normal, or minimised).
  void ShowAsCreated();
  // True when the creation hid the program (start minimised).
  bool StartsHidden() const { return startHidden_; }

  // ---- Actions --------------------------------------------------------------------------
  // The action by its name ("acCheckMail", ...), or nullptr.
  QAction* Action(const QString& name) const;
  // Every action's name, in the order of the window's table.
  QStringList ActionNames() const;
  // Applies every enabling rule now (the idle timer does it on its own).
  void UpdateActions();

  // ---- Account menus (called by the account dialogs) ---------------------------------------
  void AddAccountMenus(const std::string& name);
  void RemoveAccountMenus(const std::string& name);
  void RenameAccountMenus(const std::string& oldName, const std::string& newName);
  void AccountListChanged();
  // The account menu's items: caption and whether it begins a new column.
  struct AccountMenuItem {
    std::string Caption;
    bool BeginsColumn = false;
    bool Separator = false;
  };
  const std::vector<AccountMenuItem>& AccountMenu() const { return accountMenu_; }
  QMenu* CheckMailAccounts() const { return liCheckMailAccounts_; }
  QMenu* ProcessMailAccounts() const { return liProcessMailAccounts_; }

  // ---- Frame ------------------------------------------------------------------------------
  void RefreshStatusBar();
  void RefreshTimeBank();
  void RefreshTimeBankIfActive() override;
  // Re-applies the tray setting (after the options dialog).
  void ApplyTraySetting();
  // Hides the program into the notification area, or minimises it where there is none.
  void HideToTray();
  // Brings the window back from the tray (or from the task bar) to the front.
  void RestoreFromTray();
  // The context menu last opened on the grid (for tests).
  QMenu* LastContextMenu() const { return lastContextMenu_; }
  // The page showing.
  Page ActivePage() const;
  void SetActivePage(Page page);
  // Puts a widget on the "Tolvane Update" page in place of what is there (the update
  // viewer); the window takes it over.
  void SetUpdateViewer(QWidget* viewer);
  QWidget* UpdateViewer() const { return updateViewer_; }
  // What "&Tolvane Update" asks of the update service after showing its page (the update
  // viewer installs it); unset, the page is only shown.
  std::function<void()> OnDirectUpdate;
  // The update page's viewer and service.
  TKXPKUpdatePage* UpdatePage() const { return updatePage_.get(); }

  // The notification-area icon of the window (the restore icon).
  TKXTrayIcon& TrayIcon() const { return *tray_; }
  // Whether the desktop shows a notification area; tests replace it.
  static std::function<bool()> TrayAvailable;

  // ---- Grid ---------------------------------------------------------------------------------
  TKXDataGrid* Grid() const { return cxgMail_; }
  TKXLibUIcxGrid* GridHelper() const { return gridHelper_.get(); }
  // The display of a Status or Reason cell of a mail-list row by its state: text colour
  // (0x00BBGGRR, -1 the grid's), background (-1 the grid's), bold, italic.
  struct CellLook {
    std::int32_t TextColor = -1;
    std::int32_t Background = -1;
    bool Bold = false;
    bool Italic = false;
  };
  static CellLook StatusCellLook(int mailState);
  static CellLook ReasonCellLook(int mailState, int fontStyle, std::int32_t foreground, std::int32_t background);
  // The domain the domain actions work on: the text after the first at-sign, blanks
  // trimmed; empty when the address has no at-sign.
  static std::string SenderDomain(const std::string& address);

  // ---- TKXMailWindow ------------------------------------------------------------------------
  void SaveMailGridFocus() override;
  void RestoreMailGridFocus() override;
  void ShowInfoMessage(const std::string& text) override;
  void ClearMarkEditor(const std::string& fieldName) override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Esc does not close the main window (it closes the task windows).
  void keyPressEvent(QKeyEvent* event) override;

 private:
  enum class Rule { Check, Stop, Process, Skip, Setup, Lists, Accounts, Row, Multi, Clear, View, Always };
  struct ActionDef;
  static const std::vector<ActionDef>& ActionTable();

  void CreateActions();
  void CreateMenus();
  void CreateToolBar();
  void CreateStatusBar();
  void CreatePages();
  void CreateGrid(QWidget* page);
  void CreateGridHelper();
  void HoldGridPaint();
  void GridCommand(const QString& name);
  int SelectedCount() const;
  void CreateTimeBank(QWidget* page);
  void CreateTray();
  void ApplyPlacement();
  void LoadAccountMenus();
  void RefreshChart();
  void HandleMessage(TKXMessage& message);
  void Execute(const QString& name);
  bool RuleHolds(Rule rule) const;
  void ShowGridContextMenu(int where, const QPoint& globalPos);
  void ChooseAccountEntry(const QString& caption, bool process);
  void RebuildAccountList(QMenu* list, bool process);
  void CloseOtherTaskWindows();
  void FirstActivation();
  void WizardTimerFired();

  // Row work.
  bool LocateFocusedRow() const;
  void SetFocusedRowField(TKXMailListField field, bool value);
  void RemoveEmail();
  void DomainAction(int wantedState, const char* emptyMessage);
  void RemoveDomain();
  enum class MarkAllKind { Delete, Bounce, Unmark };
  void MarkAll(MarkAllKind kind);
  void MultiSet(TKXMailListField field);

  // Action effects.
  void acCheckMailExecute();
  void acProcessMailExecute();
  void acDefaultAccountsExecute();
  void acOptionsExecute();
  void acRestoreExecute();
  void acKXUpdateExecute();
  void acExitExecute();

  TKXPostkeeper& pk_;
  std::unique_ptr<TKXMessageWindow> receiver_;
  std::map<QString, QAction*> actions_;
  QStringList actionOrder_;
  QTabWidget* pcMail_ = nullptr;
  TKXDataGrid* cxgMail_ = nullptr;
  std::unique_ptr<TKXLibUIcxGrid> gridHelper_;
  QToolBar* tbMain_ = nullptr;
  QMenu* mnuCheckMail_ = nullptr;
  QMenu* mnuProcessMail_ = nullptr;
  QMenu* mnuStop_ = nullptr;
  QMenu* pmEmail_ = nullptr;
  QMenu* pmMulti_ = nullptr;
  QMenu* pmView_ = nullptr;
  QMenu* pmViewHeader_ = nullptr;
  QMenu* lastContextMenu_ = nullptr;
  std::map<std::string, QMenu*> toolDrops_;
  QMenu* liCheckMailAccounts_ = nullptr;
  QMenu* liProcessMailAccounts_ = nullptr;
  std::vector<AccountMenuItem> accountMenu_;
  std::vector<QLabel*> panels_;
  QSpinBox* seROITime_ = nullptr;
  QPlainTextEdit* memROI_ = nullptr;
  QChartView* chROI_ = nullptr;
  QVBoxLayout* updateLayout_ = nullptr;
  QWidget* updateViewer_ = nullptr;
  std::unique_ptr<TKXPKUpdatePage> updatePage_;
  std::unique_ptr<TKXTrayIcon> tray_;
  QTimer* idleTimer_ = nullptr;
  QTimer* tmrWizard_ = nullptr;
  bool firstShow_ = false;
  bool firstActivation_ = false;
  bool startHidden_ = false;
  bool hiddenToTray_ = false;
  bool closing_ = false;
  bool gridPaintHeld_ = false;
  bool statusPending_ = false;
  QElapsedTimer statusClock_;
  Qt::WindowStates stateBeforeHiding_ = Qt::WindowNoState;
  // SaveMailGridFocus / RestoreMailGridFocus.
  TKXValue savedFocusedKey_;
  int savedTopRow_ = -1;
  int savedFocusedRecord_ = -1;
};

// The program's main window (its designed form needs no class of its own).
using TfrmPKUIMail = TfrmPKBaseMail;

// The main window while it exists, else nullptr.
extern QPointer<TfrmPKBaseMail> frmPKUIMail;
