/*
 * Shows the mail log in a grid bound to dmMail->cdsMailLog and lets the user purge it, export it,
 * write to a sender, or list and unlist a row's sender or domain. One table describes the actions;
 * a triggered action passes its name to Execute, which runs the matching handler or hands grid
 * settings to GridCommand. The listing handlers take the sender from the focused row, change
 * dmAntiSpam, then pass the new state to dmMail for the logged rows, saving and restoring the
 * grid's position around the work. An observer on the table renews the enabled state of the
 * actions as rows change. Actions must exist before the menus and the grid helper, which both use
 * them.
 */
#include "ui/KXPKBaseMailLog.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>

#include "Objects/KXPKPostkeeper.h"
#include "data/KXAppPath.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataFile.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKMessage.h"
#include "lib/KXLibMailto.h"
#include "platform/desktop/KXBusyCursor.h"
#include "platform/desktop/KXFileDialog.h"
#include "platform/desktop/KXShellOpen.h"
#include "protocols/MlEMailAddress.h"
#include "protocols/MlUtils.h"
#include "ui/KXDataGrid.h"
#include "ui/KXLibUIcxGrid.h"
#include "ui/KXPKBaseMail.h"
#include "ui/KXPKRecordWindow.h"
#include "ui/KXPKWindowRegistry.h"

// The one open log window, or null. Being a QPointer it also turns null by itself when the window
// is deleted, so it never dangles.
QPointer<TfrmPKBaseMailLog> frmPKUIMailLog;

namespace {

constexpr const char* kGridDefaultKey = "\\Software\\Tolvane\\Tolvane Kalmora\\Postkeeper\\MailLog\\Grid\\Default";

// Fills up to two %s in the pattern; with a single %s the second argument is simply ignored. The
// result is cut at 1023 bytes rather than overrunning the buffer. Variable text belongs in a or b,
// never in the pattern, where a percent sign would be read as a conversion.
std::string Format(const char* pattern, const std::string& a, const std::string& b = {}) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, pattern, a.c_str(), b.c_str());
  return buffer;
}

// Built during static initialisation, so the name "maillog" is tied to this window without other
// code calling in here. The lambda captures nothing and creates no window until it is run.
TKXWindowRegistration registration("maillog", [] { TfrmPKBaseMailLog::ShowInstance(); });

}  // namespace

// Every change of the log re-applies the enabling rules (Purge and the domain actions
// need rows).
class TfrmPKBaseMailLog::LogWatch : public TKXDataSetObserver {
 public:
  // Registration lasts exactly as long as this object. The table is held by reference and is
  // called again in the destructor, so it has to outlive the watch. Copying is disabled because a
  // copy would unregister in its destructor without ever having registered itself.
  LogWatch(TfrmPKBaseMailLog& window, TKXDataSet& table) : window_(window), table_(table) { table_.AddObserver(this); }
  ~LogWatch() override { table_.RemoveObserver(this); }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;
  void RowInserted(TKXDataSet&, size_t) override { window_.UpdateActions(); }
  void RowRemoved(TKXDataSet&, size_t) override { window_.UpdateActions(); }
  void DataReset(TKXDataSet&) override { window_.UpdateActions(); }

 private:
  TfrmPKBaseMailLog& window_;
  TKXDataSet& table_;
};

// ---------------------------------------------------------------------------------------------
// Actions

enum class LogRule { Always, Rows };

// One menu action. Name is the key by which Execute, the menus and Action find it; Hint may be
// null, which leaves Qt's default tips; Rule decides whether UpdateActions touches it at all.
struct TfrmPKBaseMailLog::ActionDef {
  const char* Name;
  const char* Caption;
  const char* Hint;
  LogRule Rule;
  bool Checkable;
};

