/*
 * Turns user input into controller calls and shows the mail store's state in a grid, a
 * junk-savings page and a status bar. ActionTable describes the commands; menus, toolbar,
 * shortcuts and the tray menu meet in Execute, which rechecks the command's rule before running
 * it. In the other direction, controller messages refresh the status bar and new table rows reach
 * the grid, both slowed to a fixed pace. The window holds the controller by reference, so
 * gPostkeeper must exist before it is constructed.
 */
#include "ui/KXPKBaseMail.h"

#include <QAbstractItemModel>
#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QStackedBarSeries>
#include <QStatusBar>
#include <QStyle>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QValueAxis>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "Objects/KXPKPostkeeper.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataFile.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKMessage.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"
#include "platform/KXMessages.h"
#include "platform/desktop/KXBusyCursor.h"
#include "platform/desktop/KXMessageBox.h"
#include "platform/desktop/KXTrayIcon.h"
#include "ui/KXDataGrid.h"
#include "ui/KXLibUIcxGrid.h"
#include "ui/KXPKUpdatePage.h"

QPointer<TfrmPKBaseMail> frmPKUIMail;

// A replaceable function, so the answer can be supplied from outside. The places that call it
// first test that it is set; an empty one counts as having no notification area.
std::function<bool()> TfrmPKBaseMail::TrayAvailable = [] { return TKXTrayIcon::Available(); };

namespace {

// Both directions use UTF-8, so an account name survives the trip from the table through a menu
// entry and back to the controller.
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

constexpr const char* kDefaultAccounts = "Default Accounts";
constexpr const char* kTrayHint = "Click here to restore Tolvane Letterbell";
constexpr int kAccountMenuColumn = 25;
constexpr int kWizardDelayMs = 1000;
constexpr int kIdleUpdateMs = 100;
constexpr int kGridPaintMs = 100;
constexpr int kStatusRefreshMs = 100;
constexpr std::int32_t kGridBackground = 0xEFDBD3;  // RGB(211, 219, 239) as 0x00BBGGRR

// Red sits in the low byte: 0x0000FF gives QColor(255, 0, 0). The -1 used for "no colour" must be
// filtered out beforehand, as ApplyLook does, because it would unpack to white.
QColor ColorOf(std::int32_t bgr) { return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF); }


// The pattern must be a fixed text with a single %s. The argument is inserted as data, so a
// percent sign in it has no effect, and a result longer than 1023 bytes is cut.
std::string Format(const char* pattern, const std::string& a) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, pattern, a.c_str());
  return buffer;
}

std::string Format(const char* pattern, const std::string& a, const std::string& b) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, pattern, a.c_str(), b.c_str());
  return buffer;
}

// The Time Bank's spin edit: an entry is checked when it is left; an empty one or one
// below the range becomes 1, one above becomes 1000, and nothing is reported.
class TKXROISpinBox : public QSpinBox {
 public:
  using QSpinBox::QSpinBox;

