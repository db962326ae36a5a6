/*
 * Edits one filter directly in the store's tables while showing its conditions as a list of
 * sentences. Prepare takes a save point, loads the named filter or appends a blank one, and
 * remembers its UsageOrder as the key by which other methods find it again. A list row belongs to
 * the condition whose Index equals the row number. Condition fields and words are written as they
 * change; name, verdict, look, options and the connective between conditions wait for StoreFilter
 * on OK. Cancelling restores the save point.
 */
#include "ui/KXPKDlgFilterCondition.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <iterator>

#include "data/KXPKDataAntiSpam.h"
#include "platform/KXException.h"
#include "platform/desktop/KXColorDialog.h"
#include "ui/KXDialogButtons.h"
#include "ui/KXPKDlgFilterValue.h"
#include "ui/KXSentenceList.h"

namespace {

const QString kAnd = "and";
const QString kOr = "or";
// The position in this list and the next is the code stored in a condition's Type and Operator,
// and the position in kSlots is the stored Priority. Reordering or inserting entries would change
// the meaning of saved filters: "From", for example, is stored as 2.
const QStringList kFields = {"Subject", "To", "From", "CC", "Any Header"};
const QStringList kOperators = {"contains", "does not contain", "is empty", "is not empty"};
const QStringList kSlots = {"Before Email List", "After Email List, before Domain List", "After Domain List"};
// Runs in parallel with the boxes arrays in Prepare and StoreFilter, so the order here must match
// bounce, delete, trusted there.
const char* const kOptionNames[] = {"FilterAutoBounce", "FilterAutoDelete", "FilterTrusted"};
constexpr int32_t kBlue = 16744448;   // red 0, green 128, blue 255
constexpr int32_t kOrange = 33023;    // red 255, green 128, blue 0
constexpr int32_t kWhite = 16777215;

// Red sits in the lowest byte and blue in the third: 33023 is 0x0080FF, so red is 0xFF (255),
// green 0x80 (128) and blue 0. Bits above the third byte are ignored.
QColor ToColor(int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF));
}

void PaintPanel(QPushButton* panel, int32_t value) {
  panel->setStyleSheet(QString("background-color: %1;").arg(ToColor(value).name()));
}

bool NeedsWords(int op) { return op == foContains || op == foNotContains; }

}  // namespace