// Built once, on the first call, and shared from then on. A new entry also needs a branch in
// Execute or GridCommand, or clicking it does nothing, and a place in CreateMenus to be seen. Only
// entries with the Rows rule are greyed out on an empty log; the email entries stay enabled, so
// their handlers check for rows themselves.
const std::vector<TfrmPKBaseMailLog::ActionDef>& TfrmPKBaseMailLog::ActionTable() {
  static const std::vector<ActionDef> table = {
      {"acPurge", "&Purge Mail Log", nullptr, LogRule::Rows, false},
      {"acAutoFilter", "Auto &Filter", nullptr, LogRule::Always, true},
      {"acAutoWidth", "&Auto Width", nullptr, LogRule::Always, true},
      {"acGroupBy", "Group B&y Box", nullptr, LogRule::Always, true},
      {"acFieldChooser", "Field Ch&ooser", nullptr, LogRule::Always, true},
      {"acExpandAll", "&Expand All", nullptr, LogRule::Always, false},
      {"acCollapseAll", "&Collapse All", nullptr, LogRule::Always, false},
      {"acShowGrid", "Show &Grid", nullptr, LogRule::Always, true},
      {"acShowBand", "Show &Band", nullptr, LogRule::Always, true},
      {"acClearSorting", "Clear &Sorting", nullptr, LogRule::Always, false},
      {"acRestore", "&Restore to Default", "Restore to Default", LogRule::Always, false},
      {"acNotify", "Notify &Sender", nullptr, LogRule::Always, false},
      {"acFriend", "Add Email to &Friends List", nullptr, LogRule::Always, false},
      {"acBlacklist", "Add Email to &Blacklist", nullptr, LogRule::Always, false},
      {"acRemoveEmail", "Remove &Email from Email List", nullptr, LogRule::Always, false},
      {"acFriendDomain", "Add Domain to Friends &List", nullptr, LogRule::Rows, false},
      {"acBlacklistDomain", "Add &Domain to Blacklist", nullptr, LogRule::Rows, false},
      {"acNeutralizeDomain", "Add Domain to &Neutralized List", nullptr, LogRule::Rows, false},
      {"acRemoveDomain", "&Remove Domain from Domain List", nullptr, LogRule::Rows, false},
      {"acExportExcel", "Export to &Excel format", nullptr, LogRule::Always, false},
      {"acExportHTML", "Export to &HTML format", nullptr, LogRule::Always, false},
      {"acExportXML", "Export to &XML format", nullptr, LogRule::Always, false},
      {"acExportASCII", "Export to &ASCII format", nullptr, LogRule::Always, false},
      {"acLaunchViewer", "&Launch Viewer", "Launch Viewer|Launch default viewer after export", LogRule::Always, true},
      {"acAbout", "&About", nullptr, LogRule::Always, false},
  };
  return table;
}

// acClose is not in the action table, so it is answered separately and the File menu can name it
// like the others. An unknown name gives null, and most callers here use the result unchecked, so
// names must match the table exactly.
QAction* TfrmPKBaseMailLog::Action(const QString& name) const {
  if (name == "acClose") return acClose;
  auto it = actions_.find(name);
  return it == actions_.end() ? nullptr : it->second;
}

void TfrmPKBaseMailLog::CreateActions() {
  for (const ActionDef& def : ActionTable()) {
    auto* action = new QAction(def.Caption, this);
    action->setObjectName(def.Name);
    action->setCheckable(def.Checkable);
    if (def.Hint) {
      // "Short|Long": the short part is the tool tip, the long one the status tip.
      const QString hint = def.Hint;
      // "Launch Viewer|Launch default viewer after export" gives the tool tip "Launch Viewer" and
      // the status tip "Launch default viewer after export". "Restore to Default" has no bar, so
      // both tips get the whole text.
      action->setToolTip(hint.section('|', 0, 0));
      action->setStatusTip(hint.contains('|') ? hint.section('|', 1) : hint);
    }
    // The lambda keeps its own QString copy of the name, so it does not depend on the loop
    // variable when the action fires later.
    const QString name = def.Name;
    connect(action, &QAction::triggered, this, [this, name] { Execute(name); });
    actions_[name] = action;
    actionOrder_ << name;
  }
  // Exports open their result unless the user unchecks this item. Setting the check from code
  // emits no triggered signal, so Execute does not run.
  Action("acLaunchViewer")->setChecked(true);
}