 protected:
  // Qt calls this for an entry that validate left as Intermediate. An empty text fails the
  // conversion and becomes "1", "0" also becomes "1", and "5000" becomes "1000"; a number within
  // the range is left as typed.
  void fixup(QString& input) const override {
    bool ok = false;
    const long long value = input.trimmed().toLongLong(&ok);
    if (!ok || value < minimum())
      input = QString::number(minimum());
    else if (value > maximum())
      input = QString::number(maximum());
  }
  // The range is not enforced while typing, so "5000" passes here and is cut to 1000 in
  // valueFromText. A letter or a minus sign is refused at the keystroke. The limit of nine digits
  // keeps the number, at most 999999999, within an int.
  QValidator::State validate(QString& input, int& pos) const override {
    (void)pos;
    const QString text = input.trimmed();
    if (text.isEmpty()) return QValidator::Intermediate;
    for (QChar c : text)
      if (!c.isDigit()) return QValidator::Invalid;
    return text.size() > 9 ? QValidator::Invalid : QValidator::Acceptable;
  }
  // Applies the range to what validate let through: "0" gives 1 and "5000" gives 1000. The
  // comparison is made in long long, before the cast to int.
  int valueFromText(const QString& text) const override {
    bool ok = false;
    const long long value = text.trimmed().toLongLong(&ok);
    if (!ok || value < minimum()) return minimum();
    return static_cast<int>(std::min<long long>(value, maximum()));
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The action table

struct TfrmPKBaseMail::ActionDef {
  const char* Name;
  const char* Caption;
  const char* ShortCut;
  Rule Enabling;
  // A row fills either Effect or Run. Execute tries Effect first and looks at Run when Effect is
  // null.
  void (TfrmPKBaseMail::*Effect)();
  std::function<void(TfrmPKBaseMail&)> Run;
  // Checked is just the state at creation: CreateGridHelper overwrites it from the grid's options
  // for the filter, width, group box, grid line and band toggles.
  bool Checkable = false;
  bool Checked = false;
  const char* Hint = nullptr;
};

// The table is a local static, built on the first call and shared by CreateActions, Execute and
// UpdateActions. Since it outlives a window, its lambdas receive the window as an argument and
// capture none. Names must be unique, because actions_ is keyed by them, and the row order becomes
// the order of ActionNames.
const std::vector<TfrmPKBaseMail::ActionDef>& TfrmPKBaseMail::ActionTable() {
  using W = TfrmPKBaseMail;
  // Wraps a controller method without arguments as a Run function. The method pointer is captured
  // by value, since the parameter is gone by the time the function is called.
  auto pk = [](void (TKXPostkeeper::*call)()) {
    return [call](W& w) { (w.pk_.*call)(); };
  };
  static const std::vector<ActionDef> table = {
      {"acCheckMail", "Check Mail", "F5", Rule::Check, &W::acCheckMailExecute, {}},
      {"acCheckDefaultAccounts", kDefaultAccounts, nullptr, Rule::Check, &W::acCheckMailExecute, {}},
      {"acProcessMail", "Process Mail", "Ctrl+P", Rule::Process, &W::acProcessMailExecute, {}},
      {"acProcessDefaultAccounts", kDefaultAccounts, nullptr, Rule::Process, &W::acProcessMailExecute, {}},
      {"acDefaultAccounts", kDefaultAccounts, nullptr, Rule::Always, &W::acDefaultAccountsExecute, {}},
      {"acStop", "Stop", "Ctrl+S", Rule::Stop, nullptr, pk(&TKXPostkeeper::StopAll)},
      {"acSkipCurrentAccount", "Skip Current Account", nullptr, Rule::Skip, nullptr,
       pk(&TKXPostkeeper::SkipCurrentAccount)},
      {"acEmail", "Email", "Ctrl+E", Rule::Row, nullptr,
       [](W& w) {
         // ViewMail is given no row, so the focused grid row is first made the current record of
         // cdsMail; when that fails the controller is not called.
         if (w.LocateFocusedRow()) w.pk_.ViewMail();
       }},
      {"acViewMail", "&View Mail", nullptr, Rule::Row, nullptr,
       [](W& w) {
         if (w.LocateFocusedRow()) w.pk_.ViewMail();
       }},
      {"acViewHeader", "View Mail &Header", nullptr, Rule::Row, nullptr,
       [](W& w) {
         if (w.LocateFocusedRow()) w.pk_.ViewMailHeader();
       }},
      {"acFriend", "Add Email to &Friends List", nullptr, Rule::Row, nullptr,
       [](W& w) { w.SetFocusedRowField(&TdmMail::TKXMailListFields::Friend, true); }},
      {"acBlacklist", "Add Email to &Blacklist", nullptr, Rule::Row, nullptr,
       [](W& w) { w.SetFocusedRowField(&TdmMail::TKXMailListFields::Blacklist, true); }},
      {"acRemoveEmail", "Remove &Email from Email List", nullptr, Rule::Row, &W::RemoveEmail, {}},
      {"acFriendDomain", "Add Domain to Friends &List", nullptr, Rule::Row, nullptr,
       [](W& w) { w.DomainAction(dsFriend, "Can't add an empty Domain name to Domain Friends List."); }},
      {"acBlacklistDomain", "Add &Domain to Blacklist", nullptr, Rule::Row, nullptr,
       [](W& w) { w.DomainAction(dsBlacklisted, "Can't add an empty Domain name to Domain Blacklist."); }},
      {"acNeutralizeDomain", "Add Domain to &Neutralized List", nullptr, Rule::Row, nullptr,
       [](W& w) { w.DomainAction(dsNeutral, "Can't add an empty Domain name to Neutralized Domain List."); }},
      {"acRemoveDomain", "&Remove Domain from Domain List", nullptr, Rule::Row, &W::RemoveDomain, {}},
      {"acAllDelete", "&Mark All Email to be Deleted", nullptr, Rule::Process, nullptr,
       [](W& w) { w.MarkAll(MarkAllKind::Delete); }},
      {"acAllBounce", "Mark &All Email to be Bounced", nullptr, Rule::Process, nullptr,
       [](W& w) { w.MarkAll(MarkAllKind::Bounce); }},
      {"acAllUnDeleteUnBounce", "&Unmark All Email to be Deleted and Bounced", nullptr, Rule::Process, nullptr,
       [](W& w) { w.MarkAll(MarkAllKind::Unmark); }},
      {"acMultiFriend", "Add Email to &Friends List", nullptr, Rule::Multi, nullptr,
       [](W& w) { w.MultiSet(&TdmMail::TKXMailListFields::Friend); }},
      {"acMultiBlack", "Add Email to &Blacklist", nullptr, Rule::Multi, nullptr,
       [](W& w) { w.MultiSet(&TdmMail::TKXMailListFields::Blacklist); }},
      {"acMultiDelete", "&Mark Email to be &Deleted", nullptr, Rule::Multi, nullptr,
       [](W& w) { w.MultiSet(&TdmMail::TKXMailListFields::Delete); }},
      {"acMultiBounce", "Mark &Email to be Bounced", nullptr, Rule::Multi, nullptr,
       [](W& w) { w.MultiSet(&TdmMail::TKXMailListFields::Bounce); }},
      {"acClear", "&Clear Email List", nullptr, Rule::Clear, nullptr, pk(&TKXPostkeeper::ClearMailList)},
      {"acOptions", "&Options...", nullptr, Rule::Setup, &W::acOptionsExecute, {}},
      {"acOptionsL", "Options...", "Ctrl+O", Rule::Setup, &W::acOptionsExecute, {}},
      {"acHashCash", "HashCash...", nullptr, Rule::Setup, nullptr, pk(&TKXPostkeeper::ShowHashCashOptions)},
      {"acStartupWiz", "Startup &Wizard", nullptr, Rule::Setup, nullptr, pk(&TKXPostkeeper::ShowStartupWizard)},
      {"acAccounts", "&Accounts...", nullptr, Rule::Accounts, nullptr, pk(&TKXPostkeeper::ShowAccounts)},
      {"acEmailList", "&Email List...", nullptr, Rule::Lists, nullptr, pk(&TKXPostkeeper::ShowEmailList)},
      {"acDomainList", "&Domain List...", nullptr, Rule::Lists, nullptr, pk(&TKXPostkeeper::ShowDomainList)},
      {"acRBL", "DNSBL &Servers...", nullptr, Rule::Lists, nullptr, pk(&TKXPostkeeper::ShowRBLServers)},
      {"acFilter", "&Filter...", nullptr, Rule::Lists, nullptr, pk(&TKXPostkeeper::ShowFilters)},
      {"acHistory", "&History", nullptr, Rule::Always, nullptr, pk(&TKXPostkeeper::ShowHistory)},
      {"acHistoryL", "History", "Ctrl+H", Rule::Always, nullptr, pk(&TKXPostkeeper::ShowHistory)},
      {"acMailLog", "&Mail Log", nullptr, Rule::Always, nullptr, pk(&TKXPostkeeper::ShowMailLog)},
      {"acStatistics", "&Statistics", nullptr, Rule::Always, nullptr, pk(&TKXPostkeeper::ShowStatistics)},
      {"acLog", "&Log", nullptr, Rule::Always, nullptr, pk(&TKXPostkeeper::ShowLog)},
      {"acEmailClient", "E&mail Client", nullptr, Rule::Always, nullptr, pk(&TKXPostkeeper::LaunchMailClient)},
      {"acView", "View", "Ctrl+V", Rule::Always, nullptr, pk(&TKXPostkeeper::LaunchMailClient)},
      {"acRecommend", "&Recommend", nullptr, Rule::Always, nullptr, pk(&TKXPostkeeper::Recommend), false, false,
       "Recommend to Friends"},
      {"acRecommendL", "Recommend", "Ctrl+R", Rule::Always, nullptr, pk(&TKXPostkeeper::Recommend), false, false,
       "Recommend to Friends"},
      {"acAbout", "&About", nullptr, Rule::Always, nullptr, pk(&TKXPostkeeper::ShowAbout)},
      {"acAutoFilter", "Auto &Filter", nullptr, Rule::View, nullptr, [](W& w) { w.GridCommand("acAutoFilter"); }, true, false},
      {"acAutoWidth", "&Auto Width", nullptr, Rule::View, nullptr, [](W& w) { w.GridCommand("acAutoWidth"); }, true, true},
      {"acGroupBy", "Group B&y Box", nullptr, Rule::View, nullptr, [](W& w) { w.GridCommand("acGroupBy"); }, true, false},
      {"acFieldChooser", "Field Ch&ooser", nullptr, Rule::View, nullptr, [](W& w) { w.GridCommand("acFieldChooser"); }, true, false},
      {"acExpandAll", "&Expand All", nullptr, Rule::View, nullptr, [](W& w) { w.GridCommand("acExpandAll"); }},
      {"acCollapseAll", "&Collapse All", nullptr, Rule::View, nullptr, [](W& w) { w.GridCommand("acCollapseAll"); }},
      {"acClearSorting", "Clear &Sorting", nullptr, Rule::View, nullptr, [](W& w) { w.GridCommand("acClearSorting"); }},
      {"acShowGrid", "Show &Grid", nullptr, Rule::View, nullptr, [](W& w) { w.GridCommand("acShowGrid"); }, true, false},
      {"acShowBand", "Show &Band", nullptr, Rule::View, nullptr, [](W& w) { w.GridCommand("acShowBand"); }, true, false},
      {"acRestore", "&Restore to Default", nullptr, Rule::View, &W::acRestoreExecute, {}},
      // The frame's own.
      {"acExit", "E&xit", nullptr, Rule::Always, &W::acExitExecute, {}},
      {"acOpen", "&Open", nullptr, Rule::Always, &W::RestoreFromTray, {}},
      {"acOnlineHelp", "&Online Help", "F1", Rule::Always, nullptr, pk(&TKXPostkeeper::ShowOnlineHelp)},
      {"acWeb", "Tolvane &Website", nullptr, Rule::Always, nullptr, pk(&TKXPostkeeper::ShowWebsite)},
      {"acInquiry", "Contact &Us", nullptr, Rule::Always, nullptr, pk(&TKXPostkeeper::SendInquiry)},
      {"acKXUpdate", "&Tolvane Update", nullptr, Rule::Always, &W::acKXUpdateExecute, {}},
  };
  return table;
}

// ---------------------------------------------------------------------------------------------
// Creation

TfrmPKBaseMail::TfrmPKBaseMail(QWidget* parent) : TKXTaskForm(parent), pk_(*gPostkeeper) {
  setObjectName("frmPKBaseMail");
  // An accepted close deletes the window, so it has to be created with new. A close that
  // closeEvent ignores in order to hide in the tray leaves it alive.
  setAttribute(Qt::WA_DeleteOnClose);
  frmPKUIMail = this;

  // 1. Registration with the controller; the caption.
  receiver_ = std::make_unique<TKXMessageWindow>([this](TKXMessage& message) { HandleMessage(message); });
  pk_.SetMainFormHandle(receiver_->Handle());
  TKXMailWindow::SetInstance(this);
  setWindowTitle(kx::kAppTitle);
  resize(547, 363);
  // Subtracting half the window's size from the screen's centre gives the top left corner that
  // move expects. This is a starting position; ApplyPlacement may replace it.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  // The order is fixed. CreateActions fills the map the later steps look names up in, CreatePages
  // makes the grid that CreateGridHelper wraps, and CreateToolBar takes its drop-down menus from
  // toolDrops_, which CreateMenus fills.
  CreateActions();
  CreatePages();
  CreateGridHelper();
  CreateMenus();
  CreateToolBar();
  CreateStatusBar();

  // 2. The grid and its helper were made with the page; the group-by toggle follows the
  // grid; the mail page is the active one.
  SetActivePage(pgMail);
  // While this is false, the next activation of the window makes changeEvent call FirstActivation,
  // which sets it.
  firstActivation_ = false;

  // 3. Tray.
  CreateTray();
  ApplyTraySetting();

  // 4.-5. Placement, or a start hidden in the tray.
  ApplyPlacement();

  // 8. Account menus and the summary row of every account; the status bar.
  LoadAccountMenus();
  // LoadAccountMenus fills just the accountMenu_ list; this call turns the list into menu entries.
  AccountListChanged();
  RefreshStatusBar();

  // 10. The update components.
  updatePage_ = std::make_unique<TKXPKUpdatePage>(*this);

  // 11.-12. The first show starts the start-up check; started minimised there is no first
  // show to wait for.
  firstShow_ = true;
  // With a minimised start the check is begun here. firstShow_ is cleared so that showing the
  // window later, for instance from the tray, does not begin a second one.
  if (AppSettings && AppSettings->GeneralStartMinimized) {
    firstShow_ = false;
    if (AppSettings->MailCheckMailAtStartUp) pk_.CheckAllAccounts();
  }

  // The rules read plain state from the controller and the mail store, which can change without a
  // signal to this window, so the actions are brought up to date by polling ten times a second.
  idleTimer_ = new QTimer(this);
  idleTimer_->setInterval(kIdleUpdateMs);
  connect(idleTimer_, &QTimer::timeout, this, &TfrmPKBaseMail::UpdateActions);
  idleTimer_->start();
  // Created idle. FirstActivation starts it when the account table is empty.
  tmrWizard_ = new QTimer(this);
  tmrWizard_->setObjectName("tmrWizard");
  tmrWizard_->setSingleShot(true);
  tmrWizard_->setInterval(kWizardDelayMs);
  connect(tmrWizard_, &QTimer::timeout, this, &TfrmPKBaseMail::WizardTimerFired);
  UpdateActions();

  // 13. The update viewer, then the update service.
  updatePage_->Start();
}

// This body runs before the base class deletes the child widgets, so the update page and the grid
// helper are released while the window parts they were given still exist. The controller's handle,
// the mail window instance and the global pointer are cleared just where they still refer to this
// window.
TfrmPKBaseMail::~TfrmPKBaseMail() {
  if (idleTimer_) idleTimer_->stop();
  updatePage_.reset();
  gridHelper_.reset();
  if (TKXMailWindow::Instance() == this) TKXMailWindow::SetInstance(nullptr);
  if (gPostkeeper && gPostkeeper->MainFormHandle() == receiver_->Handle()) gPostkeeper->SetMainFormHandle(0);
  if (tray_) tray_->Hide();
  if (frmPKUIMail == this) frmPKUIMail = nullptr;
}

void TfrmPKBaseMail::CreateActions() {
  for (const ActionDef& def : ActionTable()) {
    auto* action = new QAction(QString::fromUtf8(def.Caption), this);
    action->setObjectName(def.Name);
    if (def.ShortCut) {
      action->setShortcut(QKeySequence(QString::fromUtf8(def.ShortCut)));
      action->setShortcutContext(Qt::WindowShortcut);
    }
    if (def.Checkable) {
      action->setCheckable(true);
      action->setChecked(def.Checked);
    }
    if (def.Hint) action->setToolTip(def.Hint), action->setStatusTip(def.Hint);
    const QString name = def.Name;
    // The signal goes through Execute by name instead of calling the effect, so a menu click, a
    // toolbar click and a shortcut get the same rule check and error handling.
    connect(action, &QAction::triggered, this, [this, name] { Execute(name); });
    actions_[name] = action;
    actionOrder_ << name;
    addAction(action);  // shortcuts work wherever the window has the focus
  }
}

// An unknown name gives nullptr. UpdateActions tests for that in its loop, while CreateToolBar,
// GridCommand and others use the result directly and rely on their names being in ActionTable.
QAction* TfrmPKBaseMail::Action(const QString& name) const {
  const auto it = actions_.find(name);
  return it == actions_.end() ? nullptr : it->second;
}

QStringList TfrmPKBaseMail::ActionNames() const { return actionOrder_; }

// Finds the row by name and runs it at most once; an unknown name does nothing. Calls may nest:
// acDefaultAccounts runs Execute again for the command it picks. The actions are updated once
// before the run, for the check, and once after it, because the command may have changed what the
// rules depend on.
void TfrmPKBaseMail::Execute(const QString& name) {
  for (const ActionDef& def : ActionTable()) {
    if (name != def.Name) continue;
    // The rule decides at the moment of the call too: a shortcut pressed between two idle
    // updates must not run a disabled action.
    UpdateActions();
    QAction* action = Action(name);
    if (action && !action->isEnabled()) return;
    try {
      if (def.Effect)
        (this->*def.Effect)();
      else if (def.Run)
        def.Run(*this);
    } catch (const std::exception& error) {
      // Exceptions must not travel out through Qt's signal dispatch, so a std::exception is turned
      // into a message here and the update below still takes place.
      ShowErrorMessage(ExceptionLine(error));
    }
    UpdateActions();
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// Enabling rules

bool TfrmPKBaseMail::RuleHolds(Rule rule) const {
  const bool accounts = dmMail && !dmMail->cdsAccount.IsEmpty();
  const bool mail = dmMail && !dmMail->cdsMail.IsEmpty();
  // True during a check, bounce or delete pass. It can be false in the middle of a processing run,
  // which is why some rules also ask Processing().
  const bool anyPass = pk_.CheckPhase || pk_.BouncePhase || pk_.DeletePhase;
  switch (rule) {
    case Rule::Check:
      // A processing run goes from pass to pass through moments with every phase off; no
      // new run may start in one of them.
      return pk_.AccountsDone && !anyPass && !pk_.Processing() && accounts;
    case Rule::Stop:
      // Stop is the opposite of Check as long as there are accounts. With accounts and CheckPhase
      // on, Check fails, Stop holds and Setup is therefore off. With no accounts both Check and
      // Stop are off, which leaves Setup on, so the options and the start-up wizard can be opened
      // before the first account exists.
      return !RuleHolds(Rule::Check) && accounts;
    case Rule::Process:
      return RuleHolds(Rule::Check) && mail;
    case Rule::Skip:
      return anyPass;
    case Rule::Setup:
      return !RuleHolds(Rule::Stop);
    case Rule::Lists:
      return dmMail && !dmMail->Busy;
    case Rule::Accounts:
      // The accounts must not change under a processing run, also between its passes.
      return dmMail && !dmMail->Busy && !pk_.Processing();
    case Rule::Row:
      return mail;
    case Rule::Multi:
      return mail && SelectedCount() > 1;
    case Rule::Clear:
      // The RBL phase is not part of anyPass, so it is tested separately: the list may not be
      // emptied while that phase still runs.
      return mail && !anyPass && !pk_.RBLPhase;
    case Rule::View:
      return ActivePage() == pgMail;
    case Rule::Always:
      return true;
  }
  return true;
}

// Called by the idle timer, around commands, on page and focus changes and on controller messages.
// Because it runs so often, it evaluates the rules each time but touches just the actions whose
// state differs.
void TfrmPKBaseMail::UpdateActions() {
  for (const ActionDef& def : ActionTable()) {
    QAction* action = Action(def.Name);
    if (!action) continue;
    const bool enabled = RuleHolds(def.Enabling);
    if (action->isEnabled() != enabled) action->setEnabled(enabled);
  }
  // The File menu's submenus follow their actions.
  auto follow = [this](QMenu* menu, const char* name) {
    if (menu && Action(name)) menu->setEnabled(Action(name)->isEnabled());
  };
  follow(mnuCheckMail_, "acCheckMail");
  follow(mnuProcessMail_, "acProcessMail");
  follow(mnuStop_, "acStop");
  // The tray entry is addressed by its caption, so this text must match the one given to SetMenu
  // in CreateTray. It comes after the loop because it copies the state the loop has just set.
  if (tray_) tray_->SetMenuItemEnabled("Check Mail", Action("acCheckMail")->isEnabled());
}

// ---------------------------------------------------------------------------------------------
// Menus and toolbar

void TfrmPKBaseMail::CreateMenus() {
  auto a = [this](const char* name) { return Action(name); };
  QMenuBar* bar = menuBar();
  bar->setObjectName("mbMain");

  // These two menus are built empty and filled by RebuildAccountList. They serve twice, as
  // submenus of File and as drop-downs of the toolbar buttons.
  liCheckMailAccounts_ = new QMenu("Check Mail Accounts", this);
  liCheckMailAccounts_->setObjectName("liCheckMailAccounts");
  liProcessMailAccounts_ = new QMenu("Process Mail Accounts", this);
  liProcessMailAccounts_->setObjectName("liProcessMailAccounts");

  QMenu* file = bar->addMenu("&File");
  file->setObjectName("mnuFile");
  file->addAction(a("acStartupWiz"));
  file->addSeparator();
  // A second name for the same QMenu, not a copy: the title given above is replaced, and
  // rebuilding or disabling the account list affects the File menu and the toolbar drop-down
  // together.
  mnuCheckMail_ = liCheckMailAccounts_;
  mnuCheckMail_->setTitle("&Check Mail");
  file->addMenu(mnuCheckMail_);
  mnuProcessMail_ = liProcessMailAccounts_;
  mnuProcessMail_->setTitle("&Process Mail");
  file->addMenu(mnuProcessMail_);
  file->addSeparator();
  mnuStop_ = file->addMenu("&Stop");
  mnuStop_->setObjectName("mnuStop");
  mnuStop_->addAction(a("acStop"));
  mnuStop_->addSeparator();
  mnuStop_->addAction(a("acSkipCurrentAccount"));
  file->addSeparator();
  file->addAction(a("acLog"));
  file->addSeparator();
  file->addAction(a("acExit"));

  // The item groups shared by the menu bar and the context menus.
  auto addView = [&](QMenu* menu, bool withClient) {
    // False just for pmViewHeader_, the menu of the column headers and the group box. The menus
    // built by these helpers share the same QAction objects, so an enabled or checked state shows
    // the same in each of them.
    if (withClient) {
      menu->addAction(a("acEmailClient"));
      menu->addSeparator();
    }
    menu->addAction(a("acAutoFilter"));
    menu->addSeparator();
    menu->addAction(a("acAutoWidth"));
    menu->addSeparator();
    menu->addAction(a("acGroupBy"));
    menu->addAction(a("acFieldChooser"));
    menu->addSeparator();
    menu->addAction(a("acExpandAll"));
    menu->addAction(a("acCollapseAll"));
    menu->addSeparator();
    menu->addAction(a("acShowGrid"));
    menu->addAction(a("acShowBand"));
    menu->addSeparator();
    menu->addAction(a("acClearSorting"));
    menu->addSeparator();
    menu->addAction(a("acRestore"));
  };
  auto addMulti = [&](QMenu* menu) {
    menu->addAction(a("acMultiFriend"));
    menu->addAction(a("acMultiBlack"));
    menu->addSeparator();
    menu->addAction(a("acMultiDelete"));
    menu->addAction(a("acMultiBounce"));
  };
  auto addEmail = [&](QMenu* menu) {
    menu->addAction(a("acViewMail"));
    menu->addSeparator();
    menu->addAction(a("acViewHeader"));
    menu->addSeparator();
    menu->addAction(a("acFriend"));
    menu->addAction(a("acBlacklist"));
    menu->addSeparator();
    menu->addAction(a("acRemoveEmail"));
    menu->addSeparator();
    menu->addAction(a("acFriendDomain"));
    menu->addAction(a("acBlacklistDomain"));
    menu->addAction(a("acNeutralizeDomain"));
    menu->addSeparator();
    menu->addAction(a("acRemoveDomain"));
    menu->addSeparator();
    QMenu* multi = menu->addMenu("Multi-Email &Selection");
    // Builds on the name of the menu passed in, which callers set beforehand: mnuEmail gets
    // mnuEmailMulti and pmEmail gets pmEmailMulti, so the submenus stay distinguishable.
    multi->setObjectName(menu->objectName() + "Multi");
    addMulti(multi);
    menu->addSeparator();
    menu->addAction(a("acAllDelete"));
    menu->addAction(a("acAllBounce"));
    menu->addSeparator();
    menu->addAction(a("acAllUnDeleteUnBounce"));
    menu->addSeparator();
    menu->addAction(a("acClear"));
  };

  QMenu* view = bar->addMenu("&View");
  view->setObjectName("mnuView");
  addView(view, true);
  QMenu* email = bar->addMenu("&Email");
  email->setObjectName("mnuEmail");
  addEmail(email);

  QMenu* setup = bar->addMenu("&Setup");
  setup->setObjectName("mnuSetup");
  auto addSetup = [&](QMenu* menu) {
    menu->addAction(a("acOptions"));
    menu->addSeparator();
    menu->addAction(a("acAccounts"));
    menu->addAction(a("acEmailList"));
    menu->addAction(a("acDomainList"));
    menu->addAction(a("acRBL"));
    menu->addAction(a("acFilter"));
    menu->addSeparator();
    menu->addAction(a("acHashCash"));
  };
  addSetup(setup);

  QMenu* history = bar->addMenu("Histor&y");
  history->setObjectName("mnuHistory");
  auto addHistory = [&](QMenu* menu) {
    menu->addAction(a("acHistory"));
    menu->addSeparator();
    menu->addAction(a("acStatistics"));
    menu->addSeparator();
    menu->addAction(a("acMailLog"));
  };
  addHistory(history);

  QMenu* help = bar->addMenu("&Help");
  help->setObjectName("mnuHelp");
  help->addAction(a("acRecommend"));
  help->addSeparator();
  help->addAction(a("acOnlineHelp"));
  help->addSeparator();
  help->addAction(a("acKXUpdate"));
  help->addSeparator();
  help->addAction(a("acWeb"));
  help->addAction(a("acInquiry"));
  help->addSeparator();
  help->addAction(a("acAbout"));

  // Context menus of the grid.
  pmEmail_ = new QMenu(this);
  pmEmail_->setObjectName("pmEmail");
  addEmail(pmEmail_);
  pmMulti_ = new QMenu(this);
  pmMulti_->setObjectName("pmMulti");
  addMulti(pmMulti_);
  pmView_ = new QMenu(this);
  pmView_->setObjectName("pmView");
  addView(pmView_, true);
  pmViewHeader_ = new QMenu(this);
  pmViewHeader_->setObjectName("pmViewHeader");
  addView(pmViewHeader_, false);

  // Toolbar drop-downs.
  auto* emailDrop = new QMenu(this);
  emailDrop->setObjectName("pmToolEmail");
  addEmail(emailDrop);
  auto* setupDrop = new QMenu(this);
  setupDrop->setObjectName("pmToolOptions");
  addSetup(setupDrop);
  auto* historyDrop = new QMenu(this);
  historyDrop->setObjectName("pmToolHistory");
  addHistory(historyDrop);
  auto* viewDrop = new QMenu(this);
  viewDrop->setObjectName("pmToolView");
  addView(viewDrop, true);
  auto* stopDrop = new QMenu(this);
  stopDrop->setObjectName("pmToolStop");
  stopDrop->addAction(a("acStop"));
  stopDrop->addSeparator();
  stopDrop->addAction(a("acSkipCurrentAccount"));
  // Keyed by the action name of the toolbar button. acRecommendL has no entry, so CreateToolBar
  // gives it a plain button.
  toolDrops_ = {{"acCheckMail", liCheckMailAccounts_}, {"acProcessMail", liProcessMailAccounts_},
                {"acStop", stopDrop},                 {"acEmail", emailDrop},
                {"acOptionsL", setupDrop},            {"acHistoryL", historyDrop},
                {"acView", viewDrop}};
}

void TfrmPKBaseMail::CreateToolBar() {
  tbMain_ = addToolBar("Main");
  tbMain_->setObjectName("tbMain");
  tbMain_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  tbMain_->setIconSize(QSize(32, 32));
  const std::pair<const char*, QStyle::StandardPixmap> buttons[] = {
      {"acCheckMail", QStyle::SP_BrowserReload},           {"acProcessMail", QStyle::SP_DialogApplyButton},
      {"acStop", QStyle::SP_BrowserStop},                  {"acEmail", QStyle::SP_FileDialogContentsView},
      {"acOptionsL", QStyle::SP_FileDialogDetailedView},   {"acHistoryL", QStyle::SP_FileDialogInfoView},
      {"acView", QStyle::SP_ComputerIcon},                  {"acRecommendL", QStyle::SP_DialogYesButton}};
  for (const auto& [name, picture] : buttons) {
    Action(name)->setIcon(style()->standardIcon(picture));
    auto* button = new QToolButton(tbMain_);
    // Adding 2 to the char pointer skips the "ac" prefix: acCheckMail gives tbCheckMail.
    button->setObjectName(QString("tb") + (name + 2));
    button->setDefaultAction(Action(name));
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    const auto drop = toolDrops_.find(name);
    if (drop != toolDrops_.end()) {
      button->setMenu(drop->second);
      // Splits the button: clicking the main part triggers the default action, and the arrow
      // beside it opens the menu.
      button->setPopupMode(QToolButton::MenuButtonPopup);
    }
    tbMain_->addWidget(button);
  }
}

// ---------------------------------------------------------------------------------------------
// Pages

void TfrmPKBaseMail::CreatePages() {
  pcMail_ = new QTabWidget(this);
  pcMail_->setObjectName("pcMail");
  auto* mail = new QWidget(pcMail_);
  mail->setObjectName("tsMail");
  CreateGrid(mail);
  // The tabs must be added in the order of the Page values, because ActivePage and SetActivePage
  // convert between a tab index and a Page by a plain cast.
  pcMail_->addTab(mail, "Mail");

  auto* timeBank = new QWidget(pcMail_);
  timeBank->setObjectName("tsTimeBank");
  CreateTimeBank(timeBank);
  pcMail_->addTab(timeBank, "Time Bank");

  auto* update = new QWidget(pcMail_);
  update->setObjectName("tsUpdate");
  updateLayout_ = new QVBoxLayout(update);
  updateLayout_->setContentsMargins(0, 0, 0, 0);
  auto* welcome = new QLabel(
      "<h2>Tolvane Update</h2><p>News about Tolvane Letterbell and its updates appear here once they have been "
      "fetched.</p>",
      update);
  welcome->setObjectName("lblUpdateWelcome");
  welcome->setAlignment(Qt::AlignCenter);
  welcome->setWordWrap(true);
  updateLayout_->addWidget(welcome);
  updateViewer_ = welcome;
  pcMail_->addTab(update, "Tolvane Update");

  setCentralWidget(pcMail_);
  // Connected after the tabs are in place, since adding the first one already changes the current
  // index. The Time Bank is recomputed when it is opened, because RefreshTimeBankIfActive skips it
  // while another page is shown.
  connect(pcMail_, &QTabWidget::currentChanged, this, [this](int index) {
    if (index == pgTimeBank) RefreshTimeBank();
    UpdateActions();
  });
}

TfrmPKBaseMail::Page TfrmPKBaseMail::ActivePage() const {
  return pcMail_ ? static_cast<Page>(pcMail_->currentIndex()) : pgMail;
}

void TfrmPKBaseMail::SetActivePage(Page page) {
  if (pcMail_) pcMail_->setCurrentIndex(page);
}

// The new viewer becomes a child of the Update page, which then owns it. A null viewer or the
// present one is ignored. The old viewer is removed with deleteLater, so it stays valid until
// control returns to the event loop, even if the call came from one of its own signals.
void TfrmPKBaseMail::SetUpdateViewer(QWidget* viewer) {
  if (!viewer || viewer == updateViewer_) return;
  if (updateViewer_) {
    updateLayout_->removeWidget(updateViewer_);
    updateViewer_->deleteLater();
  }
  viewer->setParent(updateLayout_->parentWidget());
  updateLayout_->addWidget(viewer);
  updateViewer_ = viewer;
}

void TfrmPKBaseMail::acKXUpdateExecute() {
  // The page is switched before the callback runs, so whatever the update reports appears in view.
  // Without a callback the command just shows the page.
  SetActivePage(pgUpdate);
  if (OnDirectUpdate) OnDirectUpdate();
}

// ---------------------------------------------------------------------------------------------
// Time Bank

void TfrmPKBaseMail::CreateTimeBank(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  auto* caption = new QLabel("Time required to process a junk mail:", page);
  caption->setObjectName("lblROITime");
  layout->addWidget(caption);
  auto* row = new QHBoxLayout;
  seROITime_ = new TKXROISpinBox(page);
  seROITime_->setObjectName("seROITime");
  seROITime_->setRange(1, 1000);
  seROITime_->setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  // Without this, valueChanged would fire for each digit: typing 250 would recompute and store 2,
  // then 25, then 250. Now it fires once, when the entry is finished.
  seROITime_->setKeyboardTracking(false);
  const int stored = AppSettings ? AppSettings->HistoryROITime : 1;
  // A stored value may lie outside the range, so it is clamped first: 0 gives 1 and 5000 gives
  // 1000. Without settings the time is one second.
  seROITime_->setValue(std::clamp(stored, 1, 1000));
  row->addWidget(seROITime_);
  auto* unit = new QLabel("second", page);
  unit->setObjectName("lblSecond");
  row->addWidget(unit);
  row->addStretch(1);
  layout->addLayout(row);
  memROI_ = new QPlainTextEdit(page);
  memROI_->setObjectName("memROI");
  memROI_->setReadOnly(true);
  memROI_->setFixedHeight(memROI_->fontMetrics().lineSpacing() * 3 + 12);
  layout->addWidget(memROI_);

  auto* chart = new QChart;
  chart->setTitle("Spam and Blacklisted Mail Trend Analysis");
  chart->setBackgroundBrush(ColorOf(kGridBackground));
  chart->setAnimationOptions(QChart::NoAnimation);
  chROI_ = new QChartView(chart, page);
  chROI_->setObjectName("chROI");
  chROI_->setInteractive(false);
  layout->addWidget(chROI_, 1);
  // Connected after setValue, so loading the stored time neither writes it back nor draws the
  // chart while the page is being built.
  connect(seROITime_, &QSpinBox::valueChanged, this, [this](int) { RefreshTimeBank(); });
}

// Recomputes the sentence, stores the chosen time and redraws the chart. It runs when the page is
// opened and when the time changes.
void TfrmPKBaseMail::RefreshTimeBank() {
  if (!seROITime_ || !memROI_) return;
  const int seconds = seROITime_->value();
  if (seconds < 1 || seconds > 1000) return;
  const std::int64_t junk = dmMail ? dmMail->GetJunkTotal() : 0;
  // The product is formed in 64 bits because junk is a 64-bit number. 120 junk mails at 30 seconds
  // give 3600 seconds, which SecondsToText puts into words.
  const std::string duration = TdmMail::SecondsToText(junk * seconds);
  char sentence[512];
  std::snprintf(sentence, sizeof sentence,
                "As of now, %s has processed <%lld> junk emails, which translates into a savings of %s.",
                kx::kAppTitle, static_cast<long long>(junk), duration.c_str());
  memROI_->setPlainText(QString::fromUtf8(sentence));
  // The cast to 16 bits loses nothing, as the check above admits just 1 to 1000.
  if (AppSettings) AppSettings->SetHistoryROITime(static_cast<std::int16_t>(seconds));
  RefreshChart();
}

void TfrmPKBaseMail::RefreshTimeBankIfActive() {
  if (ActivePage() == pgTimeBank) RefreshTimeBank();
}

void TfrmPKBaseMail::RefreshChart() {
  if (!chROI_ || !dmMail) return;
  QChart* chart = chROI_->chart();
  // The chart is rebuilt from nothing on each refresh. removeAllSeries deletes the series and
  // their bar sets, whereas removeAxis hands the axis back to the caller, hence the explicit
  // delete below.
  chart->removeAllSeries();
  for (QAbstractAxis* axis : chart->axes()) {
    chart->removeAxis(axis);
    delete axis;
  }
  // "Spam" stacks over "Blacklisted".
  auto* blacklisted = new QBarSet("Blacklisted");
  blacklisted->setColor(Qt::red);
  auto* spam = new QBarSet("Spam");
  spam->setColor(QColor(255, 0, 255));
  QStringList dates;
  const TKXDataSet& summary = dmMail->cdsDateSummary;
  const TKXField& date = *dmMail->fDateSummary.Date;
  const TKXField& spamField = *dmMail->fDateSummary.Spam;
  const TKXField& blackField = *dmMail->fDateSummary.Blacklisted;
  int highest = 0;
  // Dates and both bar sets are appended in the same pass, so position i in all three belongs to
  // the same table row. The bars appear in the table's order.
  for (size_t i = 0; i < summary.RowCount(); ++i) {
    const TKXRowView row = summary.RowAt(i);
    dates << Q(kx::FormatIsoDate(row.AsDateTime(date)));
    const int s = static_cast<int>(row.AsInteger(spamField));
    const int b = static_cast<int>(row.AsInteger(blackField));
    *spam << s;
    *blacklisted << b;
    // The bars are stacked, so the axis must reach their sum: 4 spam and 3 blacklisted mails need
    // a height of 7, not 4.
    highest = std::max(highest, s + b);
  }
  auto* series = new QStackedBarSeries;
  series->append(blacklisted);
  series->append(spam);
  chart->addSeries(series);
  auto* x = new QBarCategoryAxis;
  x->append(dates);
  x->setTitleText("Date");
  auto* y = new QValueAxis;
  y->setTitleText("Number of Mails");
  y->setLabelFormat("%d");
  // With no rows, or only zero counts, highest stays 0; the lower bound of 1 keeps the axis from
  // having an empty range.
  y->setRange(0, std::max(highest, 1));
  // The axes must belong to the chart before the series can be attached to them, and the series
  // has to be in the chart as well.
  chart->addAxis(x, Qt::AlignBottom);
  chart->addAxis(y, Qt::AlignLeft);
  series->attachAxis(x);
  series->attachAxis(y);
}

// ---------------------------------------------------------------------------------------------
// Status bar

void TfrmPKBaseMail::CreateStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName("stbMail");
  bar->setSizeGripEnabled(true);
  // One width for each panel. The panel's position is also the number of the controller status
  // text it shows, so adding or reordering panels changes which text appears where.
  const int widths[] = {100, 200, 150, 150, 50};
  for (int i = 0; i < 5; ++i) {
    auto* panel = new QLabel(bar);
    panel->setObjectName(QString("stbPanel%1").arg(i));
    // Otherwise QLabel would guess from the content and render a status text containing tags as
    // formatted text.
    panel->setTextFormat(Qt::PlainText);
    // The designed widths are the least each panel takes; a longer text widens it.
    panel->setMinimumWidth(widths[i]);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Sunken);
    // The last panel has a stretch of 1 and takes the width that is left; the first four keep to
    // what their text and minimum width need.
    bar->addWidget(panel, i < 4 ? 0 : 1);
    panels_.push_back(panel);
  }
}

void TfrmPKBaseMail::RefreshStatusBar() {
  for (int i = 0; i < static_cast<int>(panels_.size()); ++i) {
    const QString text = Q(pk_.GetStatusText(i));
    panels_[i]->setText(text);
    panels_[i]->setToolTip(text);
  }
  statusBar()->update();
}

// The first notice is shown at once. One that comes within the interval arms a single timer for
// the time that remains, and later ones do nothing, as the timer reads the newest texts anyway.
// With notices at 0, 30 and 60 ms, the bar refreshes at 0, the second arms a timer of 70 ms, the
// third is absorbed, and the next refresh comes at 100. The timer is bound to this window and is
// dropped if the window goes first.
void TfrmPKBaseMail::HandleMessage(TKXMessage& message) {
  if (message.Msg != WM_PK_STATUS && message.Msg != WM_PK_ERROR) return;
  // A check sends a status text for every header: the bar shows the newest texts at most
  // every kStatusRefreshMs, as laying the panels out again for each would slow the check.
  if (!statusClock_.isValid() || statusClock_.elapsed() >= kStatusRefreshMs) {
    statusClock_.start();
    RefreshStatusBar();
    UpdateActions();
  } else if (!statusPending_) {
    statusPending_ = true;
    QTimer::singleShot(kStatusRefreshMs - static_cast<int>(statusClock_.elapsed()), this, [this] {
      statusPending_ = false;
      statusClock_.start();
      RefreshStatusBar();
      UpdateActions();
    });
  }
}

// ---------------------------------------------------------------------------------------------
// Account menus

void TfrmPKBaseMail::LoadAccountMenus() {
  // Entry 0, the default accounts, and entry 1, the bar, are recognised by position. That keeps a
  // user account that happens to be called "Default Accounts" apart from the built-in entry, and
  // it is why removing and renaming start their search at 1. Without a mail store these two are
  // the full list.
  accountMenu_.clear();
  accountMenu_.push_back({kDefaultAccounts, false, false});
  accountMenu_.push_back({"-", false, true});
  if (!dmMail) return;
  const TKXDataSet& accounts = dmMail->cdsAccount;
  const TKXField& name = *dmMail->fAccount.Account;
  for (size_t i = 0; i < accounts.RowCount(); ++i) {
    const std::string account = accounts.RowAt(i).AsString(name);
    AddAccountMenus(account);
    dmMail->AddSummaryAccount(account);
  }
}

// Extends just the list. Unlike removing and renaming, it does not rebuild the menus, so that
// loading many accounts needs one rebuild; call AccountListChanged after the last addition.
void TfrmPKBaseMail::AddAccountMenus(const std::string& name) {
  // The 24th account (the 25th item after "Default Accounts" and the bar) begins the
  // second column, and so on every 25 items.
  const bool column = !accountMenu_.empty() && accountMenu_.size() % kAccountMenuColumn == 0;
  accountMenu_.push_back({name, column, false});
}

void TfrmPKBaseMail::RemoveAccountMenus(const std::string& name) {
  // Removes the first entry with this name. The entries behind it move up by one, so the column
  // starts are worked out again below: the account that was at position 25 moves to 24 and loses
  // its mark, which passes to the one that was at 26.
  for (size_t i = 1; i < accountMenu_.size(); ++i) {
    if (!accountMenu_[i].Separator && accountMenu_[i].Caption == name) {
      accountMenu_.erase(accountMenu_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  // The columns follow the items that remain.
  for (size_t i = 0; i < accountMenu_.size(); ++i)
    accountMenu_[i].BeginsColumn = i > 0 && i % kAccountMenuColumn == 0;
  AccountListChanged();
}

void TfrmPKBaseMail::RenameAccountMenus(const std::string& oldName, const std::string& newName) {
  // The entry keeps its place, so the column marks remain right and need no new pass. An unknown
  // name changes nothing but still causes a rebuild.
  for (size_t i = 1; i < accountMenu_.size(); ++i) {
    if (!accountMenu_[i].Separator && accountMenu_[i].Caption == oldName) {
      accountMenu_[i].Caption = newName;
      break;
    }
  }
  AccountListChanged();
}

void TfrmPKBaseMail::AccountListChanged() {
  RebuildAccountList(liCheckMailAccounts_, false);
  RebuildAccountList(liProcessMailAccounts_, true);
}

void TfrmPKBaseMail::RebuildAccountList(QMenu* list, bool process) {
  if (!list) return;
  list->setUpdatesEnabled(false);
  // clear deletes the entries the menu owns, and with them their connections, so a rebuild does
  // not leave two handlers behind for one account.
  list->clear();
  for (size_t i = 0; i < accountMenu_.size(); ++i) {
    const AccountMenuItem& item = accountMenu_[i];
    if (item.Separator) {
      list->addSeparator();
      continue;
    }
    // Account names are the user's text: "&" stays a character, never an access key.
    QString caption = Q(item.Caption);
    // An account called R&D is given to Qt as R&&D and drawn as R&D. The property and the handler
    // below receive the name without the doubling, as the controller needs it.
    if (i > 0) caption.replace("&", "&&");
    QAction* entry = list->addAction(caption);
    entry->setObjectName(QString(process ? "liProcess%1" : "liCheck%1").arg(i));
    entry->setProperty("kxAccount", Q(item.Caption));
    entry->setProperty("kxBeginsColumn", item.BeginsColumn);
    const QString account = Q(item.Caption);
    const bool isDefault = i == 0;
    connect(entry, &QAction::triggered, this, [this, account, process, isDefault] {
      // An empty name stands for the default entry; ChooseAccountEntry tells the two cases apart
      // by it.
      ChooseAccountEntry(isDefault ? QString() : account, process);
    });
  }
  list->setUpdatesEnabled(true);
}

void TfrmPKBaseMail::ChooseAccountEntry(const QString& account, bool process) {
  try {
    // The mode is set before either branch: CheckOneAccount takes just the name, so whether the
    // account is checked or processed is passed on through the mode, 1 for processing and 0 for
    // checking.
    pk_.SetSingleAccountMode(process ? 1 : 0);
    // A single account goes straight to the controller, so the surrounding try is what reports its
    // errors. The default entry goes through Execute, which applies the rule and reports errors
    // itself.
    if (!account.isEmpty())
      pk_.CheckOneAccount(S(account));
    else
      Execute(process ? "acProcessMail" : "acCheckMail");
  } catch (const std::exception& error) {
    ShowErrorMessage(ExceptionLine(error));
  }
  UpdateActions();
}

void TfrmPKBaseMail::acCheckMailExecute() { pk_.CheckAllAccounts(); }

void TfrmPKBaseMail::acProcessMailExecute() { pk_.ProcessMail(); }

void TfrmPKBaseMail::acDefaultAccountsExecute() {
  // Follows the mode last set, for instance by ChooseAccountEntry. This action is enabled at any
  // time, so it goes back through Execute, where the rule of the chosen command decides whether it
  // may run.
  Execute(pk_.SingleAccountMode == 1 ? "acProcessMail" : "acCheckMail");
}

void TfrmPKBaseMail::acOptionsExecute() {
  pk_.ShowOptions();
  ApplyTraySetting();
}

void TfrmPKBaseMail::acExitExecute() {
  // Tells closeEvent that the user really wants to leave; without it, a setting that turns closing
  // into hiding would keep the program in the tray.
  closing_ = true;
  close();
}

// ---------------------------------------------------------------------------------------------
// Tray, minimising, closing

void TfrmPKBaseMail::CreateTray() {
  // The icon is made once, then shown and hidden as the window goes to the tray and returns. Its
  // menu entries use Execute, so Check Mail is refused while a check runs, even if the menu still
  // showed it as enabled.
  tray_ = std::make_unique<TKXTrayIcon>();
  tray_->SetImages("app");
  tray_->SetHint(kTrayHint);
  tray_->SetMenu({{"&Open", [this] { Execute("acOpen"); }},
                  {"Check Mail", [this] { Execute("acCheckMail"); }},
                  {"E&xit", [this] { Execute("acExit"); }}});
  tray_->OnClick = [this] { RestoreFromTray(); };
}

void TfrmPKBaseMail::ApplyTraySetting() {
  // Read at every minimise (changeEvent); nothing to arm here beyond the hint.
  if (tray_) tray_->SetHint(kTrayHint);
}

void TfrmPKBaseMail::HideToTray() {
  if (!TrayAvailable || !TrayAvailable()) {
    // No notification area: the task bar keeps the way back.
    hiddenToTray_ = false;
    if (!isMinimized()) showMinimized();
    return;
  }
  // An already minimised window no longer shows its former state; in that case changeEvent has
  // saved it from the event, and it must not be overwritten here.
  if (!isMinimized()) stateBeforeHiding_ = windowState() & ~Qt::WindowMinimized;
  // Set before hide, so that a window state change caused by hiding does not make changeEvent
  // schedule another move to the tray.
  hiddenToTray_ = true;
  hide();
  tray_->Show();
  // With the main window gone from the desktop, the other task windows would be left behind on
  // their own.
  CloseOtherTaskWindows();
}

void TfrmPKBaseMail::RestoreFromTray() {
  tray_->Hide();
  hiddenToTray_ = false;
  // If nothing is left after removing the minimised bit, the state saved before hiding is used. A
  // maximised window that was minimised into the tray thus comes back maximised instead of at its
  // normal size.
  Qt::WindowStates state = windowState() & ~Qt::WindowMinimized;
  if (state == Qt::WindowNoState) state = stateBeforeHiding_;
  setWindowState(state | Qt::WindowActive);
  if (state & Qt::WindowMaximized)
    showMaximized();
  else
    showNormal();
  // Showing alone may leave the window behind others, so it is also raised and given the focus.
  raise();
  activateWindow();
}

void TfrmPKBaseMail::CloseOtherTaskWindows() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    // Closes just top-level windows derived from TKXTaskForm; dialogs and menus of other types
    // stay, and this window is passed over because it derives from that class too.
    if (widget == this || !qobject_cast<TKXTaskForm*>(widget)) continue;
    widget->close();
  }
}

void TfrmPKBaseMail::changeEvent(QEvent* event) {
  TKXTaskForm::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) {
    // Handles minimising by the user when the tray setting is on. Without a notification area
    // nothing happens here and the window stays minimised in the task bar.
    if (isMinimized() && !hiddenToTray_ && AppSettings && AppSettings->GeneralMinimizeToTray &&
        TrayAvailable && TrayAvailable()) {
      const auto* change = static_cast<QWindowStateChangeEvent*>(event);
      // isMinimized is already true at this point, so the former state has to come from the event.
      stateBeforeHiding_ = change->oldState() & ~Qt::WindowMinimized;
      // Hiding waits for the next turn of the event loop, after the state change has been dealt
      // with. The window may have been restored by then, so the lambda tests again.
      QTimer::singleShot(0, this, [this] {
        if (isMinimized()) HideToTray();
      });
    }
  } else if (event->type() == QEvent::ActivationChange && isActiveWindow() && !firstActivation_) {
    FirstActivation();
  }
}

void TfrmPKBaseMail::showEvent(QShowEvent* event) {
  TKXTaskForm::showEvent(event);
  if (!firstShow_) return;
  // Cleared before the check starts, so that a show event arriving during CheckAllAccounts does
  // not start another.
  firstShow_ = false;
  if (AppSettings && AppSettings->MailCheckMailAtStartUp) pk_.CheckAllAccounts();
}

void TfrmPKBaseMail::FirstActivation() {
  firstActivation_ = true;
  // A new user has no accounts. The wizard is delayed by kWizardDelayMs, one second, which gives
  // the main window time to appear first.
  if (dmMail && dmMail->cdsAccount.IsEmpty()) tmrWizard_->start();
}

void TfrmPKBaseMail::WizardTimerFired() {
  tmrWizard_->stop();
  // Tested again because an account may have been added during the delay.
  if (dmMail && dmMail->cdsAccount.IsEmpty()) pk_.ShowStartupWizard();
}

void TfrmPKBaseMail::closeEvent(QCloseEvent* event) {
  // Hides instead of closing when the setting asks for it, except in two cases: the user chose
  // Exit, which sets closing_, or the session is ending, when an ignored close could hold up the
  // shutdown.
  if (!closing_ && AppSettings && AppSettings->GeneralCloseMinimized && !pk_.SessionEnding) {
    event->ignore();
    HideToTray();
    return;
  }
  closing_ = false;
  Execute("acStop");
  // Stop is disabled while nothing runs; a run in its last steps still ends here.
  pk_.StopAll();
  event->accept();
}

void TfrmPKBaseMail::ShowAsCreated() {
  // startHidden_ remains set just for a start in the tray; the window then first appears through
  // RestoreFromTray. In the other cases the state chosen by ApplyPlacement selects the matching
  // show call.
  if (startHidden_) return;
  if (windowState() & Qt::WindowMinimized)
    showMinimized();
  else if (windowState() & Qt::WindowMaximized)
    showMaximized();
  else
    show();
}

// ---------------------------------------------------------------------------------------------
// TKXMailWindow

void TfrmPKBaseMail::ShowInfoMessage(const std::string& text) { TKXForm::ShowInfoMessage(text); }

void TfrmPKBaseMail::keyPressEvent(QKeyEvent* event) {
  // A plain Escape is left unhandled and does not reach the base class's key handling. With a
  // modifier it is treated like other keys.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    event->ignore();
    return;
  }
  TKXTaskForm::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------
// Domain actions

std::string TfrmPKBaseMail::SenderDomain(const std::string& address) {
  // Takes the text after the first at-sign, so a second one would remain in the result.
  const size_t at = address.find('@');
  // An address without an at-sign (a bare "MAILER-DAEMON") has no domain to list.
  if (at == std::string::npos) return {};
  std::string domain = address.substr(at + 1);
  // Counts control characters as blank too, so " example.org\r\n" becomes "example.org". The
  // unsigned type keeps the bytes of UTF-8 letters above 127; as signed values they would be
  // negative and would be trimmed. A text made of blanks alone gives an empty domain.
  const auto blank = [](unsigned char c) { return c <= ' '; };
  while (!domain.empty() && blank(static_cast<unsigned char>(domain.back()))) domain.pop_back();
  size_t first = 0;
  while (first < domain.size() && blank(static_cast<unsigned char>(domain[first]))) ++first;
  return domain.substr(first);
}

void TfrmPKBaseMail::DomainAction(int wantedState, const char* emptyMessage) {
  if (!dmMail || dmMail->cdsMail.IsEmpty() || !dmAntiSpam) return;
  // Taken before rows are touched and held until the function returns, since updating the domain's
  // rows can move the grid away from the row the user is on.
  TKXMailGridFocusKeeper keep;
  if (!LocateFocusedRow()) return;
  const std::string domain = SenderDomain(dmMail->fMail.FromAddress->AsString());
  if (domain.empty()) {
    ShowInfoMessage(emptyMessage);
    return;
  }
  std::uint8_t state = static_cast<std::uint8_t>(wantedState);
  // On success the rows already in the mail list are updated as well, so the new state shows
  // without another check. On failure the message names the list according to state as it stands
  // after the call, not according to wantedState.
  if (dmAntiSpam->SetDomainState(domain, state)) {
    dmMail->UpdateMailDomainState(domain, wantedState);
  } else {
    const char* list = state == dsNeutral ? "Neutralized List" : state == dsFriend ? "Friends List" : "Blacklist";
    ShowInfoMessage(Format("Domain <%s> has already been listed in %s.", domain, list));
  }
}

void TfrmPKBaseMail::RemoveDomain() {
  if (!dmMail || dmMail->cdsMail.IsEmpty() || !dmAntiSpam) return;
  if (!LocateFocusedRow()) return;
  const std::string domain = SenderDomain(dmMail->fMail.FromAddress->AsString());
  // An empty domain is not passed to RemoveDomain; it ends in the same message as one that is in
  // neither list. After a removal, the domain's rows in the mail list go back to dsNone.
  if (!domain.empty() && dmAntiSpam->RemoveDomain(domain))
    dmMail->UpdateMailDomainState(domain, dsNone);
  else
    ShowInfoMessage(Format("Domain <%s> is not listed in either list.", domain));
}

// ---------------------------------------------------------------------------------------------
// Row marks

void TfrmPKBaseMail::SetFocusedRowField(TKXMailListField field, bool value) {
  // The field is passed as a member pointer, so one function serves the friend and the blacklist
  // mark. The table must stand on the grid's focused row before Edit, or the mark would go to
  // whatever record was current.
  if (!LocateFocusedRow()) return;
  TKXDataSet& m = dmMail->cdsMail;
  m.Edit();
  (dmMail->fMail.*field)->SetAsBoolean(value);
  // Setting the field may already have posted the row through a change rule, so Post is called
  // just when the table is still in an edit state.
  if (m.State() != TKXDataSetState::Browse) m.Post();
}

void TfrmPKBaseMail::RemoveEmail() {
  if (!LocateFocusedRow()) return;
  const TdmMail::TKXMailListFields& f = dmMail->fMail;
  // Clears one mark per call, the friend mark first. A row with neither mark is left as it is.
  if (f.Friend->AsBoolean()) {
    SetFocusedRowField(&TdmMail::TKXMailListFields::Friend, false);
  } else if (f.Blacklist->AsBoolean()) {
    SetFocusedRowField(&TdmMail::TKXMailListFields::Blacklist, false);
  }
}

// ---------------------------------------------------------------------------------------------
// The mail grid

namespace {

// Stored in the 0x00BBGGRR order that ColorOf unpacks, so kRed has its bits in the low byte.
constexpr std::int32_t kGreen = 0x008000, kRed = 0x0000FF, kFuchsia = 0xFF00FF;
constexpr std::int32_t kFilteredBlacklisted = 0x400080;  // RGB(128, 0, 64)

// One designed column, which CreateGrid copies into a TKXGridColumn. Shown is the starting
// visibility and InChooser offers the column in the field chooser; MailID and the others with both
// off stay out of the user's sight.
struct MailColumn {
  const char* Field;
  const char* Caption;
  int Width;
  bool Shown;
  bool Editable;
  bool InChooser;
  TKXGridEditor Editor;
  int MaxLength;
  // Right-aligns the column. It is independent of the editor: MailState has a number editor but
  // keeps the default alignment.
  bool Number;
};

// The designed columns, left to right.
const MailColumn kMailColumns[] = {
    {"AccountFolder", "Account", 31, true, false, true, TKXGridEditor::Text, 100, false},
    {"Status", "Status", 36, true, false, true, TKXGridEditor::Text, 20, false},
    {"Reason", "Reason", 42, true, false, true, TKXGridEditor::Text, 0, false},
    {"Verified", "Verified?", 31, true, false, true, TKXGridEditor::CheckBox, 0, false},
    {"Delete", "Delete?", 28, true, true, true, TKXGridEditor::CheckBox, 0, false},
    {"Bounce", "Bounce?", 28, true, true, true, TKXGridEditor::CheckBox, 0, false},
    {"Priority", "Priority", 28, true, false, true, TKXGridEditor::Text, 0, false},
    {"From", "From", 48, true, false, true, TKXGridEditor::Text, 256, false},
    {"Sender", "Sender", 100, false, false, true, TKXGridEditor::Text, 256, false},
    {"To", "To", 118, false, false, true, TKXGridEditor::Text, 0, false},
    {"Subject", "Subject", 69, true, false, true, TKXGridEditor::Text, 256, false},
    {"Received", "Received", 56, true, false, true, TKXGridEditor::DateTime, 0, false},
    {"HasAttachment", "Attachment?", 41, true, false, true, TKXGridEditor::CheckBox, 0, false},
    {"Size", "Size (KB)", 34, true, false, true, TKXGridEditor::Number, 0, true},
    {"AlreadyBounced", "AlreadyBounced", 153, false, false, false, TKXGridEditor::CheckBox, 0, false},
    {"Spam", "Spam?", 153, false, false, false, TKXGridEditor::CheckBox, 0, false},
    {"MailID", "MailID", 101, false, false, false, TKXGridEditor::Number, 0, true},
    {"MsgNum", "MsgNum", 101, false, false, false, TKXGridEditor::Number, 0, true},
    {"Friend", "Friend?", 29, true, true, true, TKXGridEditor::CheckBox, 0, false},
    {"Blacklist", "Blacklist?", 28, true, true, true, TKXGridEditor::CheckBox, 0, false},
    {"MailState", "MailState", 64, false, false, false, TKXGridEditor::Number, 0, false},
    {"ForegroundColor", "ForegroundColor", 64, false, false, false, TKXGridEditor::Number, 0, false},
    {"BackgroundColor", "BackgroundColor", 64, false, false, false, TKXGridEditor::Number, 0, false},
    {"FontStyle", "FontStyle", 64, false, false, false, TKXGridEditor::Number, 0, false},
};

constexpr const char* kGridDefaultKey = "\\Software\\Tolvane\\Tolvane Kalmora\\Postkeeper\\Mail\\Grid\\Default";

// A negative colour means "not set" and keeps what the style already holds, such as the tint of
// odd rows. Bold and italic are overwritten in either case.
void ApplyLook(const TfrmPKBaseMail::CellLook& look, TKXGridCellStyle& style) {
  if (look.TextColor >= 0) style.foreground = ColorOf(look.TextColor);
  if (look.Background >= 0) style.background = ColorOf(look.Background);
  style.bold = look.Bold;
  style.italic = look.Italic;
}

}  // namespace

// The values are text colour, background, bold and italic. Friendly verdicts are green,
// blacklisted ones red, spam fuchsia, and a filter's blacklisting has a colour of its own. A state
// not listed gets the empty look, which leaves the cell as the grid draws it.
TfrmPKBaseMail::CellLook TfrmPKBaseMail::StatusCellLook(int mailState) {
  switch (mailState) {
    case msFriendEmail:
    case msFriendDomain:
    case msHashCashValid:
    case msFriendFilter:
      return {kGreen, -1, true, false};
    case msBlacklistEmail:
    case msBlacklistDomain:
    case msHashCashFuturistic:
    case msHashCashExpired:
    case msHashCashSpent:
    case msHashCashInvalid:
      return {kRed, -1, true, false};
    case msBlacklistFilter:
      return {kFilteredBlacklisted, -1, true, false};
    case msSpam:
      return {kFuchsia, -1, true, false};
    default:
      return {};
  }
}

// Differs from the Status cell just for the two filter verdicts. A mail accepted by a friend
// filter has a bold green Status, while its Reason uses that filter's colours and font; a colour
// of -1 leaves that part of the cell unchanged.
TfrmPKBaseMail::CellLook TfrmPKBaseMail::ReasonCellLook(int mailState, int fontStyle, std::int32_t foreground,
                                                        std::int32_t background) {
  if (mailState != msFriendFilter && mailState != msBlacklistFilter) return StatusCellLook(mailState);
  // The deciding filter's own look. A font style the filter editor never writes shows the
  // regular font.
  CellLook look;
  look.TextColor = foreground;
  look.Background = background;
  look.Bold = fontStyle == ffBold || fontStyle == (ffBold | ffItalic);
  look.Italic = fontStyle == ffItalic || fontStyle == (ffBold | ffItalic);
  return look;
}

void TfrmPKBaseMail::CreateGrid(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  cxgMail_ = new TKXDataGrid(page);
  cxgMail_->setObjectName("cxgMail");
  layout->addWidget(cxgMail_);
  cxgMail_->SetBands({{"Mail", true}, {"Status", false}});

  std::vector<TKXGridColumn> columns;
  for (const MailColumn& c : kMailColumns) {
    TKXGridColumn column;
    column.field = c.Field;
    column.caption = c.Caption;
    column.width = c.Width;
    column.visible = c.Shown;
    column.editable = c.Editable;
    column.inFieldChooser = c.InChooser;
    column.editor = c.Editor;
    column.maxLength = c.MaxLength;
    if (c.Number) column.alignment = Qt::AlignRight | Qt::AlignVCenter;
    if (std::string_view(c.Field) == "Size") column.numberFormat = ",0.0";
    columns.push_back(std::move(column));
  }
  cxgMail_->SetColumns(std::move(columns));

  // The grid's own defaults (incremental search, cell hints, shared widths, no grid lines,
  // no group box, filter buttons or bands, the odd rows tinted), with several rows selectable.
  TKXGridOptions options;
  options.multiSelect = true;
  cxgMail_->SetOptions(options);

  // Only the Status and Reason cells carry the verdict's look.
  int stateField = -1, fontField = -1, foreField = -1, backField = -1;
  // The field positions are looked up once and captured by value, because the style function runs
  // for each cell drawn. Without a mail store they stay -1 and the function returns early.
  if (dmMail) {
    const TdmMail::TKXMailListFields& f = dmMail->fMail;
    stateField = static_cast<int>(f.MailState->Index());
    fontField = static_cast<int>(f.FontStyle->Index());
    foreField = static_cast<int>(f.ForegroundColor->Index());
    backField = static_cast<int>(f.BackgroundColor->Index());
  }
  cxgMail_->SetCellStyle([=](const TKXRowView& row, const TKXGridColumn& column, TKXGridCellStyle& style) {
    const bool status = column.field == "Status";
    // Other columns and rows without a verdict return false, so the grid keeps its own style for
    // them.
    if ((!status && column.field != "Reason") || stateField < 0 || row.IsNull(stateField)) return false;
    const int state = static_cast<int>(row.AsInteger(stateField));
    // A null colour is passed on as -1, "not set"; read as 0 it would mean black.
    const CellLook look =
        status ? StatusCellLook(state)
               : ReasonCellLook(state, static_cast<int>(row.AsInteger(fontField)),
                                row.IsNull(foreField) ? -1 : static_cast<std::int32_t>(row.AsInteger(foreField)),
                                row.IsNull(backField) ? -1 : static_cast<std::int32_t>(row.AsInteger(backField)));
    ApplyLook(look, style);
    return look.TextColor >= 0 || look.Background >= 0 || look.Bold || look.Italic;
  });
  if (dmMail) cxgMail_->SetDataSet(&dmMail->cdsMail, "MailID");

  // Rows stream in during a check, one event-loop turn each: the grid is repainted at most
  // every kGridPaintMs meanwhile instead of once per row.
  if (cxgMail_->View() && cxgMail_->View()->model())
    connect(cxgMail_->View()->model(), &QAbstractItemModel::rowsInserted, this, [this] { HoldGridPaint(); });
  // The double-click uses the same command as the menu, so its rule and its error handling apply
  // here too.
  connect(cxgMail_, &TKXDataGrid::cellDoubleClicked, this, [this](int) { Execute("acViewMail"); });
  connect(cxgMail_, &TKXDataGrid::contextMenuRequested, this,
          [this](TKXGridHit hit, QPoint at, int) { ShowGridContextMenu(static_cast<int>(hit), at); });
  connect(cxgMail_, &TKXDataGrid::focusedRowChanged, this, [this] { UpdateActions(); });
}

void TfrmPKBaseMail::HoldGridPaint() {
  // Leaves when a hold is already running, and also when painting was switched off elsewhere,
  // since the end of this hold would switch it back on too early for that code.
  if (gridPaintHeld_ || !cxgMail_ || !cxgMail_->View() || !cxgMail_->updatesEnabled()) return;
  // The grid (its scroll bars included) and the status bar, whose texts count the rows.
  gridPaintHeld_ = true;
  cxgMail_->View()->installEventFilter(this);
  cxgMail_->setUpdatesEnabled(false);
  statusBar()->setUpdatesEnabled(false);
  // However many rows arrive within the 100 ms, the grid is painted once when the timer fires. The
  // event filter goes before painting is enabled, so that the view's layout timer gets through
  // again.
  QTimer::singleShot(kGridPaintMs, this, [this] {
    gridPaintHeld_ = false;
    if (cxgMail_) {
      cxgMail_->View()->removeEventFilter(this);
      cxgMail_->setUpdatesEnabled(true);
    }
    statusBar()->setUpdatesEnabled(true);
  });
}

bool TfrmPKBaseMail::eventFilter(QObject* watched, QEvent* event) {
  // While the grid's painting is held its view lays its rows out once, when the hold ends,
  // instead of after every row (its layout timer fires again until it has run).
  if (gridPaintHeld_ && cxgMail_ && watched == cxgMail_->View() && event->type() == QEvent::Timer) return true;
  return TKXTaskForm::eventFilter(watched, event);
}

void TfrmPKBaseMail::CreateGridHelper() {
  // Without AppPath the folder is empty and the file name is just "Mail.ini", relative to the
  // current directory.
  const std::string gridFolder = AppPath ? AppPath->GridFolder : std::string();
  gridHelper_ = std::make_unique<TKXLibUIcxGrid>(cxgMail_, TKXLibUIcxGrid::skIniFile, true, gridFolder + "Mail.ini",
                                                 kGridDefaultKey, Action("acFieldChooser"));
  // The toggles take their state from the grid, as it stands once the helper is in place.
  // setChecked does not emit triggered, so these calls do not come back through GridCommand.
  Action("acGroupBy")->setChecked(cxgMail_->Options().groupByBox);
  Action("acAutoFilter")->setChecked(cxgMail_->Options().autoFilter);
  Action("acAutoWidth")->setChecked(cxgMail_->Options().autoWidth);
  Action("acShowGrid")->setChecked(cxgMail_->Options().gridLines);
  Action("acShowBand")->setChecked(cxgMail_->Options().bandHeaders);
}

void TfrmPKBaseMail::GridCommand(const QString& name) {
  if (!gridHelper_) return;
  // Qt flips a checkable action before it emits triggered, so the state read here is the one the
  // user wants, not the one before the click.
  const auto checked = [this, &name] { return Action(name)->isChecked(); };
  if (name == "acAutoFilter")
    gridHelper_->SetAutoFilter(checked());
  else if (name == "acAutoWidth")
    gridHelper_->SetAutoWidth(checked());
  else if (name == "acGroupBy")
    gridHelper_->SetGroupByBox(checked());
  else if (name == "acFieldChooser")
    gridHelper_->SetFieldChooser(checked());
  else if (name == "acShowGrid")
    gridHelper_->SetViewOption(TKXLibUIcxGrid::voGridLines, checked());
  else if (name == "acShowBand")
    gridHelper_->SetViewOption(TKXLibUIcxGrid::voBandHeaders, checked());
  else if (name == "acExpandAll")
    gridHelper_->SetExpanded(true);
  else if (name == "acCollapseAll")
    gridHelper_->SetExpanded(false);
  else if (name == "acClearSorting")
    gridHelper_->ClearSorting();
}

void TfrmPKBaseMail::acRestoreExecute() {
  if (!gridHelper_) return;
  // The grid is reset first, because the toggles below are set from its options.
  gridHelper_->RestoreDefault();
  Action("acGroupBy")->setChecked(false);
  Action("acAutoFilter")->setChecked(cxgMail_->Options().autoFilter);
  Action("acAutoWidth")->setChecked(cxgMail_->Options().autoWidth);
  Action("acShowGrid")->setChecked(cxgMail_->Options().gridLines);
  Action("acShowBand")->setChecked(cxgMail_->Options().bandHeaders);
}

void TfrmPKBaseMail::ShowGridContextMenu(int where, const QPoint& globalPos) {
  // Brings the enabled states up to date before the menu is seen, as the selection may have
  // changed since the last idle update.
  UpdateActions();
  QMenu* menu = nullptr;
  switch (static_cast<TKXGridHit>(where)) {
    case TKXGridHit::ColumnHeader:
    case TKXGridHit::BandHeader:
    case TKXGridHit::GroupByBox:
      menu = pmViewHeader_;
      break;
    case TKXGridHit::DataCell:
      // No selected row or one gives the full e-mail menu, two or more the multi-selection menu.
      // The limit agrees with Rule::Multi, which asks for more than one.
      menu = cxgMail_->SelectedCount() < 2 ? pmEmail_ : pmMulti_;
      break;
    default:
      break;
  }
  // A click on other parts of the grid opens no menu and leaves lastContextMenu_ as it was.
  if (!menu) return;
  lastContextMenu_ = menu;
  menu->popup(globalPos);
}

int TfrmPKBaseMail::SelectedCount() const { return cxgMail_ ? cxgMail_->SelectedCount() : 0; }

// Moves the table to the record focused in the grid; the two can differ, since other code walks
// the same table. Row commands call this first and stop on false, which means no store, no focused
// row, or a key that is no longer in the table.
bool TfrmPKBaseMail::LocateFocusedRow() const {
  if (!dmMail || !cxgMail_) return false;
  const TKXValue key = cxgMail_->FocusedKey();
  if (key.IsNull()) return false;
  return dmMail->cdsMail.Locate("MailID", key);
}

void TfrmPKBaseMail::MarkAll(MarkAllKind kind) {
  if (!dmMail || !cxgMail_) return;
  TKXDataSet& m = dmMail->cdsMail;
  const int focused = cxgMail_->FocusedRecordIndex();
  // Stops the grid from following the table while the loop visits the rows; the Restore object
  // below ends it.
  cxgMail_->BeginUpdate();
  const TKXRowId kept = m.CurrentRowId();
  // The rows the view lists (rows its filter hides are left alone), in its order.
  const std::vector<TKXRowId> rows = cxgMail_->DisplayRowIds();
  // Its destructor runs on normal return and on an exception alike. It abandons an unfinished edit
  // first, since the table should not move while editing, then returns to the former record, lets
  // the grid follow again and finally sets the focus.
  struct Restore {
    TKXDataGrid* grid;
    TKXDataSet& m;
    TKXRowId kept;
    int focused;
    ~Restore() {
      if (m.State() != TKXDataSetState::Browse) m.Cancel();
      if (kept != kNoRow) m.GotoRow(kept);
      grid->EndUpdate();
      if (focused >= 0) grid->SetFocusedRecordIndex(focused);
    }
  } restore{cxgMail_, m, kept, focused};
  TKXField& del = *dmMail->fMail.Delete;
  TKXField& bounce = *dmMail->fMail.Bounce;
  // A change rule may post the row (or refuse the mark); each field gets its own edit.
  auto set = [&m](TKXField& field, bool value) {
    // Skips a row that already has the wanted value, which saves an edit and a post. A null field
    // is written even if it reads as that value, so that it ends up with a definite one.
    if (field.AsBoolean() == value && !field.IsNull()) return;
    if (m.State() == TKXDataSetState::Browse) m.Edit();
    field.SetAsBoolean(value);
    if (m.State() != TKXDataSetState::Browse) m.Post();
  };
  for (TKXRowId id : rows) {
    // The ids were collected before the loop, so rows that move as marks are posted do not disturb
    // it; an id that can no longer be reached is skipped.
    if (!m.GotoRow(id)) continue;
    switch (kind) {
      case MarkAllKind::Delete:
        set(del, true);
        break;
      case MarkAllKind::Bounce:
        set(bounce, true);
        break;
      case MarkAllKind::Unmark:
        set(del, false);
        set(bounce, false);
        break;
    }
  }
}

void TfrmPKBaseMail::MultiSet(TKXMailListField field) {
  if (!dmMail || !cxgMail_) return;
  TKXMailGridFocusKeeper keep;
  TKXBusyCursor busy;
  TKXDataSet& m = dmMail->cdsMail;
  // The keys are copied before the first change, because posting a row may alter the selection.
  const std::vector<TKXValue> keys = cxgMail_->SelectedKeys();
  cxgMail_->BeginUpdate();
  // Locals are destroyed in reverse order, so the grid's update ends first, then the busy cursor
  // goes, and keep comes last, when the grid is live again.
  struct End {
    TKXDataGrid* grid;
    ~End() { grid->EndUpdate(); }
  } end{cxgMail_};
  TKXField& target = *(dmMail->fMail.*field);
  // From the last selected row to the first, as the marks of one row may change others.
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!m.Locate("MailID", *it)) continue;
    // This command only sets marks. A row that already has the mark is left alone instead of being
    // toggled or posted again.
    if (target.AsBoolean()) continue;
    m.Edit();
    target.SetAsBoolean(true);
    if (m.State() != TKXDataSetState::Browse) m.Post();
  }
}

