/*
 * Maintains the list of DNS blackhole list servers through three nested dialogs. The setup list
 * shows the store's server table; the details dialog edits one server and keeps its result
 * addresses in the store's scratch table cdsResultIP; the smallest dialog edits a single address.
 * On OK the addresses are joined with ";" into one field of the server's row. Saving details and
 * removing a server change the table under RBLLock, release the lock, and then call
 * KXSaveRBLServers, which takes it again to write the file. Move swaps the UsageOrder values of
 * two neighbours.
 */
#include "ui/KXPKDlgRBL.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <set>

#include "data/KXPKDataAntiSpam.h"
#include "platform/KXDataPacket.h"
#include "platform/KXException.h"
#include "platform/KXFileUtil.h"
#include "platform/KXLock.h"
#include "ui/KXDataGrid.h"
#include "ui/KXDialogButtons.h"
#include "ui/KXPKWindowRegistry.h"

namespace {

// Strips spaces and all control characters, such as tabs and line ends, from both ends. The result
// points into the caller's text and is valid only as long as that text.
std::string_view TrimView(std::string_view text) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 there and would
  // count as blank.
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The view is copied into a new string within the same expression, while the temporary it points
// into still exists.
std::string Trimmed(const QLineEdit* edit) { return std::string(TrimView(edit->text().toStdString())); }

// Fills in the first "%s" only. A "%s" inside the value itself is left alone, and a text without
// the mark comes back unchanged.
std::string Replace(std::string text, const std::string& value) {
  const auto at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

QPushButton* Button(QWidget* parent, const char* name, const char* text) {
  auto* button = new QPushButton(QString::fromUtf8(text), parent);
  button->setObjectName(name);
  // Buttons in a QDialog are autoDefault unless told otherwise; without this, Enter in a field
  // could press one of them.
  button->setAutoDefault(false);
  return button;
}

QLabel* Label(QWidget* parent, const char* name, const char* text) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setObjectName(name);
  return label;
}

// Runs the key's action for Delete typed in a grid's view.
bool IsDeleteKey(QEvent* event) {
  return event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete;
}

}  // namespace

// ---- Helpers -----------------------------------------------------------------------------------

std::optional<std::array<int, 4>> KXParseIPv4(std::string_view text) {
  std::array<int, 4> octets{};
  size_t part = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The part check keeps a fifth piece, as in "1.2.3.4.5", from being written past the array.
    // Three digits at most keep value at 999 or less, so it cannot overflow.
    if (part >= 4 || piece.empty() || piece.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return std::nullopt;
    octets[part++] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 4) return std::nullopt;
  return octets;
}

std::vector<std::string> KXSplitResultIPs(std::string_view resultIPs) {
  // Turns the stored ";" list into addresses in normal form, without duplicates and in order of
  // first appearance. Pieces that are not IPv4 addresses are dropped without notice.
  std::vector<std::string> out;
  std::set<std::string> seen;
  size_t start = 0;
  for (;;) {
    const size_t semicolon = resultIPs.find(';', start);
    const bool last = semicolon == std::string_view::npos;
    std::string_view piece = resultIPs.substr(start, last ? std::string_view::npos : semicolon - start);
    // The piece after the last ";" counts only when it looks like a whole address.
    const bool wanted = !last || (piece.size() > 6 && piece.find('.') != std::string_view::npos);
    piece = TrimView(piece);
    if (wanted && !piece.empty()) {
      if (const auto octets = KXParseIPv4(piece)) {
        const std::string address = std::to_string((*octets)[0]) + "." + std::to_string((*octets)[1]) + "." +
                                    std::to_string((*octets)[2]) + "." + std::to_string((*octets)[3]);
        // The set only answers whether an address was seen; the vector keeps the order.
        if (seen.insert(address).second) out.push_back(address);
      }
    }
    if (last) break;
    start = semicolon + 1;
  }
  return out;
}

// Writes the server table to its file. Errors from writing go to the caller, and both callers in
// the dialogs show them. The callers let go of RBLLock first, because it is taken here.
void KXSaveRBLServers(TdmAntiSpam& store) {
  if (kx::ProgramEnding()) return;
  std::string text;
  {
    // The lock covers only turning the table into text. The slower file write below works on that
    // copy and holds nobody up.
    TKXLockGuard guard(store.RBLLock);
    // A table that is not open has nothing to save, and writing it would replace the stored list.
    if (!store.cdsRBL.Active()) return;
    text = kx::DataPacketToString(store.cdsRBL, TKXPacketFormat::Explicit);
  }
  // Mode 0600 lets only the file's owner read and write it.
  kx::WriteFileAtomic(store.DataFolder() + TdmAntiSpam::RBLFile, text, 0600);
}