// Fills the menu bar and the cell menu from action names, so CreateActions has to come first. The
// menus share the same QAction objects; a check or an enabled state changed once shows everywhere.
void TfrmPKBaseMailLog::CreateMenus() {
  const auto add = [this](QMenu* menu, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      // The string_view makes this a comparison of characters; two bare const char pointers would
      // compare addresses.
      if (std::string_view(name) == "|")
        menu->addSeparator();
      else
        menu->addAction(Action(name));
    }
  };
  QMenu* file = menuBar()->addMenu("&File");
  file->setObjectName("mnuFile");
  add(file, {"acPurge", "|", "acClose"});
  mnuView_ = menuBar()->addMenu("&View");
  mnuView_->setObjectName("mnuView");
  add(mnuView_, {"acAutoFilter", "|", "acAutoWidth", "|", "acGroupBy", "acFieldChooser", "|", "acExpandAll",
                 "acCollapseAll", "|", "acShowGrid", "acShowBand", "|", "acClearSorting", "|", "acRestore"});
  mnuEmail_ = menuBar()->addMenu("&Email");
  mnuEmail_->setObjectName("mnuEmail");
  add(mnuEmail_, {"acNotify", "|", "acFriend", "acBlacklist", "|", "acRemoveEmail", "|", "acFriendDomain",
                  "acBlacklistDomain", "acNeutralizeDomain", "|", "acRemoveDomain"});
  mnuExport_ = menuBar()->addMenu("E&xport");
  mnuExport_->setObjectName("mnuExport");
  add(mnuExport_, {"acExportExcel", "acExportHTML", "acExportXML", "acExportASCII", "|", "acLaunchViewer"});
  QMenu* help = menuBar()->addMenu("&Help");
  help->setObjectName("mnuHelp");
  add(help, {"acAbout"});
  // A data cell's menu: the Email items, then the Export items in a submenu.
  pmEmail_ = new QMenu(this);
  pmEmail_->setObjectName("pmEmail");
  // Takes the actions the Email menu holds at this moment, separators included, so that menu must
  // already be filled. The same goes for the Export menu below.
  pmEmail_->addActions(mnuEmail_->actions());
  pmEmail_->addSeparator();
  QMenu* exports = pmEmail_->addMenu("E&xport");
  exports->setObjectName("pmExport");
  exports->addActions(mnuExport_->actions());
}

// A missing mail data module counts as an empty log. Handlers that return on LogEmpty can
// therefore use dmMail afterwards without a test of their own.
bool TfrmPKBaseMailLog::LogEmpty() const { return !dmMail || dmMail->cdsMailLog.RecordCount() == 0; }

// Enables or disables the five Rows actions together; entries with the Always rule are left as
// they are. It runs once at construction and then on each reported change of the table.
void TfrmPKBaseMailLog::UpdateActions() {
  const bool rows = !LogEmpty();
  for (const ActionDef& def : ActionTable())
    if (def.Rule == LogRule::Rows) Action(def.Name)->setEnabled(rows);
}

// Dispatches by action name. Names not matched here fall through to GridCommand, except
// acLaunchViewer, which does nothing when clicked: its check mark is the setting, and Export reads
// it later.
void TfrmPKBaseMailLog::Execute(const QString& name) {
  if (name == "acPurge") Purge();
  else if (name == "acFriend") ListEmail(true);
  else if (name == "acBlacklist") ListEmail(false);
  else if (name == "acRemoveEmail") RemoveEmail();
  else if (name == "acFriendDomain") DomainAction(dsFriend, "Can't add an empty Domain name to Domain Friends List.");
  else if (name == "acBlacklistDomain")
    DomainAction(dsBlacklisted, "Can't add an empty Domain name to Domain Blacklist.");
  else if (name == "acNeutralizeDomain")
    DomainAction(dsNeutral, "Can't add an empty Domain name to Neutralized Domain List.");
  else if (name == "acRemoveDomain") RemoveDomain();
  else if (name == "acNotify") Notify();
  else if (name == "acExportExcel") Export(TKXLibUIcxGrid::ekExcel);
  else if (name == "acExportHTML") Export(TKXLibUIcxGrid::ekHTML);
  else if (name == "acExportXML") Export(TKXLibUIcxGrid::ekXML);
  else if (name == "acExportASCII") Export(TKXLibUIcxGrid::ekText);
  else if (name == "acAbout") {
    if (gPostkeeper) gPostkeeper->ShowAbout();
  } else if (name == "acRestore") {
    // The designed layout only; the Group By Box item keeps its check.
    if (gridHelper_) gridHelper_->RestoreDefault();
  } else if (name != "acLaunchViewer") {
    GridCommand(name);
  }
}