// The engine wraps every verdict, bounce and removal in these two, hundreds of times a
// second during a check: they keep the focused row (by its key, its position for when it
// goes) and the scroll position, without asking the view to lay its rows out.
void TfrmPKBaseMail::SaveMailGridFocus() {
  if (!cxgMail_) return;
  savedFocusedKey_ = cxgMail_->FocusedKey();
  // Without a focused row the position is -1, which tells RestoreMailGridFocus that there is
  // nothing to fall back to.
  savedFocusedRecord_ = savedFocusedKey_.IsNull() ? -1 : cxgMail_->FocusedRecordIndex();
  savedTopRow_ = cxgMail_->View() ? cxgMail_->View()->verticalScrollBar()->value() : -1;
}

void TfrmPKBaseMail::RestoreMailGridFocus() {
  if (!cxgMail_) return;
  // Tries the least work first. If the focus has not moved, nothing is done; otherwise the row is
  // looked for by its key, and if it is gone, its old position is used. When the focused record 7
  // is removed, the focus thus lands on the one that has moved up to 7.
  if (!savedFocusedKey_.IsNull() && !(cxgMail_->FocusedKey() == savedFocusedKey_) &&
      !cxgMail_->SetFocusedKey(savedFocusedKey_, false) && savedFocusedRecord_ >= 0)
    cxgMail_->SetFocusedRecordIndex(savedFocusedRecord_);
  QScrollBar* scroll = cxgMail_->View() ? cxgMail_->View()->verticalScrollBar() : nullptr;
  // Done after the focus, since focusing a row may scroll the view. Writing just a differing value
  // avoids a needless scroll.
  if (scroll && savedTopRow_ >= 0 && scroll->value() != savedTopRow_) scroll->setValue(savedTopRow_);
}

