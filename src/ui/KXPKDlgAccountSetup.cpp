/*
 * Lists the mail accounts for adding, changing, removing and importing, and saves the account and
 * summary tables when left through its Close action. Before work on an existing account, the table
 * is moved to the grid's focused row, because the account dialog edits the table's current row.
 * The import dialog reads its sources once, in its constructor, keeps the full accounts in
 * accounts_ and shows a shortened copy in a table whose SourceKey leads back to them. Marked
 * accounts then go one by one through a single account dialog, which stores them itself.
 */
#include "ui/KXPKDlgAccountSetup.h"

#include <QAction>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "data/KXPKDataMail.h"
#include "platform/desktop/KXBusyCursor.h"
#include "ui/KXDataGrid.h"
#include "ui/KXPKBaseMail.h"
#include "ui/KXPKDlgAccount.h"
#include "ui/KXPKWindowRegistry.h"

namespace {

// A plain text column of the two grids here.
TKXGridColumn TextColumn(const char* field, const char* caption, int width, bool visible = true) {
  TKXGridColumn c;
  c.field = field;
  c.caption = caption;
  c.width = width;
  c.visible = visible;
  return c;
}

QAction* MakeAction(QWidget* owner, const char* name, const char* caption, const char* hint) {
  auto* action = new QAction(caption, owner);
  action->setObjectName(name);
  action->setToolTip(hint);
  action->setStatusTip(hint);
  return action;
}

// Makes the button a front for the action: a click triggers it, and its enabled state is copied on
// each change. The state is not copied here at the start, so actions should be disabled after
// their buttons exist.
QPushButton* MakeButton(QWidget* owner, const char* name, QAction* action) {
  auto* button = new QPushButton(action->text(), owner);
  button->setObjectName(name);
  button->setToolTip(action->toolTip());
  // Push buttons in a dialog are automatic defaults otherwise, and Enter would then press
  // whichever of them has the focus.
  button->setAutoDefault(false);
  QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
  QObject::connect(action, &QAction::changed, button, [button, action] { button->setEnabled(action->isEnabled()); });
  return button;
}

std::string HomeFolder() {
  const QByteArray home = qgetenv("HOME");
  // The environment variable wins when it is set and not empty; Qt's own answer is the fallback.
  return home.isEmpty() ? QDir::homePath().toStdString() : home.toStdString();
}

std::string ConfigFolder() {
  const QByteArray config = qgetenv("XDG_CONFIG_HOME");
  // Without the variable the usual place is used: with HOME set to /home/u this gives
  // /home/u/.config.
  return config.isEmpty() ? HomeFolder() + "/.config" : config.toStdString();
}

void SaveTable(TKXDataSet& table) {
  // A closed table or one without a file is skipped silently. Errors in writing are passed on, so
  // the callers catch and report them.
  if (table.Active() && !table.FileName().empty()) table.SaveToFile(table.FileName(), TKXPacketFormat::Explicit);
}

}  // namespace

std::vector<TKXAccountSource> KXDefaultAccountSources() {
  // The folders are looked up when a source is read, not when this list is made. The order counts:
  // the import dialog marks in advance the accounts of the first source that has any.
  return {{"Thunderbird", [] { return KXReadMozillaAccounts(HomeFolder()); }},
          {"Evolution", [] { return KXReadEvolutionAccounts(ConfigFolder()); }}};
}

// =============================================================================================
// Account setup list