TfrmPKDlgFilterCondition::TfrmPKDlgFilterCondition(TdmAntiSpam& store, QWidget* parent)
    : QDialog(parent), TKXForm(this), store_(store) {
  setObjectName("TfrmPKUIDlgFilterCondition");
  setWindowTitle("Filter Conditions");
  auto* top = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  edName = new QLineEdit(this);
  edName->setObjectName("edName");
  edName->setMaxLength(30);
  edDesc = new QLineEdit(this);
  edDesc->setObjectName("edDesc");
  edDesc->setMaxLength(100);
  form->addRow("Filter Name:", edName);
  form->addRow("Description:", edDesc);
  top->addLayout(form);

  cxpcFilter = new QTabWidget(this);
  cxpcFilter->setObjectName("cxpcFilter");
  // Conditions
  auto* conditions = new QWidget;
  conditions->setObjectName("tsConditions");
  auto* condLayout = new QHBoxLayout(conditions);
  psclbCondition = new TKXSentenceList(conditions);
  psclbCondition->setObjectName("psclbCondition");
  // TemplateFor, ConditionParamChanged and PickParameter use these same part names, so a rename
  // must be made in all of them. Value has no pick list; its text comes from the word dialog.
  psclbCondition->SetPickList("Op1", {kAnd, kOr});
  psclbCondition->SetPickList("Field", kFields);
  psclbCondition->SetPickList("Op2", kOperators);
  psclbCondition->SetClickable("Value");
  psclbCondition->SetIndentLaterRows(true);
  psclbCondition->SetAddRowText("<Click here to add new condition>");
  condLayout->addWidget(psclbCondition, 1);
  auto* condButtons = new QVBoxLayout;
  btnAdd = new QPushButton("&Add", conditions);
  btnAdd->setObjectName("acAdd");
  btnRemove = new QPushButton("&Remove", conditions);
  btnRemove->setObjectName("acRemove");
  for (QPushButton* b : {btnAdd, btnRemove}) {
    b->setAutoDefault(false);
    condButtons->addWidget(b);
  }
  condButtons->addStretch(1);
  condLayout->addLayout(condButtons);
  cxpcFilter->addTab(conditions, "Conditions");
  // Properties
  auto* properties = new QWidget;
  properties->setObjectName("tsProperties");
  auto* propLayout = new QVBoxLayout(properties);
  acLegitimate = new QCheckBox("Legitimate Mail", properties);
  acLegitimate->setObjectName("acLegitimate");
  propLayout->addWidget(acLegitimate);
  propLayout->addWidget(new QLabel("Filter Application:", properties));
  cxcbPriority = new QComboBox(properties);
  cxcbPriority->setObjectName("cxcbPriority");
  cxcbPriority->addItems(kSlots);
  propLayout->addWidget(cxcbPriority);
  acAutoBounce = new QCheckBox("Automatically marked Bounce", properties);
  acAutoBounce->setObjectName("acAutoBounce");
  acAutoDelete = new QCheckBox("Automatically marked Delete", properties);
  acAutoDelete->setObjectName("acAutoDelete");
  acTrusted = new QCheckBox("Trusted?", properties);
  acTrusted->setObjectName("acTrusted");
  for (QCheckBox* c : {acAutoBounce, acAutoDelete, acTrusted}) propLayout->addWidget(c);
  propLayout->addStretch(1);
  cxpcFilter->addTab(properties, "Properties");
  // Display
  auto* display = new QWidget;
  display->setObjectName("tsDisplay");
  auto* dispLayout = new QVBoxLayout(display);
  auto* colours = new QHBoxLayout;
  lmdpnlFore = new QPushButton(display);
  lmdpnlFore->setObjectName("lmdpnlFore");
  lmdpnlBack = new QPushButton(display);
  lmdpnlBack->setObjectName("lmdpnlBack");
  for (QPushButton* p : {lmdpnlFore, lmdpnlBack}) {
    p->setFixedSize(40, 22);
    p->setAutoDefault(false);
  }
  colours->addWidget(lmdpnlFore);
  colours->addWidget(new QLabel("Foreground", display));
  colours->addSpacing(16);
  colours->addWidget(lmdpnlBack);
  colours->addWidget(new QLabel("Background", display));
  colours->addStretch(1);
  dispLayout->addLayout(colours);
  pnlPreview = new QLabel("Font", display);
  pnlPreview->setObjectName("pnlPreview");
  pnlPreview->setAlignment(Qt::AlignCenter);
  pnlPreview->setMinimumHeight(40);
  pnlPreview->setAutoFillBackground(true);
  pnlPreview->setFrameShape(QFrame::Panel);
  dispLayout->addWidget(pnlPreview);
  acBold = new QCheckBox("Bold", display);
  acBold->setObjectName("acBold");
  acItalic = new QCheckBox("Italic", display);
  acItalic->setObjectName("acItalic");
  dispLayout->addWidget(acBold);
  dispLayout->addWidget(acItalic);
  dispLayout->addStretch(1);
  cxpcFilter->addTab(display, "Display");
  top->addWidget(cxpcFilter, 1);

  const TKXDialogButtons buttons = KXMakeOkCancel(this, "acOK", "acCancel");
  btnOK = buttons.ok;
  btnCancel = buttons.cancel;
  btnEsc = new QPushButton(this);
  btnEsc->setObjectName("btnEsc");
  btnEsc->setFixedWidth(0);
  btnEsc->setAutoDefault(false);
  buttons.row->addWidget(btnEsc);
  top->addLayout(buttons.row);
  resize(520, 400);

  // The starting values of a new filter.
  acLegitimate->setChecked(true);
  cxcbPriority->setCurrentIndex(fpBeforeDomainList);
  acAutoBounce->setChecked(true);
  acAutoDelete->setChecked(true);
  acBold->setChecked(true);

  connect(btnAdd, &QPushButton::clicked, this, &TfrmPKDlgFilterCondition::acAddExecute);
  connect(psclbCondition, &TKXSentenceList::AddItem, this, &TfrmPKDlgFilterCondition::acAddExecute);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmPKDlgFilterCondition::acRemoveExecute);
  connect(btnOK, &QPushButton::clicked, this, &TfrmPKDlgFilterCondition::acOKExecute);
  connect(btnCancel, &QPushButton::clicked, this, &TfrmPKDlgFilterCondition::reject);
  connect(btnEsc, &QPushButton::clicked, this, &TfrmPKDlgFilterCondition::reject);
  connect(psclbCondition, &TKXSentenceList::PartChanged, this, &TfrmPKDlgFilterCondition::ConditionParamChanged);
  connect(psclbCondition, &TKXSentenceList::PickParameter, this, &TfrmPKDlgFilterCondition::PickParameter);
  // clicked comes only from the user, unlike toggled, so the stored colours are not swapped when
  // Prepare loads the verdict with setChecked. The bold and italic boxes use toggled, so loading
  // them repaints the preview as well.
  connect(acLegitimate, &QCheckBox::clicked, this, &TfrmPKDlgFilterCondition::acLegitimateExecute);
  connect(lmdpnlFore, &QPushButton::clicked, this, [this] { PickColor(true); });
  connect(lmdpnlBack, &QPushButton::clicked, this, [this] { PickColor(false); });
  connect(acBold, &QCheckBox::toggled, this, &TfrmPKDlgFilterCondition::UpdatePreview);
  connect(acItalic, &QCheckBox::toggled, this, &TfrmPKDlgFilterCondition::UpdatePreview);
  UpdatePreview();
  UpdateActions();
}