void TfrmPKBaseMailLog::GridCommand(const QString& name) {
  if (!gridHelper_) return;
  // Qt flips a checkable action before it emits triggered, so this is already the new state the
  // user asked for. Expand, collapse and clear sorting are not checkable and ignore the value.
  const bool checked = Action(name)->isChecked();
  if (name == "acAutoFilter") gridHelper_->SetAutoFilter(checked);
  else if (name == "acAutoWidth") gridHelper_->SetAutoWidth(checked);
  else if (name == "acGroupBy") gridHelper_->SetGroupByBox(checked);
  else if (name == "acFieldChooser") gridHelper_->SetFieldChooser(checked);
  else if (name == "acShowGrid") gridHelper_->SetViewOption(TKXLibUIcxGrid::voGridLines, checked);
  else if (name == "acShowBand") gridHelper_->SetViewOption(TKXLibUIcxGrid::voBandHeaders, checked);
  else if (name == "acExpandAll") gridHelper_->SetExpanded(true);
  else if (name == "acCollapseAll") gridHelper_->SetExpanded(false);
  else if (name == "acClearSorting") gridHelper_->ClearSorting();
}

bool TfrmPKBaseMailLog::LaunchViewerAfterExport() const { return Action("acLaunchViewer")->isChecked(); }

// ---------------------------------------------------------------------------------------------
// Creation

TfrmPKBaseMailLog::TfrmPKBaseMailLog(QWidget* parent) : TKXTaskForm(parent) {
  // Set before the window is built, so the pointer already leads here if anything run during
  // construction looks for the log window.
  frmPKUIMailLog = this;
  kx::SetUpRecordFrame(*this, "frmPKBaseMailLog", "Mail Log", 760, 420);

  CreateActions();
  CreateMenus();
  kx::AddStatusPanel(*this);
  CreateGrid();

  // The file name is appended directly, so GridFolder has to end with a separator. Without AppPath
  // the layout file is the relative name MailLog.ini.
  const std::string gridFolder = AppPath ? AppPath->GridFolder : std::string();
  gridHelper_ = std::make_unique<TKXLibUIcxGrid>(cxgMailLog_, TKXLibUIcxGrid::skIniFile, true,
                                                 gridFolder + "MailLog.ini", kGridDefaultKey, Action("acFieldChooser"));
  // The check marks follow the grid's options as they stand once the helper exists, so the menu
  // agrees with what is shown. setChecked does not emit triggered, so this does not send the
  // settings back through GridCommand.
  Action("acGroupBy")->setChecked(cxgMailLog_->Options().groupByBox);
  Action("acAutoFilter")->setChecked(cxgMailLog_->Options().autoFilter);
  Action("acAutoWidth")->setChecked(cxgMailLog_->Options().autoWidth);
  Action("acShowGrid")->setChecked(cxgMailLog_->Options().gridLines);
  Action("acShowBand")->setChecked(cxgMailLog_->Options().bandHeaders);

  if (dmMail) watch_ = std::make_unique<LogWatch>(*this, dmMail->cdsMailLog);
  // The watch reports only later changes, so the state at opening has to be applied once by hand.
  // With no data module there is no watch, and the Rows actions stay disabled.
  UpdateActions();
  SetFormFiles("MailLog.ini", "TfrmPKUIMailLog");
}

// Order matters: the watch goes first so that no table change calls into a window being torn down,
// then the helper, and only then is the grid detached from the table, which lives on outside this
// window.
TfrmPKBaseMailLog::~TfrmPKBaseMailLog() {
  watch_.reset();
  // Stores the grid layout while the grid still exists.
  gridHelper_.reset();
  if (cxgMailLog_) cxgMailLog_->SetDataSet(nullptr, "MailID");
  // Cleared now instead of waiting for the QPointer, which empties only in the QObject base
  // destructor; until then a lookup would find a half-destroyed window. The comparison keeps a
  // pointer to another instance intact.
  if (frmPKUIMailLog == this) frmPKUIMailLog = nullptr;
}

TfrmPKBaseMailLog* TfrmPKBaseMailLog::ShowInstance() { return kx::ShowSingleWindow(frmPKUIMailLog); }