TfrmPKDlgAccountSetup::TfrmPKDlgAccountSetup(QWidget* parent, TdmMail* store)
    : QDialog(parent), TKXForm(this), store_(store ? store : dmMail) {
  setObjectName("TfrmPKUIDlgAccountSetup");
  setWindowTitle("Account Setup");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // The actions come first, since the grid's signals and the buttons below are tied to them.
  acAdd = MakeAction(this, "acAdd", "&Add...", "Add...");
  acRemove = MakeAction(this, "acRemove", "&Remove", "Remove");
  acProperties = MakeAction(this, "acProperties", "&Properties...", "Properties...");
  acImport = MakeAction(this, "acImport", "&Import...", "Import...");
  acClose = MakeAction(this, "acClose", "&Close", "Close");
  connect(acAdd, &QAction::triggered, this, [this] { AddExecute(); });
  connect(acRemove, &QAction::triggered, this, [this] { RemoveExecute(); });
  connect(acProperties, &QAction::triggered, this, [this] { PropertiesExecute(); });
  connect(acImport, &QAction::triggered, this, [this] { ImportExecute(); });
  connect(acClose, &QAction::triggered, this, [this] { CloseExecute(); });

  grdAccounts = new TKXDataGrid(this);
  grdAccounts->setObjectName("grdAccounts");
  const TKXGridColumn account = TextColumn("Account", "Account", 150);
  const TKXGridColumn email = TextColumn("Email", "Email", 180);
  TKXGridColumn manage = TextColumn("ManageMail", "Manage Mail?", 90);
  // This column is changed right in the list, without the details dialog; CloseExecute writes such
  // changes to the file.
  manage.editable = true;
  manage.editor = TKXGridEditor::CheckBox;
  const TKXGridColumn pop3 = TextColumn("POP3", "POP3", 100, false);
  const TKXGridColumn smtp = TextColumn("SMTP", "SMTP", 100, false);
  grdAccounts->SetColumns({account, email, manage, pop3, smtp});
  TKXGridOptions options;
  options.autoWidth = true;
  grdAccounts->SetOptions(options);
  // Without a store the grid stays empty, and UpdateActions turns off what needs a row.
  if (store_) grdAccounts->SetDataSet(&store_->cdsAccount, "Account");
  grdAccounts->setMinimumSize(440, 220);
  connect(grdAccounts, &TKXDataGrid::cellDoubleClicked, this, [this] { acProperties->trigger(); });
  connect(grdAccounts, &TKXDataGrid::focusedRowChanged, this, [this] { UpdateActions(); });
  // Key presses go to the inner view and not to this dialog, so Delete has to be caught there, in
  // eventFilter.
  grdAccounts->View()->installEventFilter(this);

  auto* buttons = new QVBoxLayout;
  buttons->addWidget(MakeButton(this, "btnAdd", acAdd));
  buttons->addWidget(MakeButton(this, "btnRemove", acRemove));
  buttons->addWidget(MakeButton(this, "btnProperties", acProperties));
  buttons->addWidget(MakeButton(this, "btnImport", acImport));
  buttons->addStretch();
  auto* bevel = new QFrame(this);
  bevel->setObjectName("bvlButtons");
  bevel->setFrameShape(QFrame::HLine);
  bevel->setFrameShadow(QFrame::Sunken);
  buttons->addWidget(bevel);
  QPushButton* close = MakeButton(this, "btnClose", acClose);
  // Enter closes the dialog through the action, and so saves as well.
  close->setDefault(true);
  buttons->addWidget(close);
  auto* main = new QHBoxLayout(this);
  main->addWidget(grdAccounts, 1);
  main->addLayout(buttons);
  // Has to follow the buttons, which learn of a disabled action only through its change signal.
  UpdateActions();
}

// Called after each operation that may change the number of accounts. Add and Import stay
// available with an empty list.
void TfrmPKDlgAccountSetup::UpdateActions() {
  const bool any = store_ && store_->cdsAccount.Active() && store_->cdsAccount.RowCount() > 0;
  acRemove->setEnabled(any);
  acProperties->setEnabled(any);
}