void TfrmPKDlgFilterCondition::UpdateActions() {
  btnRemove->setEnabled(psclbCondition->RowCount() > 0);
  // Bounce, delete and trust make sense for junk only; their states are kept either way.
  const bool junk = !acLegitimate->isChecked();
  for (QCheckBox* c : {acAutoBounce, acAutoDelete, acTrusted}) c->setEnabled(junk);
}

void TfrmPKDlgFilterCondition::UpdatePreview() {
  PaintPanel(lmdpnlFore, foreground_);
  PaintPanel(lmdpnlBack, background_);
  QPalette palette = pnlPreview->palette();
  palette.setColor(QPalette::WindowText, ToColor(foreground_));
  palette.setColor(QPalette::Window, ToColor(background_));
  pnlPreview->setPalette(palette);
  QFont font = pnlPreview->font();
  font.setBold(acBold->isChecked());
  font.setItalic(acItalic->isChecked());
  pnlPreview->setFont(font);
}

// Looks up by UsageOrder because a new filter has no name yet and an existing one may get another
// on OK. A hit also makes this filter current, which the work on its conditions and options relies
// on.
bool TfrmPKDlgFilterCondition::LocateFilter() {
  return store_.cdsFilter.Locate("UsageOrder", TKXValue(usageOrder_));
}

// Stops with the cursor on the condition whose Index equals the list row; callers then edit or
// delete the current condition or use its words. This works only while Index runs 0, 1, 2 in step
// with the list, which Prepare and acRemoveExecute ensure by renumbering.
bool TfrmPKDlgFilterCondition::LocateCondition(int index) {
  if (!LocateFilter()) return false;
  TKXDataSet& conditions = store_.cdsFilterType;
  const TKXField& field = *store_.fFilterType.Index;
  for (conditions.First(); !conditions.Eof(); conditions.Next())
    if (!conditions.IsEmpty() && field.AsInteger() == index) return true;
  return false;
}

// The current condition's words joined by the connective, quoted with inner quotes doubled.
QString TfrmPKDlgFilterCondition::ValueText(int relation) const {
  TKXDataSet& words = store_.cdsFilterCondition;
  const TKXField& word = *store_.fFilterCondition.Condition;
  // No words give an empty text without quotes. acOKExecute and PickParameter take a quote in the
  // Value part as the sign that the condition has words.
  if (words.RowCount() == 0) return {};
  QString text;
  for (size_t i = 0; i < words.RowCount(); ++i) {
    const QString w = QString::fromStdString(words.RowAt(i).AsString(word));
    // The three-argument arg fills its markers in one pass, so a word that itself contains %2
    // stays as it is. With relation 1 the words don't and win give don't or win here, and 'don''t
    // or win' after the quoting below.
    text = i == 0 ? w : QString("%1 %2 %3").arg(text, relation ? kOr : kAnd, w);
  }
  return "'" + text.replace("'", "''") + "'";
}