namespace {

// One grid column in display order. Shown sets both the initial visibility and whether the field
// chooser offers the column, so a column with false cannot be brought back by the user there.
struct LogColumn {
  const char* Field;
  const char* Caption;
  int Width;
  bool Shown;
};

const LogColumn kLogColumns[] = {
    {"MailID", "MailID", 64, false},          {"Account", "Account", 45, true},
    {"Reason", "Reason", 27, true},           {"MsgPriority", "Priority", 26, true},
    {"From", "From", 133, true},              {"Subject", "Subject", 115, true},
    {"Received", "Received", 61, true},       {"To", "To", 54, true},
    {"HasAttachment", "Attachment?", 37, true}, {"Size", "Size (KB)", 36, true},
    {"MailState", "MailState", 22, false},    {"LogDate", "LogDate", 23, false},
};

}  // namespace

// Builds the page and the grid, then sets columns, options and cell style before attaching the
// table, so the first rows are drawn with all of them in place. The grid helper works on this grid
// and is therefore created afterwards.
void TfrmPKBaseMailLog::CreateGrid() {
  auto* pages = new QTabWidget(this);
  pages->setObjectName("pcMailLog");
  auto* page = new QWidget(pages);
  page->setObjectName("tsMailLog");
  pages->addTab(page, "Mail Log");
  setCentralWidget(pages);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  cxgMailLog_ = new TKXDataGrid(page);
  cxgMailLog_->setObjectName("cxgMailLog");
  layout->addWidget(cxgMailLog_);
  cxgMailLog_->SetBands({{"Mail Log", true}});

  std::vector<TKXGridColumn> columns;
  for (const LogColumn& c : kLogColumns) {
    TKXGridColumn column;
    column.field = c.Field;
    column.caption = c.Caption;
    column.width = c.Width;
    column.visible = c.Shown;
    // The key and the two internal columns never reach the field chooser.
    column.inFieldChooser = c.Shown;
    const std::string_view field = c.Field;
    if (field == "Received") column.editor = TKXGridEditor::DateTime;
    if (field == "HasAttachment") column.editor = TKXGridEditor::CheckBox;
    if (field == "Size") {
      column.editor = TKXGridEditor::Number;
      column.numberFormat = ",0.0;-,0.0";
      column.alignment = Qt::AlignRight | Qt::AlignVCenter;
    }
    columns.push_back(std::move(column));
  }
  cxgMailLog_->SetColumns(std::move(columns));

  // The grid's own defaults (one row selected, incremental search, cell hints, shared widths,
  // no grid lines, no group box, filter buttons or bands, the odd rows tinted), read only.
  TKXGridOptions options;
  options.readOnly = true;
  cxgMailLog_->SetOptions(options);

  // The Reason cell carries the verdict's look of the main grid; filters keep no colours
  // in the log, so a filtered verdict shows the filter states' own look.
  int stateField = -1;
  // Looked up once and captured by value, which spares the cell callback a search by name. It
  // stays -1 without a data module, and the callback then styles nothing.
  if (dmMail) stateField = static_cast<int>(dmMail->cdsMailLog.FieldByName("MailState").Index());
  cxgMailLog_->SetCellStyle([stateField](const TKXRowView& row, const TKXGridColumn& column, TKXGridCellStyle& style) {
    // Returning false leaves the cell with its ordinary look. The null test comes before the value
    // is read, so a row without a state is not taken for state 0.
    if (column.field != "Reason" || stateField < 0 || row.IsNull(stateField)) return false;
    const int state = static_cast<int>(row.AsInteger(stateField));
    // Only states from msFriendEmail to msSpam are passed to StatusCellLook. The test relies on
    // the order of those constants, so a state added outside the range gets no look here.
    if (state < msFriendEmail || state > msSpam) return false;
    const TfrmPKBaseMail::CellLook look = TfrmPKBaseMail::StatusCellLook(state);
    // A negative colour means the look has none, and the grid's own is kept. Otherwise red sits in
    // the lowest byte: 0x0080FF gives red 255, green 128 and blue 0. Passing the number to QColor
    // directly would swap red and blue.
    if (look.TextColor >= 0)
      style.foreground = QColor(look.TextColor & 0xFF, (look.TextColor >> 8) & 0xFF, (look.TextColor >> 16) & 0xFF);
    style.bold = look.Bold;
    style.italic = look.Italic;
    return true;
  });
  if (dmMail) cxgMailLog_->SetDataSet(&dmMail->cdsMailLog, "MailID");

  connect(cxgMailLog_, &TKXDataGrid::contextMenuRequested, this,
          [this](TKXGridHit hit, QPoint at, int) { ShowGridContextMenu(hit, at); });
}