// ---- IP address editor -------------------------------------------------------------------------

TKXIPAddressEdit::TKXIPAddressEdit(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(2);
  for (int i = 0; i < 4; ++i) {
    auto* part = new QLineEdit(this);
    part->setObjectName(QString("edOctet%1").arg(i + 1));
    part->setValidator(new QIntValidator(0, 255, part));
    part->setMaxLength(3);
    part->setAlignment(Qt::AlignCenter);
    part->setFixedWidth(40);
    part->installEventFilter(this);
    parts_[static_cast<size_t>(i)] = part;
    row->addWidget(part);
    if (i < 3) row->addWidget(new QLabel(".", this));
    // textEdited reports typing but not setText, so filling the parts from code does not move the
    // focus. The last part has no successor and gets no connection.
    if (i < 3)
      connect(part, &QLineEdit::textEdited, this, [this, i](const QString& text) {
        // Three digits fill a part: the next one takes the typing.
        if (text.size() == 3) {
          parts_[static_cast<size_t>(i + 1)]->setFocus();
          parts_[static_cast<size_t>(i + 1)]->selectAll();
        }
      });
  }
  row->addStretch();
  // Setting the focus on the whole editor, as TfrmPKDlgIP does after a duplicate, lands in the
  // first part.
  setFocusProxy(parts_[0]);
}

std::string TKXIPAddressEdit::Text() const {
  std::string text;
  for (size_t i = 0; i < 4; ++i) {
    if (i) text += '.';
    text += std::to_string(parts_[i]->text().toInt());
  }
  return text;
}

bool TKXIPAddressEdit::SetText(std::string_view address) {
  const auto octets = KXParseIPv4(address);
  // A text that is not a full address leaves the four parts as they were.
  if (!octets) return false;
  for (size_t i = 0; i < 4; ++i) parts_[i]->setText(QString::number((*octets)[i]));
  return true;
}