// Row 0 has no connective in front, and an emptiness test has no value: "contains" on row 2 gives
// ":Op1 :Field :Op2 :Value", "is empty" on row 0 gives ":Field :Op2".
QString TfrmPKDlgFilterCondition::TemplateFor(int row, int op) const {
  QString t = NeedsWords(op) ? ":Field :Op2 :Value" : ":Field :Op2";
  return row == 0 ? t : ":Op1 " + t;
}

// Fills the list only; the matching table row is read by Prepare or appended by acAddExecute.
// value() gives an empty string for a code outside the lists, so an unknown stored code does not
// read past their end.
void TfrmPKDlgFilterCondition::AddConditionRow(int type, int op, const QString& value) {
  const int row = psclbCondition->RowCount();
  psclbCondition->AddRow(TemplateFor(row, op));
  psclbCondition->SetPart(row, "Op1", relation_ ? kOr : kAnd);
  psclbCondition->SetPart(row, "Field", kFields.value(type));
  psclbCondition->SetPart(row, "Op2", kOperators.value(op));
  psclbCondition->SetPart(row, "Value", value);
}

void TfrmPKDlgFilterCondition::Prepare(const std::string& name) {
  savePoint_ = store_.cdsFilter.SavePoint();
  TKXDataSet& filter = store_.cdsFilter;
  if (!name.empty()) {
    if (!filter.Locate("Name", TKXValue(name), TKXLocateOptions{true})) return;
    usageOrder_ = store_.fFilter.UsageOrder->AsInteger();
    edName->setText(QString::fromStdString(store_.fFilter.Name->AsString()));
    edDesc->setText(QString::fromStdString(store_.fFilter.Description->AsString()));
    relation_ = store_.fFilter.Relation->AsInteger() != 0 ? 1 : 0;
    acLegitimate->setChecked(store_.fFilter.MailStatus->AsInteger() == fsFriend);
    const int64_t slot = store_.fFilter.Priority->AsInteger();
    cxcbPriority->setCurrentIndex(IsFilterSlot(slot) ? static_cast<int>(slot) : fpBeforeDomainList);
    foreground_ = static_cast<int32_t>(store_.fFilter.Foreground->AsInteger());
    background_ = static_cast<int32_t>(store_.fFilter.Background->AsInteger());
    const int64_t style = store_.fFilter.FontStyle->AsInteger();
    acBold->setChecked(style & ffBold);
    acItalic->setChecked(style & ffItalic);
    TKXDataSet& options = store_.cdsFilterOption;
    const TKXField& optionName = *store_.fFilterOption.Option;
    const TKXField& optionValue = *store_.fFilterOption.Value;
    QCheckBox* boxes[] = {acAutoBounce, acAutoDelete, acTrusted};
    // Option names are matched without regard to case, and unknown ones are ignored. A box whose
    // option has no row keeps the constructor's value: bounce and delete ticked, trusted not.
    for (size_t i = 0; i < options.RowCount(); ++i) {
      const TKXRowView o = options.RowAt(i);
      for (size_t k = 0; k < std::size(kOptionNames); ++k)
        if (QString::fromStdString(o.AsString(optionName)).compare(kOptionNames[k], Qt::CaseInsensitive) == 0)
          boxes[k]->setChecked(o.AsInteger(optionValue) != 0);
    }
    TKXDataSet& conditions = store_.cdsFilterType;
    int index = 0;
    // Numbers the conditions 0, 1, 2 in table order as the list rows are added, which lets
    // LocateCondition go from a row to its condition. The relation read here joins the words
    // inside one condition; relation_ joins the conditions with each other.
    for (conditions.First(); !conditions.Eof() && !conditions.IsEmpty(); conditions.Next(), ++index) {
      conditions.Edit();
      store_.fFilterType.Index->SetAsInteger(index);
      conditions.Post();
      const int relation = store_.fFilterType.Relation->AsInteger() != 0 ? 1 : 0;
      AddConditionRow(static_cast<int>(store_.fFilterType.Type->AsInteger()),
                      static_cast<int>(store_.fFilterType.Operator->AsInteger()), ValueText(relation));
    }
    if (psclbCondition->RowCount() > 0) psclbCondition->SelectRow(0);
  } else {
    // The new filter is posted at once so that conditions can be stored under it before it has a
    // name. Its UsageOrder is read after the post and becomes the key for LocateFilter.
    filter.Append();
    store_.fFilter.Relation->SetAsInteger(frAll);
    filter.Post();
    usageOrder_ = store_.fFilter.UsageOrder->AsInteger();
  }
  UpdatePreview();
  UpdateActions();
  cxpcFilter->setCurrentIndex(0);
}