// Headers and the group box get the View menu, data cells get the email and export menu, and other
// places get none. popup returns at once, so the menu must outlive this call; both menus are kept
// by the window.
void TfrmPKBaseMailLog::ShowGridContextMenu(TKXGridHit hit, const QPoint& globalPos) {
  QMenu* menu = nullptr;
  if (hit == TKXGridHit::ColumnHeader || hit == TKXGridHit::BandHeader || hit == TKXGridHit::GroupByBox)
    menu = mnuView_;
  else if (hit == TKXGridHit::DataCell)
    menu = pmEmail_;
  if (!menu) return;
  lastContextMenu_ = menu;
  menu->popup(globalPos);
}

// ---------------------------------------------------------------------------------------------
// Rows

void TfrmPKBaseMailLog::SaveMailLogGridFocus() {
  savedTopRow_ = cxgMailLog_->TopRowIndex();
  savedFocusedRecord_ = cxgMailLog_->FocusedRecordIndex();
}

void TfrmPKBaseMailLog::RestoreMailLogGridFocus() {
  // Focus is restored before the top row, so that any scrolling caused by moving the focus is
  // overridden by the saved position. A negative index means nothing was saved and is skipped.
  if (savedFocusedRecord_ >= 0) cxgMailLog_->SetFocusedRecordIndex(savedFocusedRecord_);
  if (savedTopRow_ >= 0) cxgMailLog_->SetTopRowIndex(savedTopRow_);
}

// Gives an empty view, which tests as false, when there is no data module or no focused row.
// Callers have to test it before they read a field.
TKXRowView TfrmPKBaseMailLog::FocusedRow() const {
  if (!dmMail) return {};
  const TKXRowId id = cxgMailLog_->FocusedRowId();
  return id == kNoRow ? TKXRowView() : dmMail->cdsMailLog.Row(id);
}

// Splits the From text of the focused row into a trimmed name and address. Both outputs are
// cleared first, so no row or an unparsable sender leaves them empty; callers only need to test
// the address.
void TfrmPKBaseMailLog::FocusedSender(std::string& name, std::string& address) const {
  name.clear();
  address.clear();
  const TKXRowView row = FocusedRow();
  if (!row) return;
  TMlEMailAddressItem item;
  try {
    item.SetText(row.AsString("From"));
  } catch (const std::exception&) {
    return;  // an unparsable sender has no address to list
  }
  name = std::string(ml::Trim(item.Name));
  address = std::string(ml::Trim(item.Address));
}

void TfrmPKBaseMailLog::Purge() {
  if (!dmMail) return;
  // Any answer but Yes, including one that merely dismisses the question, leaves the log alone.
  if (AskQuestion("Do you really want to purge the mail log content?") != TKXModalResult::mrYes) return;
  TKXDataSet& log = dmMail->cdsMailLog;
  // Delete works on the current row, so the cursor is put on a row before the loop. Rows are
  // removed one by one, and the loop ends when the table is empty; an already empty log skips it.
  log.First();
  while (!log.IsEmpty()) log.Delete();
  UpdateActions();
}

// Puts the focused sender on the friends list or the blacklist. The whole From text is copied
// before anything changes, because the log is updated by that text while dmAntiSpam gets the
// parsed address and name.
void TfrmPKBaseMailLog::ListEmail(bool isFriend) {
  TKXBusyCursor busy;
  if (LogEmpty() || !dmAntiSpam) return;
  SaveMailLogGridFocus();
  const TKXRowView row = FocusedRow();
  const std::string from = row ? row.AsString("From") : std::string();
  std::string name, address;
  FocusedSender(name, address);
  if (!address.empty()) {
    dmAntiSpam->SetEmail(address, name, isFriend);
    // State 1 marks a friend and 2 a blacklisted sender; RemoveEmail passes 0 to clear the mark.
    dmMail->UpdateMailLogEmailState(from, isFriend ? 1 : 2);
  } else {
    ShowInfoMessage(isFriend ? "Can't add an empty >From address to Friends List."
                             : "Can't add an empty >From address to Blacklist.");
  }
  RestoreMailLogGridFocus();
}

