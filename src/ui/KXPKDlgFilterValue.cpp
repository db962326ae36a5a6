/*
 * Edits the words of one filter condition, together with the single connective that joins them.
 * EditWords fills the list from the store's condition rows, runs the dialog, and leaves the
 * connective for the caller to read through Connective(). While the dialog is open, the list
 * control and words_ change together, so a list row and a words_ index mean the same word. The
 * store is written in acOKExecute alone, which replaces the old word rows with words_; Cancel
 * therefore leaves them as they were.
 */
#include "ui/KXPKDlgFilterValue.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "data/KXPKDataAntiSpam.h"
#include "ui/KXDialogButtons.h"
#include "ui/KXSentenceList.h"

namespace {
const QString kAnd = "and";
const QString kOr = "or";
}  // namespace

TfrmPKDlgFilterValue::TfrmPKDlgFilterValue(TdmAntiSpam& store, QWidget* parent)
    : QDialog(parent), TKXForm(this), store_(store) {
  setObjectName("TfrmPKUIDlgFilterValue");
  setWindowTitle("Filter Values");
  auto* top = new QVBoxLayout(this);
  top->addWidget(new QLabel("Type specific words or a phrase, and click Add.", this));
  auto* wordLine = new QHBoxLayout;
  cxteWord = new QLineEdit(this);
  cxteWord->setObjectName("cxteWord");
  cxteWord->setMaxLength(100);
  wordLine->addWidget(cxteWord, 1);
  btnAdd = new QPushButton("&Add", this);
  btnAdd->setObjectName("acAdd");
  btnAdd->setAutoDefault(false);
  wordLine->addWidget(btnAdd);
  top->addLayout(wordLine);
  top->addWidget(new QLabel("Words:", this));
  auto* listLine = new QHBoxLayout;
  psclbWords = new TKXSentenceList(this);
  psclbWords->setObjectName("psclbWords");
  psclbWords->SetPickList("Op", {kAnd, kOr});
  psclbWords->SetIndentLaterRows(true);
  listLine->addWidget(psclbWords, 1);
  btnRemove = new QPushButton("&Remove", this);
  btnRemove->setObjectName("acRemove");
  btnRemove->setAutoDefault(false);
  auto* side = new QVBoxLayout;
  side->addWidget(btnRemove);
  side->addStretch(1);
  listLine->addLayout(side);
  top->addLayout(listLine, 1);
  const TKXDialogButtons buttons = KXMakeOkCancel(this, "acOK", "acCancel");
  btnOK = buttons.ok;
  btnCancel = buttons.cancel;
  btnEsc = new QPushButton(this);
  btnEsc->setObjectName("btnEsc");
  btnEsc->setFixedWidth(0);
  btnEsc->setAutoDefault(false);
  buttons.row->addWidget(btnEsc);
  top->addLayout(buttons.row);
  resize(380, 320);

  connect(btnAdd, &QPushButton::clicked, this, &TfrmPKDlgFilterValue::acAddExecute);
  connect(btnRemove, &QPushButton::clicked, this, &TfrmPKDlgFilterValue::acRemoveExecute);
  connect(btnOK, &QPushButton::clicked, this, &TfrmPKDlgFilterValue::acOKExecute);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(btnEsc, &QPushButton::clicked, this, &QDialog::reject);
  // The filter sees Enter before the line edit does, and so before the dialog can pass the key on
  // to its default button.
  cxteWord->installEventFilter(this);
  connect(cxteWord, &QLineEdit::textChanged, this, &TfrmPKDlgFilterValue::UpdateActions);
  connect(psclbWords, &TKXSentenceList::PartChanged, this, &TfrmPKDlgFilterValue::ConnectiveChanged);
  connect(psclbWords, &QListWidget::currentRowChanged, this, &TfrmPKDlgFilterValue::UpdateActions);
  UpdateActions();
}

// Zero means "and"; other values read as "or".
QString TfrmPKDlgFilterValue::ConnectiveText() const { return connective_ ? kOr : kAnd; }

void TfrmPKDlgFilterValue::UpdateActions() {
  const bool typed = !cxteWord->text().trimmed().isEmpty();
  btnAdd->setEnabled(typed);
  btnRemove->setEnabled(psclbWords->RowCount() > 0);
  // OK is the default button only while nothing is typed; Enter in the box adds otherwise.
  btnOK->setDefault(!typed);
  // Both flags change together, because a QDialog can make an autoDefault button the default again
  // by itself, for instance when it gets the focus.
  btnOK->setAutoDefault(!typed);
}