bool TfrmPKDlgFilterCondition::EditFilter(const std::string& name) {
  Prepare(name);
  return exec() == QDialog::Accepted;
}

void TfrmPKDlgFilterCondition::acAddExecute() {
  // The filter must be current before the Append below, so that the condition is added under it.
  // The count before adding is the new row's number: with two conditions present, both the list
  // row and Index become 2.
  if (!LocateFilter()) return;
  const int row = psclbCondition->RowCount();
  AddConditionRow(ftSubject, foContains, QString());
  TKXDataSet& conditions = store_.cdsFilterType;
  conditions.Append();
  store_.fFilterType.Index->SetAsInteger(row);
  store_.fFilterType.Type->SetAsInteger(ftSubject);
  store_.fFilterType.Operator->SetAsInteger(foContains);
  store_.fFilterType.Relation->SetAsInteger(relation_);
  conditions.Post();
  psclbCondition->SelectRow(row);
  UpdateActions();
}

void TfrmPKDlgFilterCondition::acRemoveExecute() {
  const int count = psclbCondition->RowCount();
  if (count == 0) return;
  int row = psclbCondition->SelectedRow();
  if (row < 0) return;
  // The list row goes first, but the table keeps its old numbers until the loop at the end, so
  // LocateCondition(row) still finds the removed condition. Removing row 1 of three leaves Index 0
  // and 2, which the loop turns into 0 and 1.
  psclbCondition->DeleteRow(row);
  if (row == 0 && psclbCondition->RowCount() > 0) {
    // The new first row loses its connective.
    psclbCondition->SetTemplate(0, TemplateFor(0, static_cast<int>(kOperators.indexOf(psclbCondition->Part(0, "Op2")))));
    psclbCondition->SelectRow(0);
  } else if (psclbCondition->RowCount() > 0) {
    psclbCondition->SelectRow(std::min(row, psclbCondition->RowCount() - 1));
  }
  if (LocateCondition(row)) {
    TKXDataSet& words = store_.cdsFilterCondition;
    words.First();
    while (!words.IsEmpty()) words.Delete();
    TKXDataSet& conditions = store_.cdsFilterType;
    conditions.Delete();
    int index = 0;
    for (conditions.First(); !conditions.Eof() && !conditions.IsEmpty(); conditions.Next(), ++index) {
      conditions.Edit();
      store_.fFilterType.Index->SetAsInteger(index);
      conditions.Post();
    }
  }
  UpdateActions();
}