void TfrmPKBaseMailLog::RemoveEmail() {
  TKXBusyCursor busy;
  if (LogEmpty() || !dmAntiSpam) return;
  SaveMailLogGridFocus();
  const TKXRowView row = FocusedRow();
  const std::string from = row ? row.AsString("From") : std::string();
  std::string name, address;
  FocusedSender(name, address);
  // The log is touched only if RemoveEmail reports success. The address test comes first, so an
  // empty address never reaches the list, and in either case the user gets no message.
  if (!address.empty() && dmAntiSpam->RemoveEmail(address)) dmMail->UpdateMailLogEmailState(from, 0);
  RestoreMailLogGridFocus();
}

// Shared by the friend, blacklist and neutralize actions, which differ only in the state and in
// the message for a sender without a domain.
void TfrmPKBaseMailLog::DomainAction(int wantedState, const char* emptyMessage) {
  TKXBusyCursor busy;
  if (LogEmpty() || !dmAntiSpam) return;
  SaveMailLogGridFocus();
  std::string name, address;
  FocusedSender(name, address);
  const std::string domain = TdmAntiSpam::ExtractDomain(address);
  if (domain.empty()) {
    ShowInfoMessage(emptyMessage);
  } else {
    // A separate variable, not wantedState, because it is read again after a refusal: its value
    // then picks the list named in the message. The log is updated only when the call succeeds.
    std::uint8_t state = static_cast<std::uint8_t>(wantedState);
    if (dmAntiSpam->SetDomainState(domain, state)) {
      dmMail->UpdateMailLogDomainState(domain, wantedState);
    } else {
      const char* list = state == dsNeutral ? "Neutralized List" : state == dsFriend ? "Friends List" : "Blacklist";
      ShowInfoMessage(Format("Domain <%s> has already been listed in %s.", domain, list));
    }
  }
  RestoreMailLogGridFocus();
}

void TfrmPKBaseMailLog::RemoveDomain() {
  if (LogEmpty() || !dmAntiSpam) return;
  SaveMailLogGridFocus();
  std::string name, address;
  FocusedSender(name, address);
  const std::string domain = TdmAntiSpam::ExtractDomain(address);
  // An empty domain skips the removal and ends in the same message as a domain that is not listed.
  // The log's rows are reset to dsNone only after a successful removal.
  if (!domain.empty() && dmAntiSpam->RemoveDomain(domain))
    dmMail->UpdateMailLogDomainState(domain, dsNone);
  else
    ShowInfoMessage(Format("Domain <%s> is not listed in either list.", domain));
  RestoreMailLogGridFocus();
}

std::string TfrmPKBaseMailLog::NotifyBody() {
  return "Dear sender, \n\nYour email was accidentally deleted because your email was sent from a server which is "
         "listed on one or more commercial spam monitoring servers. I have noticed this problem and added you to "
         "my friend list. Please re-send your email. Thank you. \n\nAll the best, \n";
}

std::string TfrmPKBaseMailLog::NotifyLink(const std::string& from, const std::string& subject) {
  // Every value is encoded whole, so a logged subject or sender can neither end its field
  // nor add another one.
  return kx::BuildMailtoLink(from, subject, NotifyBody());
}

// The action stays enabled on an empty log, so the row test is what stops it there. The link goes
// to the desktop's handler; no mail is sent from here.
void TfrmPKBaseMailLog::Notify() {
  const TKXRowView row = FocusedRow();
  if (!row) return;
  TKXShellOpen::Open(NotifyLink(row.AsString("From"), row.AsString("Subject")));
}

// Writes the grid in the format given by kind, which also selects the dialog's filter and file
// extension. An empty name means the dialog was cancelled, and nothing is written.
void TfrmPKBaseMailLog::Export(int kind) {
  const char* suffix = TKXLibUIcxGrid::ExportExtension(kind);
  const std::string file =
      TKXFileDialog::GetSaveFileName("Export", "", TKXLibUIcxGrid::ExportFilter(kind), suffix, this);
  if (file.empty()) return;
  std::string written;
  try {
    // Scoped to the try block, so the busy cursor is gone before the error message appears or the
    // viewer starts.
    TKXBusyCursor busy;
    written = gridHelper_->ExportGrid(kind, file, true);
  } catch (const std::exception& e) {
    ShowErrorMessage(e.what());
    return;
  }
  // Opens the path ExportGrid returned, not the one typed in the dialog. A failed export has
  // already returned above, so the viewer is never started for it.
  if (LaunchViewerAfterExport()) TKXShellOpen::Open(written);
}