void TfrmPKDlgFilterValue::AddWordRow(const QString& word) {
  const bool first = psclbWords->RowCount() == 0;
  // The first row shows its word alone; later rows carry the ":Op" template for the connective.
  // With "or" chosen, adding "a" and "b" gives "a", then "or" with "b".
  const int row = psclbWords->AddRow(first ? QString() : ":Op", word);
  if (!first) psclbWords->SetPart(row, "Op", ConnectiveText());
  words_.push_back(word);
}

bool TfrmPKDlgFilterValue::EditWords(int relation, bool hasWords) {
  // A condition without words starts with "or", whatever relation says: relation 0 with hasWords
  // false still gives 1.
  connective_ = 1;
  hadWords_ = hasWords;
  if (hasWords) {
    // This must be settled before the loop, since AddWordRow writes the connective into each row
    // after the first.
    connective_ = relation != 0 ? 1 : 0;
    TKXDataSet& words = store_.cdsFilterCondition;
    const TKXField& word = *store_.fFilterCondition.Condition;
    for (size_t i = 0; i < words.RowCount(); ++i) AddWordRow(QString::fromStdString(words.RowAt(i).AsString(word)));
    if (psclbWords->RowCount() > 0) psclbWords->SelectRow(0);
  }
  UpdateActions();
  return exec() == QDialog::Accepted;
}

// Enter in the word box adds the typed word, or confirms the dialog while the box is empty.
bool TfrmPKDlgFilterValue::eventFilter(QObject* watched, QEvent* event) {
  if (watched == cxteWord && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      if (!cxteWord->text().trimmed().isEmpty())
        acAddExecute();
      else
        acOKExecute();
      // The key ends here. acAddExecute empties the box, which makes OK the default button again,
      // so an Enter passed on could add the word and then confirm the dialog too.
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TfrmPKDlgFilterValue::acAddExecute() {
  const QString word = cxteWord->text().trimmed();
  if (word.isEmpty()) return;
  AddWordRow(word);
  psclbWords->SelectRow(psclbWords->RowCount() - 1);
  cxteWord->clear();
  cxteWord->setFocus();
  UpdateActions();
}

void TfrmPKDlgFilterValue::acRemoveExecute() {
  const int count = psclbWords->RowCount();
  if (count == 0) return;
  int row = psclbWords->SelectedRow();
  // With nothing selected, the last word is the one removed.
  if (row < 0) row = count - 1;
  psclbWords->DeleteRow(row);
  words_.erase(words_.begin() + row);
  // The second word has just become the first, and a first row has no connective in front of it.
  if (row == 0 && psclbWords->RowCount() > 0) psclbWords->SetTemplate(0, QString());  // drops ":Op"
  // The selection stays at the same position, or moves to the new last row: removing row 2 of
  // three leaves two rows, and min(2, 1) selects row 1.
  if (psclbWords->RowCount() > 0) psclbWords->SelectRow(std::min(row, psclbWords->RowCount() - 1));
  UpdateActions();
}

// One connective serves the whole condition, so a change in one row is copied to the others.
void TfrmPKDlgFilterValue::ConnectiveChanged(int row, const QString& part) {
  if (part != "Op") return;
  const QString picked = psclbWords->Part(row, "Op");
  // This also ends the exchange if SetPart below reports its own changes: connective_ is already
  // updated by then, so the texts match.
  if (picked == ConnectiveText()) return;
  connective_ = picked == kAnd ? 0 : 1;
  // Row 0 is skipped because it has no "Op" part.
  for (int i = 1; i < psclbWords->RowCount(); ++i) psclbWords->SetPart(i, "Op", ConnectiveText());
  psclbWords->viewport()->update();
}

void TfrmPKDlgFilterValue::acOKExecute() {
  if (psclbWords->RowCount() == 0) {
    ShowInfoMessage("Please enter at least a keyword for current filter.");
    cxteWord->setFocus();
    cxteWord->selectAll();
    return;
  }
  // The list replaces whatever words the condition had.
  TKXDataSet& words = store_.cdsFilterCondition;
  // The old rows go first and the new ones follow in list order, so words kept from before are
  // written again too.
  words.First();
  while (!words.IsEmpty()) words.Delete();
  TKXField& word = *store_.fFilterCondition.Condition;
  for (const QString& w : words_) {
    words.Append();
    word.SetAsString(w.toStdString());
    words.Post();
  }
  accept();
}