bool TKXIPAddressEdit::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->text() == ".") {
      // A dot jumps from one of the first three parts to the next. In the last part it does
      // nothing, but it is still swallowed below so that it does not reach the line edit.
      for (size_t i = 0; i < 3; ++i)
        if (watched == parts_[i]) {
          parts_[i + 1]->setFocus();
          parts_[i + 1]->selectAll();
        }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// ---- Result IP ---------------------------------------------------------------------------------

TfrmPKDlgIP::TfrmPKDlgIP(TKXDataSet& resultIPs, QWidget* parent)
    : QDialog(parent), TKXForm(this), table_(resultIPs) {
  setObjectName("TfrmPKUIDlgIP");
  setWindowTitle("Result IP");
  auto* layout = new QVBoxLayout(this);
  auto* row = new QHBoxLayout;
  row->addWidget(Label(this, "lblIP", "IP Address:"));
  edIP_ = new TKXIPAddressEdit(this);
  edIP_->setObjectName("edIP");
  // This suggestion stays in place for a new address, since Prepare leaves the editor alone when
  // it gets an empty string.
  edIP_->SetText("127.0.0.2");
  row->addWidget(edIP_);
  layout->addLayout(row);
  const auto [ok, cancel, buttons] = KXMakeOkCancel(this);
  ok->setAutoDefault(false);
  layout->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &TfrmPKDlgIP::OkClicked);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// Decides what OK will do: an empty address means a new row, otherwise the row holding that
// address is changed.
void TfrmPKDlgIP::Prepare(const std::string& address) {
  row_ = kNoRow;
  if (address.empty()) return;
  // The row is remembered by its id, so OK still finds it after the user has typed a different
  // address.
  row_ = table_.Lookup("IP", TKXValue(address));
  edIP_->SetText(address);
}

bool TfrmPKDlgIP::EditResultIP(const std::string& address) {
  Prepare(address);
  return exec() == QDialog::Accepted;
}

void TfrmPKDlgIP::OkClicked() {
  const std::string address = edIP_->Text();
  try {
    // If the row has disappeared in the meantime, the address is appended as a new one.
    if (row_ != kNoRow && table_.GotoRow(row_))
      table_.Edit();
    else
      table_.Append();
    table_.FieldByName("IP").SetAsString(address);
    table_.Post();
  } catch (const EKeyViolation&) {
    // Drops the half-made row or change, so that the table is ready for the next try; the dialog
    // stays open for it.
    table_.Cancel();
    ShowWarningMessage("This Result IP address is already in use.\r\n\r\nPlease enter a unique Result IP address.");
    edIP_->setFocus();
    return;
  }
  accept();
}

// ---- Details -----------------------------------------------------------------------------------

TfrmPKDlgRBLDetails::TfrmPKDlgRBLDetails(TdmAntiSpam& store, QWidget* parent)
    : QDialog(parent), TKXForm(this), store_(store) {
  setObjectName("TfrmPKUIDlgRBLDetails");
  setWindowTitle("DNS Blackhole List Server Details");
  auto* layout = new QVBoxLayout(this);
  QLabel* heading = Label(this, "lblServerInformation", "DNSBL Server Information");
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  layout->addWidget(heading);
  auto* fields = new QGridLayout;
  fields->addWidget(Label(this, "lblServer", "DNSBL Server:"), 0, 0);
  edServer_ = new QLineEdit(this);
  edServer_->setObjectName("edServer");
  edServer_->setMaxLength(50);
  fields->addWidget(edServer_, 0, 1);
  fields->addWidget(Label(this, "lblName", "Display Name:"), 1, 0);
  edName_ = new QLineEdit(this);
  edName_->setObjectName("edName");
  edName_->setMaxLength(30);
  fields->addWidget(edName_, 1, 1);
  fields->addWidget(Label(this, "lblResultIP", "Result IP:"), 2, 0, Qt::AlignTop);
  grid_ = new TKXDataGrid(this);
  grid_->setObjectName("cxgResultIP");
  TKXGridColumn ip;
  ip.field = "IP";
  ip.caption = "Result IP";
  ip.width = 120;
  grid_->SetColumns({ip});
  TKXGridOptions options;
  // Addresses are changed only through the small address dialog, which always delivers four
  // numbers, and not by typing in the grid.
  options.readOnly = true;
  options.incrementalSearch = false;
  options.hideSelectionWhenUnfocused = false;
  grid_->SetOptions(options);
  grid_->setMinimumHeight(90);
  fields->addWidget(grid_, 2, 1);
  auto* ipButtons = new QVBoxLayout;
  btnIPAdd_ = Button(this, "btnIPAdd", "&Add...");
  btnIPRemove_ = Button(this, "btnIPRemove", "&Remove");
  btnIPProperties_ = Button(this, "btnIPProperties", "&Properties...");
  ipButtons->addWidget(btnIPAdd_);
  ipButtons->addWidget(btnIPRemove_);
  ipButtons->addWidget(btnIPProperties_);
  ipButtons->addStretch();
  fields->addLayout(ipButtons, 2, 2);
  layout->addLayout(fields);
  QLabel* verification = Label(this, "lblMailVerification", "Mail Verification");
  verification->setFont(bold);
  layout->addWidget(verification);
  chkInUse_ = new QCheckBox("Use this server?", this);
  chkInUse_->setObjectName("chkInUse");
  chkInUse_->setChecked(true);
  chkTrusted_ = new QCheckBox("Trust this server?", this);
  chkTrusted_->setObjectName("chkTrusted");
  layout->addWidget(chkInUse_);
  layout->addWidget(chkTrusted_);
  const auto [ok, cancel, buttons] = KXMakeOkCancel(this);
  ok->setAutoDefault(false);
  layout->addLayout(buttons);

  connect(ok, &QPushButton::clicked, this, &TfrmPKDlgRBLDetails::OkClicked);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnIPAdd_, &QPushButton::clicked, this, &TfrmPKDlgRBLDetails::AddResultIP);
  connect(btnIPRemove_, &QPushButton::clicked, this, &TfrmPKDlgRBLDetails::RemoveResultIP);
  connect(btnIPProperties_, &QPushButton::clicked, this, &TfrmPKDlgRBLDetails::ResultIPProperties);
  connect(grid_, &TKXDataGrid::cellDoubleClicked, this, [this](int) { ResultIPProperties(); });
  // Keys arrive at the grid's inner view, so the filter for Delete has to sit there.
  grid_->View()->installEventFilter(this);
}