void TfrmPKDlgFilterCondition::ConditionParamChanged(int row, const QString& part) {
  if (!LocateCondition(row)) return;
  TKXDataSet& conditions = store_.cdsFilterType;
  const QString picked = psclbCondition->Part(row, part);
  if (part == "Op1") {
    if (picked == (relation_ ? kOr : kAnd)) return;
    // The filter has a single connective between its conditions, so a change in one row is copied
    // to the others. The loop starts at 1 because row 0 shows none, and the table gets the value
    // only in StoreFilter.
    relation_ = picked == kAnd ? 0 : 1;
    for (int i = 1; i < psclbCondition->RowCount(); ++i) psclbCondition->SetPart(i, "Op1", relation_ ? kOr : kAnd);
    psclbCondition->viewport()->update();
  } else if (part == "Field") {
    conditions.Edit();
    store_.fFilterType.Type->SetAsInteger(std::max<qsizetype>(0, kFields.indexOf(picked)));
    conditions.Post();
  } else if (part == "Op2") {
    const int op = static_cast<int>(std::max<qsizetype>(0, kOperators.indexOf(picked)));
    conditions.Edit();
    store_.fFilterType.Operator->SetAsInteger(op);
    conditions.Post();
    if (!NeedsWords(op)) {
      // No words for an emptiness test: they go, and the value with them.
      TKXDataSet& words = store_.cdsFilterCondition;
      words.First();
      while (!words.IsEmpty()) words.Delete();
      psclbCondition->SetPart(row, "Value", QString());
    }
    const QString wanted = TemplateFor(row, op);
    // "contains" and "does not contain" share a template, so switching between them rebuilds
    // nothing; going to "is empty" drops the Value part.
    if (psclbCondition->Template(row) != wanted) {
      // Rebuilding the row's widgets must wait until the combo box that reported has returned.
      QMetaObject::invokeMethod(
          this,
          [this, row, wanted] {
            // The row may have been removed by the time the queued call runs, hence the check.
            // wanted is captured as a copy because the local variable is gone by then.
            if (row < psclbCondition->RowCount()) psclbCondition->SetTemplate(row, wanted);
          },
          Qt::QueuedConnection);
    }
  }
}

void TfrmPKDlgFilterCondition::PickParameter(int row, const QString& part) {
  if (part != "Value" || !LocateCondition(row)) return;
  TKXDataSet& conditions = store_.cdsFilterType;
  const int relation = store_.fFilterType.Relation->AsInteger() != 0 ? 1 : 0;
  TfrmPKUIDlgFilterValue dialog(store_, this);
  if (!dialog.EditWords(relation, psclbCondition->Part(row, "Value").contains('\''))) return;
  // The word dialog works on the same store and may have moved the cursors, so the condition is
  // located again before its connective is written and its words are read.
  if (!LocateCondition(row)) return;
  conditions.Edit();
  store_.fFilterType.Relation->SetAsInteger(dialog.Connective());
  conditions.Post();
  psclbCondition->SetPart(row, "Value", ValueText(dialog.Connective()));
}

void TfrmPKDlgFilterCondition::acLegitimateExecute() {
  // The stock colours follow the verdict; colours the user chose stay.
  if (background_ == kWhite) {
    if (acLegitimate->isChecked() && foreground_ == kOrange)
      foreground_ = kBlue;
    else if (!acLegitimate->isChecked() && foreground_ == kBlue)
      foreground_ = kOrange;
  }
  UpdatePreview();
  UpdateActions();
}

void TfrmPKDlgFilterCondition::PickColor(bool foreground) {
  int32_t& colour = foreground ? foreground_ : background_;
  if (const auto picked = TKXColorDialog::Execute(colour, this)) {
    colour = *picked;
    UpdatePreview();
  }
}

void TfrmPKDlgFilterCondition::acOKExecute() {
  if (edName->text().trimmed().isEmpty()) {
    ShowInfoMessage("Please enter a unique Filter Name for current filter.");
    edName->setFocus();
    edName->selectAll();
    return;
  }
  if (edDesc->text().trimmed().isEmpty()) {
    ShowInfoMessage("Please enter a proper Filter Description for current filter.");
    edDesc->setFocus();
    edDesc->selectAll();
    return;
  }
  // The user gets a starter row to complete. Its value is still empty, so OK has to be pressed
  // again once words are entered or an emptiness test is chosen.
  if (psclbCondition->RowCount() == 0) {
    cxpcFilter->setCurrentIndex(0);
    ShowInfoMessage("Please set at least a condition for current filter.");
    acAddExecute();
    psclbCondition->setFocus();
    return;
  }
  for (int row = 0; row < psclbCondition->RowCount(); ++row) {
    const int op = static_cast<int>(kOperators.indexOf(psclbCondition->Part(row, "Op2")));
    if (!NeedsWords(op)) continue;
    // A word test needs words: without them it would judge every message or none.
    const bool hasWords = LocateCondition(row) && store_.cdsFilterCondition.RowCount() > 0;
    if (psclbCondition->Part(row, "Value").contains('\'') && hasWords) continue;
    cxpcFilter->setCurrentIndex(0);
    ShowInfoMessage("Please enter a proper value for all conditions.");
    psclbCondition->SelectRow(row);
    psclbCondition->setFocus();
    if (QWidget* value = psclbCondition->PartWidget(row, "Value")) value->setFocus();
    return;
  }
  if (StoreFilter()) accept();
}