void TfrmPKBaseMail::ClearMarkEditor(const std::string& fieldName) {
  // Check boxes post at once, so no editor stays open on them; the cell repaints from the
  // table, which already holds the cleared mark.
  (void)fieldName;
  if (cxgMail_) cxgMail_->update();
}

// ---------------------------------------------------------------------------------------------
// Placement and the toolbar layout

void TfrmPKBaseMail::ApplyPlacement() {
  if (AppPath) SetFormFiles("Mail.ini", "TfrmPKUIMail", TKXPlacementRule::MainWindow);
  if (AppSettings && AppSettings->GeneralStartMinimized) {
    setWindowState(Qt::WindowMinimized);
    // Assumes a start in the tray; the branch without a notification area takes it back, since a
    // hidden window would then be out of reach.
    startHidden_ = true;
    if (TrayAvailable && TrayAvailable()) {
      hiddenToTray_ = true;
      // The saved placement is not read on this path. RestoreFromTray finds no state besides
      // minimised and falls back to this one, so the window opens maximised.
      stateBeforeHiding_ = Qt::WindowMaximized;
      tray_->Show();
    } else {
      // No notification area: started minimised in the task bar.
      startHidden_ = false;
    }
    return;
  }
  // RestorePlacement reports whether the window was maximised. Without AppPath there is no saved
  // placement to read, and the window starts maximised.
  const bool maximised = AppPath ? RestorePlacement() : true;
  setWindowState(maximised ? Qt::WindowMaximized : Qt::WindowNoState);
}