// Fills the dialog for one server. An empty server name means a new entry, and then the other
// arguments are ignored in favour of fixed starting values.
void TfrmPKDlgRBLDetails::Prepare(const std::string& server, const std::string& displayName, bool trusted,
                                  bool inUse, const std::string& resultIPs) {
  TKXDataSet& scratch = store_.cdsResultIP;
  // The grid is taken off the scratch table while that is emptied and refilled, and is attached
  // again once the rows are complete.
  grid_->SetDataSet(nullptr, {});
  // The scratch table belongs to the store and is shared by successive dialogs, so it may still
  // hold another server's addresses.
  scratch.EmptyDataSet();
  row_ = kNoRow;
  std::vector<std::string> addresses;
  if (server.empty()) {
    addresses.push_back("127.0.0.2");
    edServer_->clear();
    edName_->clear();
    chkInUse_->setChecked(true);
    chkTrusted_->setChecked(false);
  } else {
    {
      TKXLockGuard guard(store_.RBLLock);
      // OK later edits this row by its id, which still works when the server name itself was
      // changed in the dialog. The lock is held just for the lookup.
      row_ = store_.cdsRBL.Lookup("RBLServer", TKXValue(server), TKXLocateOptions{true});
    }
    edServer_->setText(QString::fromStdString(server));
    edName_->setText(QString::fromStdString(displayName));
    addresses = KXSplitResultIPs(resultIPs);
    chkInUse_->setChecked(inUse);
    chkTrusted_->setChecked(trusted);
  }
  // KXSplitResultIPs has already removed duplicates, so these posts do not run into the unique
  // address key.
  for (const auto& address : addresses) {
    scratch.Append();
    store_.fResultIP.IP->SetAsString(address);
    scratch.Post();
  }
  scratch.First();
  grid_->SetDataSet(&scratch, "IP");
  if (scratch.RecordCount() > 0) grid_->SetFocusedRecordIndex(0);
  UpdateStates();
}

bool TfrmPKDlgRBLDetails::EditServer(const std::string& server, const std::string& displayName, bool trusted,
                                     bool inUse, const std::string& resultIPs) {
  Prepare(server, displayName, trusted, inUse, resultIPs);
  const bool ok = exec() == QDialog::Accepted;
  // The scratch table outlives this dialog and is refilled for the next one, so the grid lets go
  // of it on both OK and Cancel.
  grid_->SetDataSet(nullptr, {});
  return ok;
}

void TfrmPKDlgRBLDetails::UpdateStates() {
  const bool any = store_.cdsResultIP.RecordCount() > 0;
  btnIPRemove_->setEnabled(any);
  btnIPProperties_->setEnabled(any);
}

void TfrmPKDlgRBLDetails::AddResultIP() {
  TfrmPKDlgIP dialog(store_.cdsResultIP, this);
  // The empty address asks for a new row. The focus then moves to it by its address, which is the
  // grid's key here.
  if (dialog.EditResultIP({})) grid_->SetFocusedKey(TKXValue(dialog.Editor()->Text()));
  UpdateStates();
}

void TfrmPKDlgRBLDetails::RemoveResultIP() {
  const TKXRowId id = grid_->FocusedRowId();
  TKXDataSet& scratch = store_.cdsResultIP;
  // Delete works on the current row, so the cursor is first put on the one focused in the grid.
  if (id == kNoRow || !scratch.GotoRow(id)) return;
  const std::string address = scratch.Row(id).AsString("IP");
  if (AskWarning(Replace("Are you sure you want to delete the '%s' Result IP?", address)) !=
      TKXModalResult::mrYes)
    return;
  scratch.Delete();
  UpdateStates();
}

void TfrmPKDlgRBLDetails::ResultIPProperties() {
  const TKXRowId id = grid_->FocusedRowId();
  if (id == kNoRow) return;
  TfrmPKDlgIP dialog(store_.cdsResultIP, this);
  // The address may have changed, so the row is focused again by the text now in the editor.
  if (dialog.EditResultIP(store_.cdsResultIP.Row(id).AsString("IP")))
    grid_->SetFocusedKey(TKXValue(dialog.Editor()->Text()));
  UpdateStates();
}