bool TfrmPKDlgFilterCondition::StoreFilter() {
  TKXDataSet& filter = store_.cdsFilter;
  // Under this index a name that another filter already has makes Post raise EDatabaseError, which
  // is reported as a clash below. Each way out must switch back to cdsFilterUsageOrderX, because
  // the filter list moves filters by stepping to the neighbour in that order.
  filter.SetIndexName("cdsFilterNameX");
  try {
    if (!LocateFilter()) {
      filter.SetIndexName("cdsFilterUsageOrderX");
      return false;
    }
    const std::string name = edName->text().trimmed().toStdString();
    filter.Edit();
    store_.fFilter.Name->SetAsString(name);
    store_.fFilter.Description->SetAsString(edDesc->text().trimmed().toStdString());
    store_.fFilter.Relation->SetAsInteger(relation_);
    store_.fFilter.MailStatus->SetAsInteger(acLegitimate->isChecked() ? fsFriend : fsBlacklisted);
    store_.fFilter.Priority->SetAsInteger(cxcbPriority->currentIndex());
    store_.fFilter.Foreground->SetAsInteger(foreground_);
    store_.fFilter.Background->SetAsInteger(background_);
    store_.fFilter.FontStyle->SetAsInteger((acBold->isChecked() ? ffBold : 0) | (acItalic->isChecked() ? ffItalic : 0));
    filter.Post();
    // Set only after Post has accepted the name; the filter list uses it as the row text and later
    // lookup key.
    savedFilterName_ = name;
    TKXDataSet& options = store_.cdsFilterOption;
    TKXField& optionName = *store_.fFilterOption.Option;
    TKXField& optionValue = *store_.fFilterOption.Value;
    const QCheckBox* boxes[] = {acAutoBounce, acAutoDelete, acTrusted};
    // Updates an option's row if there is one and appends it otherwise, so storing again adds no
    // second row. The break keeps the cursor on the match for the Edit that follows. Boxes
    // disabled for legitimate mail are stored too.
    for (size_t k = 0; k < std::size(kOptionNames); ++k) {
      bool found = false;
      for (options.First(); !options.Eof() && !options.IsEmpty(); options.Next())
        if (QString::fromStdString(optionName.AsString()).compare(kOptionNames[k], Qt::CaseInsensitive) == 0) {
          found = true;
          break;
        }
      if (found) {
        options.Edit();
      } else {
        options.Append();
        optionName.SetAsString(kOptionNames[k]);
      }
      optionValue.SetAsInteger(boxes[k]->isChecked() ? 1 : 0);
      options.Post();
    }
  } catch (const EDatabaseError&) {
    // An edit still open is dropped first, so the data set is back in browse state before its
    // index is changed.
    if (filter.State() != TKXDataSetState::Browse) filter.Cancel();
    filter.SetIndexName("cdsFilterUsageOrderX");
    ShowWarningMessage("A filter already exists with this name.\r\n\r\nPlease enter a unique friendly name.");
    edName->setFocus();
    edName->selectAll();
    return false;
  } catch (const std::exception&) {
    if (filter.State() != TKXDataSetState::Browse) filter.Cancel();
    if (store_.cdsFilterOption.State() != TKXDataSetState::Browse) store_.cdsFilterOption.Cancel();
    filter.SetIndexName("cdsFilterUsageOrderX");
    return false;
  }
  filter.SetIndexName("cdsFilterUsageOrderX");
  return true;
}

void TfrmPKDlgFilterCondition::reject() {
  // The save point predates the Append in Prepare, so cancelling a new filter removes it again.
  // Changes made earlier in the filter list stay, as they were already in the tables when the
  // point was taken.
  if (savePoint_.Valid()) {
    store_.cdsFilter.Restore(savePoint_);
    store_.FiltersChanged();
  }
  QDialog::reject();
}