void TfrmPKDlgAccountSetup::keyPressEvent(QKeyEvent* event) {
  // Esc runs Close (which saves); the title bar's close does not come here.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    // Returning before the base class matters: QDialog answers Esc with reject(), which would
    // close the list without CloseExecute and its save.
    acClose->trigger();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool TfrmPKDlgAccountSetup::eventFilter(QObject* watched, QEvent* event) {
  if (watched == grdAccounts->View() && event->type() == QEvent::KeyPress &&
      static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
    acRemove->trigger();
    // The key is used up here, so the grid does not act on it as well.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void TfrmPKDlgAccountSetup::AddExecute() {
  TfrmPKUIDlgAccount dialog(this, store_);
  // The result is not needed: on OK the dialog has already stored the account in the table.
  dialog.exec();
  UpdateActions();
}

void TfrmPKDlgAccountSetup::PropertiesExecute() {
  if (!store_ || store_->cdsAccount.RowCount() == 0) return;
  TKXDataSet& t = store_->cdsAccount;
  const TKXRowId row = grdAccounts->FocusedRowId();
  // The row focused in the grid need not be the table's current row, and EditAccount works on the
  // current one. GotoRow fails if the row no longer exists.
  if (row == kNoRow || !t.GotoRow(row)) return;
  TfrmPKUIDlgAccount dialog(this, store_);
  dialog.EditAccount();
  UpdateActions();
}

void TfrmPKDlgAccountSetup::RemoveExecute() {
  if (!store_ || store_->cdsAccount.RowCount() == 0) return;
  TKXDataSet& t = store_->cdsAccount;
  const TKXRowId row = grdAccounts->FocusedRowId();
  if (row == kNoRow || !t.GotoRow(row)) return;
  // Copied while the row still exists; the menus and the summary find the account by this name.
  const std::string name = t.FieldByName("Account").AsString();
  if (AskWarning("Are you sure you want to delete the '" + name + "' Account?") != TKXModalResult::mrYes) return;
  if (frmPKUIMail) frmPKUIMail->RemoveAccountMenus(name);
  store_->DeleteSummaryAccount(name);
  t.Delete();
  try {
    // If the save fails, the account stays removed from the table in memory and the user is told.
    // CloseExecute writes both tables again, which is another chance for the file.
    SaveTable(t);
  } catch (const std::exception& e) {
    ShowErrorMessage("The account list could not be saved:\r\n\r\n" + std::string(e.what()));
  }
  UpdateActions();
}

void TfrmPKDlgAccountSetup::ImportExecute() {
  TfrmPKUIDlgAccountImport dialog(this, store_);
  dialog.move(pos() + QPoint(50, 50));
  dialog.exec();
  UpdateActions();
}

// A failed save is reported but does not keep the dialog open.
void TfrmPKDlgAccountSetup::CloseExecute() {
  if (store_) {
    try {
      SaveTable(store_->cdsAccount);
      SaveTable(store_->cdsSummary);
    } catch (const std::exception& e) {
      ShowErrorMessage("The account list could not be saved:\r\n\r\n" + std::string(e.what()));
    }
  }
  accept();
}

// =============================================================================================
// Import

TfrmPKDlgAccountImport::TfrmPKDlgAccountImport(QWidget* parent, TdmMail* store, std::vector<TKXAccountSource> sources)
    : QDialog(parent), TKXForm(this), store_(store ? store : dmMail) {
  setObjectName("TfrmPKUIDlgAccountImport");
  setWindowTitle("Import Account");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // The text widths 100, 50 and 20 are repeated where the rows are filled below; both places have
  // to change together.
  cdsImport.AddField("Account", TKXFieldType::String, 100).SetDisplayLabel("Account Name");
  cdsImport.AddField("DisplayName", TKXFieldType::String, 50).SetDisplayLabel("Display Name");
  cdsImport.AddField("MailClient", TKXFieldType::String, 20).SetDisplayLabel("Mail Client");
  cdsImport.AddField("Import", TKXFieldType::Boolean).SetDisplayLabel("Import?");
  // The account's index in accounts_. The column is not shown, but it leads from a row back to the
  // full account.
  cdsImport.AddField("SourceKey", TKXFieldType::Integer);
  cdsImport.AddField("IncomingProtocol", TKXFieldType::SmallInt);
  cdsImport.CreateDataSet();

  acImport = MakeAction(this, "acImport", "&Import", "Import");
  acSelectAll = MakeAction(this, "acSelectAll", "&Select All", "Select All");
  acUnselectAll = MakeAction(this, "acUnselectAll", "&Unselect All", "Unselect All");
  acClose = MakeAction(this, "acClose", "&Close", "Close");
  connect(acImport, &QAction::triggered, this, [this] { ImportExecute(); });
  connect(acSelectAll, &QAction::triggered, this, [this] { SetAllMarks(true); });
  connect(acUnselectAll, &QAction::triggered, this, [this] { SetAllMarks(false); });
  connect(acClose, &QAction::triggered, this, &QDialog::reject);

  {
    TKXBusyCursor busy;
    for (const TKXAccountSource& source : sources) {
      // Taken before this source adds anything, so it is true until some source has delivered an
      // account. With two Thunderbird accounts and one from Evolution, the first two start marked;
      // with none from Thunderbird, the Evolution account does.
      const bool mark = accounts_.empty();
      std::vector<TKXImportedAccount> found;
      try {
        // A source without a reader is passed over, and one that throws counts as having no
        // accounts, so the others are still read.
        if (source.Read) found = source.Read();
      } catch (const std::exception&) {
        found.clear();
      }
      for (TKXImportedAccount& account : found) {
        // An account that has a "POP3 Server" text is taken as POP3, even if it also has IMAP
        // texts. The number is later handed to ImportAccount as the protocol, so it has to agree
        // with ipPOP3 and ipIMAP.
        const int protocol = account.Texts.count("POP3 Server") ? 0 : 1;
        cdsImport.Append();
        // The fields' widths are the table's: longer texts are cut to them.
        auto cut = [](std::string text, size_t width) {
          if (text.size() <= width) return text;
          // text[end] is the first byte to be dropped. While it continues a UTF-8 character, the
          // cut moves back to where that character starts. With a width of 20 and a two-byte "é"
          // in bytes 19 and 20, byte 20 is a continuation, so the cut moves to 19 and the whole
          // letter is dropped.
          size_t end = width;
          while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
          return text.substr(0, end);
        };
        // The cut affects just the row shown here; ImportAccount later gets the uncut text from
        // accounts_.
        cdsImport.FieldByName("Account").SetAsString(cut(account.Text("Account Name"), 100));
        cdsImport.FieldByName("DisplayName").SetAsString(cut(account.Text("SMTP Display Name"), 50));
        cdsImport.FieldByName("MailClient").SetAsString(cut(source.MailClient, 20));
        cdsImport.FieldByName("Import").SetAsBoolean(mark);
        // The size before the account is appended is the index it is about to get, so push_back
        // has to stay behind this line.
        cdsImport.FieldByName("SourceKey").SetAsInteger(static_cast<std::int64_t>(accounts_.size()));
        cdsImport.FieldByName("IncomingProtocol").SetAsInteger(protocol);
        cdsImport.Post();
        accounts_.push_back(std::move(account));
      }
    }
    cdsImport.First();
  }

  grdImport = new TKXDataGrid(this);
  grdImport->setObjectName("grdImport");
  const TKXGridColumn name = TextColumn("Account", "Account Name", 150);
  const TKXGridColumn display = TextColumn("DisplayName", "Display Name", 150);
  const TKXGridColumn client = TextColumn("MailClient", "Mail Client", 100);
  TKXGridColumn mark = TextColumn("Import", "Import?", 60);
  mark.editable = true;
  mark.editor = TKXGridEditor::CheckBox;
  grdImport->SetColumns({name, display, client, mark});
  // Rows are identified by SourceKey, since two mail programs may well use the same account name.
  grdImport->SetDataSet(&cdsImport, "SourceKey");
  grdImport->setMinimumSize(480, 200);
  if (cdsImport.RowCount() > 0) grdImport->SetFocusedRecordIndex(0);
  connect(grdImport, &TKXDataGrid::cellDoubleClicked, this, [this] { ToggleMark(); });

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(MakeButton(this, "btnImport", acImport));
  buttons->addWidget(MakeButton(this, "btnSelectAll", acSelectAll));
  buttons->addWidget(MakeButton(this, "btnUnselectAll", acUnselectAll));
  buttons->addStretch();
  buttons->addWidget(MakeButton(this, "btnClose", acClose));
  auto* main = new QVBoxLayout(this);
  main->addWidget(grdImport, 1);
  main->addLayout(buttons);
}

TfrmPKDlgAccountImport::~TfrmPKDlgAccountImport() {
  // Left to Qt, the grid would be deleted with the other child widgets in the base class
  // destructor, after the member cdsImport is gone. Deleting it here ends its use of the table in
  // time.
  delete grdImport;
  grdImport = nullptr;
}

void TfrmPKDlgAccountImport::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    acClose->trigger();
    return;
  }
  QDialog::keyPressEvent(event);
}