bool TfrmPKDlgRBLDetails::eventFilter(QObject* watched, QEvent* event) {
  if (watched == grid_->View() && IsDeleteKey(event)) {
    // The key obeys the same condition as the button, and it is consumed even when there is
    // nothing to remove.
    if (btnIPRemove_->isEnabled()) RemoveResultIP();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// Checks the fields first, then posts the row under the lock, and saves the file last. Each failed
// step returns without closing the dialog, so the user's entries are kept for another try.
void TfrmPKDlgRBLDetails::OkClicked() {
  const std::string server = Trimmed(edServer_);
  const std::string name = Trimmed(edName_);
  if (server.empty()) {
    ShowInfoMessage("Please enter a proper DNS Blackhole List Server.");
    edServer_->selectAll();
    edServer_->setFocus();
    return;
  }
  if (name.empty()) {
    ShowInfoMessage("Please enter a proper name for this DNS Blackhole List Server.");
    edName_->selectAll();
    edName_->setFocus();
    return;
  }
  TKXDataSet& scratch = store_.cdsResultIP;
  if (scratch.RecordCount() == 0) {
    ShowInfoMessage(
        "Please enter at least a Result IP for this DNS Blackhole List Server. Normally, most servers will be using "
        "127.0.0.2 as a Result IP. However, some servers may use a different Result IP, or more than one.");
    // Takes the user straight to entering an address. OK has to be pressed again afterwards, so
    // all the checks run anew.
    AddResultIP();
    return;
  }
  std::string resultIPs;
  for (size_t i = 0; i < scratch.RowCount(); ++i) {
    if (i) resultIPs += ';';
    resultIPs += scratch.RowAt(i).AsString("IP");
  }

  // The result is only noted while the lock is held; the message boxes wait until it is released,
  // so an open message does not block other users of the table.
  enum { Posted, Duplicate, Failed } outcome = Failed;
  {
    TKXLockGuard guard(store_.RBLLock);
    TKXDataSet& table = store_.cdsRBL;
    // Paired with EnableControls at the end of the block. The catches below turn errors into an
    // outcome instead of leaving early, so that call is reached.
    table.DisableControls();
    try {
      // The row this dialog was opened on, whatever the cursor did meanwhile.
      if (row_ != kNoRow) {
        if (!table.GotoRow(row_)) throw EDatabaseError("The server is no longer listed.");
        table.Edit();
      } else {
        table.Append();
      }
      store_.fRBL.RBLServer->SetAsString(server);
      store_.fRBL.ServerName->SetAsString(name);
      store_.fRBL.ResultIP->SetAsString(resultIPs);
      store_.fRBL.InUse->SetAsBoolean(chkInUse_->isChecked());
      store_.fRBL.Trusted->SetAsBoolean(chkTrusted_->isChecked());
      table.Post();
      // From now on this dialog edits the posted row: a failed write below followed by
      // another OK must not append the server a second time.
      row_ = table.CurrentRowId();
      outcome = Posted;
    } catch (const EKeyViolation&) {
      table.Cancel();
      outcome = Duplicate;
    } catch (const std::exception&) {
      table.Cancel();
      outcome = Failed;
    }
    // After a cancelled change the cursor returns to the row this dialog belongs to.
    if (outcome != Posted && row_ != kNoRow) table.GotoRow(row_);
    table.EnableControls();
  }
  if (outcome == Duplicate) {
    ShowWarningMessage(
        "This DNS Blackhole List Server is already listed. Please enter a unique DNS Blackhole List Server.");
    edServer_->selectAll();
    edServer_->setFocus();
    return;
  }
  if (outcome == Failed) return;
  // Set before the file is written, because the row is already in the table under this name.
  savedServer_ = server;
  try {
    // Called outside the block above, since this function takes RBLLock itself.
    KXSaveRBLServers(store_);
  } catch (const std::exception& e) {
    ShowErrorMessage(e.what());
    // The dialog stays open after a failed write. Another OK edits the same row through row_ and
    // tries the file again.
    return;
  }
  accept();
}

// ---- Setup list --------------------------------------------------------------------------------

TfrmPKDlgRBL::TfrmPKDlgRBL(TdmAntiSpam& store, QWidget* parent) : QDialog(parent), TKXForm(this), store_(store) {
  setObjectName("TfrmPKUIDlgRBL");
  setWindowTitle("DNS Blackhole List Server Setup");
  resize(560, 360);
  // Lifts the restriction to servers in use, so that unused ones can be seen and switched on as
  // well. This happens before the grid is attached, and the destructor puts the restriction back.
  store_.RestrictRBLToInUse(false);

  auto* layout = new QHBoxLayout(this);
  grid_ = new TKXDataGrid(this);
  grid_->setObjectName("cxgRBL");
  TKXGridColumn order;
  order.field = "UsageOrder";
  order.visible = false;
  order.inFieldChooser = false;
  TKXGridColumn server;
  server.field = "RBLServer";
  server.caption = "RBL Server";
  server.width = 170;
  TKXGridColumn name;
  name.field = "ServerName";
  name.caption = "Display Name";
  name.width = 150;
  TKXGridColumn inUse;
  inUse.field = "InUse";
  inUse.caption = "Use?";
  inUse.width = 50;
  inUse.editable = true;
  inUse.editor = TKXGridEditor::CheckBox;
  // Starts as a copy of the "Use?" column, so width, editing and check box carry over; only field
  // and caption differ.
  TKXGridColumn trusted = inUse;
  trusted.field = "Trusted";
  trusted.caption = "Trusted?";
  grid_->SetColumns({order, server, name, inUse, trusted});
  TKXGridOptions options;
  options.incrementalSearch = false;
  options.hideSelectionWhenUnfocused = false;
  grid_->SetOptions(options);
  grid_->SetDataSet(&store_.cdsRBL, "RBLServer");
  layout->addWidget(grid_, 1);

  auto* buttons = new QVBoxLayout;
  btnAdd_ = Button(this, "btnAdd", "&Add...");
  btnRemove_ = Button(this, "btnRemove", "&Remove");
  btnProperties_ = Button(this, "btnProperties", "&Properties...");
  btnUp_ = Button(this, "btnUp", "Move &Up");
  btnDown_ = Button(this, "btnDown", "Move &Down");
  btnClose_ = Button(this, "btnClose", "&Close");
  // The other buttons are not autoDefault, so Enter closes the window.
  btnClose_->setDefault(true);
  for (QPushButton* b : {btnAdd_, btnRemove_, btnProperties_, btnUp_, btnDown_}) buttons->addWidget(b);
  buttons->addStretch();
  buttons->addWidget(btnClose_);
  layout->addLayout(buttons);

  connect(btnAdd_, &QPushButton::clicked, this, &TfrmPKDlgRBL::Add);
  connect(btnRemove_, &QPushButton::clicked, this, &TfrmPKDlgRBL::Remove);
  connect(btnProperties_, &QPushButton::clicked, this, &TfrmPKDlgRBL::Properties);
  connect(btnUp_, &QPushButton::clicked, this, [this] { Move(true); });
  connect(btnDown_, &QPushButton::clicked, this, [this] { Move(false); });
  connect(btnClose_, &QPushButton::clicked, this, &QDialog::accept);
  connect(grid_, &TKXDataGrid::cellDoubleClicked, this, [this](int) { Properties(); });
  connect(grid_, &TKXDataGrid::focusedRowChanged, this, &TfrmPKDlgRBL::UpdateStates);
  grid_->View()->installEventFilter(this);
  if (grid_->DisplayRowCount() > 0) grid_->SetFocusedRecordIndex(0);
  UpdateStates();
}

// The clean-up sits here so that it runs however the window was closed. The grid is detached
// before the table's restriction changes under it, and the cache is reset last, when the table is
// back in its usual form.
TfrmPKDlgRBL::~TfrmPKDlgRBL() {
  grid_->SetDataSet(nullptr, {});
  store_.RestrictRBLToInUse(true);
  store_.ResetRBLCache();
}

void TfrmPKDlgRBL::UpdateStates() {
  const int count = grid_->DisplayRowCount();
  const int current = grid_->FocusedRecordIndex();
  btnRemove_->setEnabled(count > 0);
  btnProperties_->setEnabled(count > 0);
  // With three rows, the first (0) can only move down, since 0 < 2, and the last (2) can only move
  // up. Without a focused row, -1 disables both.
  btnUp_->setEnabled(current > 0);
  btnDown_->setEnabled(current >= 0 && current < count - 1);
}

void TfrmPKDlgRBL::Focus(const std::string& server) {
  const TKXRowId id = store_.cdsRBL.Lookup("RBLServer", TKXValue(server), TKXLocateOptions{true});
  // A server that is not found leaves the focus where it was.
  if (id != kNoRow) grid_->SetFocusedRowId(id);
  UpdateStates();
}

void TfrmPKDlgRBL::Add() {
  TfrmPKDlgRBLDetails details(store_, this);
  // The empty name asks for a new entry. The row is then found by the name saved in the dialog, as
  // is also done in Properties, where the name may have been changed.
  if (details.EditServer({}, {}, false, true, {})) Focus(details.SavedServer());
  UpdateStates();
}

void TfrmPKDlgRBL::Properties() {
  const TKXRowId id = grid_->FocusedRowId();
  if (id == kNoRow) return;
  const TKXRowView row = store_.cdsRBL.Row(id);
  TfrmPKDlgRBLDetails details(store_, this);
  if (details.EditServer(row.AsString("RBLServer"), row.AsString("ServerName"), row.AsBoolean("Trusted"),
                         row.AsBoolean("InUse"), row.AsString("ResultIP")))
    Focus(details.SavedServer());
  UpdateStates();
}

void TfrmPKDlgRBL::Remove() {
  const TKXRowId id = grid_->FocusedRowId();
  if (id == kNoRow) return;
  // The name is needed for the question below and has to be read while the row exists.
  const std::string server = store_.cdsRBL.Row(id).AsString("RBLServer");
  if (AskWarning(Replace("Are you sure you want to delete the '%s' server?", server)) != TKXModalResult::mrYes)
    return;
  {
    TKXLockGuard guard(store_.RBLLock);
    // The row is looked up again after the question, as it may have gone while the message was
    // open.
    if (store_.cdsRBL.GotoRow(id)) store_.cdsRBL.Delete();
  }
  try {
    KXSaveRBLServers(store_);
  } catch (const std::exception& e) {
    // The server is already out of the table at this point; a failed write is reported but does
    // not bring it back.
    ShowErrorMessage(e.what());
  }
  UpdateStates();
}

// Moves the focused server one place by exchanging UsageOrder with its neighbour. Moving up a row
// with order 3 below one with order 2 sets the neighbour to -9999, the moved row to 2, and then
// the neighbour to 3.
void TfrmPKDlgRBL::Move(bool up) {
  const int current = grid_->FocusedRecordIndex();
  TKXDataSet& table = store_.cdsRBL;
  const TKXRowId a = grid_->FocusedRowId();
  if (a == kNoRow) return;
  {
    TKXLockGuard guard(store_.RBLLock);
    const size_t position = table.PositionOf(a);
    if (position >= table.RowCount()) return;
    // The first row cannot go up, nor the last one down. This is checked again here, under the
    // lock, besides the button states.
    if (up ? position == 0 : position + 1 >= table.RowCount()) return;
    // The neighbour is found by its position and not by counting UsageOrder up or down, so gaps in
    // the numbers do no harm.
    const TKXRowId b = table.RowAt(up ? position - 1 : position + 1).Id();
    // Both numbers are read before the first post, because the steps below overwrite them.
    const int64_t orderA = table.Row(a).AsInteger("UsageOrder");
    const int64_t orderB = table.Row(b).AsInteger("UsageOrder");
    table.DisableControls();
    try {
      // Through a value no server uses, so the unique order never breaks meanwhile.
      table.GotoRow(b);
      table.Edit();
      store_.fRBL.UsageOrder->SetAsInteger(-9999);
      table.Post();
      // Each step goes to its row by id, as the posts change the order and a position noted
      // earlier might no longer fit.
      table.GotoRow(a);
      table.Edit();
      store_.fRBL.UsageOrder->SetAsInteger(orderB);
      table.Post();
      table.GotoRow(b);
      table.Edit();
      store_.fRBL.UsageOrder->SetAsInteger(orderA);
      table.Post();
      table.GotoRow(a);
    } catch (const std::exception&) {
      table.Cancel();
    }
    table.EnableControls();
  }
  (void)current;
  // Focusing by id keeps the moved server selected, so repeated clicks carry it further.
  grid_->SetFocusedRowId(a);
  UpdateStates();
}

bool TfrmPKDlgRBL::eventFilter(QObject* watched, QEvent* event) {
  if (watched == grid_->View() && IsDeleteKey(event)) {
    // Delete acts like the Remove button, including its confirmation, and is ignored while that
    // button is disabled.
    if (btnRemove_->isEnabled()) Remove();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

namespace {

// Registered at start-up, but the store is looked at only when the window is opened; without a
// store nothing is shown.
TKXWindowRegistration rblRegistration("rbl", [] {
  if (!dmAntiSpam) return;
  TfrmPKDlgRBL dialog(*dmAntiSpam);
  dialog.exec();
});

}  // namespace