void TfrmPKDlgAccountImport::SetAllMarks(bool on) {
  TKXBusyCursor busy;
  // Going through the rows moves the table's current row, so the focused row is remembered and
  // focused again at the end.
  const TKXRowId current = grdImport->FocusedRowId();
  for (size_t i = 0; i < cdsImport.RowCount(); ++i) {
    cdsImport.GotoRow(cdsImport.RowAt(i).Id());
    cdsImport.Edit();
    cdsImport.FieldByName("Import").SetAsBoolean(on);
    cdsImport.Post();
  }
  if (current != kNoRow) grdImport->SetFocusedRowId(current);
}

void TfrmPKDlgAccountImport::ToggleMark() {
  const TKXRowId row = grdImport->FocusedRowId();
  // The table has to stand on the focused row before Edit, which works on the current one.
  if (row == kNoRow || !cdsImport.GotoRow(row)) return;
  cdsImport.Edit();
  cdsImport.FieldByName("Import").SetAsBoolean(!cdsImport.FieldByName("Import").AsBoolean());
  cdsImport.Post();
}

void TfrmPKDlgAccountImport::ImportExecute() {
  const TKXRowId current = grdImport->FocusedRowId();
  int imported = 0;
  bool anyMarked = false;
  {
    // One dialog serves the whole run; ImportAccount resets it for each account. The block
    // destroys it before the closing message appears.
    TfrmPKUIDlgAccount dialog(this, store_);
    std::vector<TKXRowId> rows;
    // The ids are collected first, because the loop opens modal dialogs and changes rows while it
    // runs.
    for (size_t i = 0; i < cdsImport.RowCount(); ++i) rows.push_back(cdsImport.RowAt(i).Id());
    for (TKXRowId id : rows) {
      const TKXRowView row = cdsImport.Row(id);
      if (!row || !row.AsBoolean("Import")) continue;
      // Set before the user decides, so cancelling all dialogs gives the message with 0 accounts
      // and not the hint to check one.
      anyMarked = true;
      const auto key = static_cast<size_t>(row.AsInteger("SourceKey"));
      const int protocol = static_cast<int>(row.AsInteger("IncomingProtocol"));
      if (key >= accounts_.size()) continue;
      // Cancel skips this account and goes on with the next. With three marked accounts and the
      // second cancelled, the message says 2, and the second keeps its mark for another try.
      if (!dialog.ImportAccount(accounts_[key], protocol)) continue;
      if (cdsImport.GotoRow(id)) {
        cdsImport.Edit();
        // Removing the mark keeps a stored account from being offered again by the next Import.
        cdsImport.FieldByName("Import").SetAsBoolean(false);
        cdsImport.Post();
      }
      ++imported;
    }
  }
  if (current != kNoRow) grdImport->SetFocusedRowId(current);
  if (!anyMarked) {
    ShowInfoMessage(cdsImport.RowCount() == 0 ? "There is no Thunderbird or Evolution email account to be imported."
                                              : "Please check one of the accounts to be imported.");
    grdImport->setFocus();
    return;
  }
  ShowInfoMessage(std::to_string(imported) + " email accounts imported.");
}

namespace {

// A namespace-scope object, so the name "accounts" is registered during static initialisation. The
// function runs only when the window is asked for, and frmPKUIMail is read at that moment.
TKXWindowRegistration registration("accounts", [] {
  TfrmPKUIDlgAccountSetup dialog(frmPKUIMail);
  dialog.exec();
});

}  // namespace
