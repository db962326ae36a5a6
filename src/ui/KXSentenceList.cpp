/*
 * Shows each sentence as a list item carrying a row of small widgets. Entry i of rows_ belongs to
 * item i, and the add row, when there is one, is the item after the last sentence. BuildRowWidget
 * turns template words into widgets, while the part values stay in rows_ and so survive a rebuild.
 * A user's action runs from a part widget through RowOfWidget to the row's present number, then
 * into rows_ where a value changed, and out as a signal. Pick lists and clickable names take
 * effect when a row is built, so they are set before rows are added.
 */
#include "ui/KXSentenceList.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>

namespace {
// Runs of spaces count as one, so a template never yields an empty word.
QStringList Words(const QString& sentenceTemplate) { return sentenceTemplate.split(' ', Qt::SkipEmptyParts); }
}  // namespace

TKXSentenceList::TKXSentenceList(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    if (item && item == addItem_) emit AddItem();
  });
}

void TKXSentenceList::SetPickList(const QString& part, const QStringList& choices) { pickLists_[part] = choices; }
void TKXSentenceList::SetClickable(const QString& part) { clickable_ << part; }

void TKXSentenceList::SetAddRowText(const QString& text) {
  addRowText_ = text;
  UpdateAddRow();
}

// Rows already built keep their margin until they are rebuilt.
void TKXSentenceList::SetIndentLaterRows(bool indent) { indentLater_ = indent; }

void TKXSentenceList::UpdateAddRow() {
  if (addRowText_.isEmpty()) {
    // Deleting the item also takes it out of the list.
    delete addItem_;
    addItem_ = nullptr;
    return;
  }
  if (!addItem_) {
    addItem_ = new QListWidgetItem(addRowText_);
    // Enabled so that its click is reported, but not selectable like a sentence.
    addItem_->setFlags(Qt::ItemIsEnabled);
    addItem(addItem_);
  }
  addItem_->setText(addRowText_);
}

QListWidgetItem* TKXSentenceList::AddRowItem() const { return addItem_; }

int TKXSentenceList::AddRow(const QString& sentenceTemplate, const QString& tail) {
  Row r;
  r.tmpl = sentenceTemplate;
  r.tail = tail;
  rows_.push_back(r);
  // The new entry is already counted, so this is its index and also the place of the add row,
  // which moves down. With two rows and an add row the new one becomes 2 and the add row 3.
  const int row = RowCount() - 1;
  auto* item = new QListWidgetItem;
  insertItem(row, item);
  BuildRowWidget(row);
  return row;
}

void TKXSentenceList::DeleteRow(int row) {
  if (row < 0 || row >= RowCount()) return;
  // takeItem hands over ownership, so the item is deleted here.
  delete takeItem(row);
  // The rows behind move up by one, which is why part widgets look up their row at each event
  // instead of remembering a number.
  rows_.erase(rows_.begin() + row);
  // The first row may have lost its indent.
  for (int i = row; i < RowCount() && i <= row; ++i) BuildRowWidget(i);
}

void TKXSentenceList::SetTemplate(int row, const QString& sentenceTemplate) {
  if (row < 0 || row >= RowCount()) return;
  rows_[row].tmpl = sentenceTemplate;
  BuildRowWidget(row);
}

QString TKXSentenceList::Template(int row) const { return row >= 0 && row < RowCount() ? rows_[row].tmpl : QString(); }
QString TKXSentenceList::Tail(int row) const { return row >= 0 && row < RowCount() ? rows_[row].tail : QString(); }

bool TKXSentenceList::HasPart(int row, const QString& part) const {
  // Compares whole words: ":Value" is not found in a template that has ":Value,".
  return row >= 0 && row < RowCount() && Words(rows_[row].tmpl).contains(":" + part);
}

void TKXSentenceList::SetPart(int row, const QString& part, const QString& text) {
  if (row < 0 || row >= RowCount()) return;
  // Stored even if the template lacks the part, so a later SetTemplate can show it.
  rows_[row].values[part] = text;
  if (QWidget* w = PartWidget(row, part)) {
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
      // Keeps the combo box from reporting this as a user's change.
      const QSignalBlocker block(combo);
      // A text outside the pick list gives index -1 and an empty box, while Part still answers the
      // stored text.
      combo->setCurrentIndex(combo->findText(text));
    } else if (auto* button = qobject_cast<QPushButton*>(w)) {
      // With no value the button shows the part's name, so there is something to click.
      button->setText(text.isEmpty() ? part : text);
    }
  }
}

QString TKXSentenceList::Part(int row, const QString& part) const {
  return row >= 0 && row < RowCount() ? rows_[row].values.value(part) : QString();
}

QString TKXSentenceList::RowText(int row) const {
  if (row < 0 || row >= RowCount()) return {};
  QStringList out;
  // ":Field is :Value" with From and x and the tail "or" gives "From is x or". A lone colon stays
  // a word.
  for (const QString& word : Words(rows_[row].tmpl))
    out << (word.startsWith(':') && word.size() > 1 ? rows_[row].values.value(word.mid(1)) : word);
  if (!rows_[row].tail.isEmpty()) out << rows_[row].tail;
  return out.join(' ');
}

QWidget* TKXSentenceList::PartWidget(int row, const QString& part) const {
  if (row < 0 || row >= RowCount() || !rows_[row].widget) return nullptr;
  return rows_[row].widget->findChild<QWidget*>("part" + part);
}

int TKXSentenceList::SelectedRow() const {
  const int row = currentRow();
  // The add row's index equals RowCount(), so with three rows index 3 answers -1.
  return row >= 0 && row < RowCount() ? row : -1;
}

void TKXSentenceList::SelectRow(int row) {
  if (row >= 0 && row < RowCount())
    setCurrentRow(row);
  else
    setCurrentRow(-1);
}

int TKXSentenceList::RowOfWidget(const QWidget* w) const {
  for (int i = 0; i < RowCount(); ++i)
    if (rows_[i].widget && (rows_[i].widget == w || rows_[i].widget->isAncestorOf(w))) return i;
  return -1;
}

// Part widgets take focus and mouse presses themselves, so the list would not select their row.
// The event is passed on afterwards, and the combo box or button still acts on it.
bool TKXSentenceList::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn || event->type() == QEvent::MouseButtonPress) {
    const int row = RowOfWidget(qobject_cast<QWidget*>(watched));
    if (row >= 0 && currentRow() != row) setCurrentRow(row);
  }
  return QListWidget::eventFilter(watched, event);
}

void TKXSentenceList::BuildRowWidget(int row) {
  Row& r = rows_[row];
  QListWidgetItem* it = item(row);
  // Once the row points to its new widget, RowOfWidget answers -1 for the old one, and a late
  // signal from it is dropped.
  if (r.widget) {
    removeItemWidget(it);
    r.widget = nullptr;
  }
  auto* w = new QWidget;
  auto* layout = new QHBoxLayout(w);
  layout->setContentsMargins(indentLater_ && row > 0 ? 24 : 2, 1, 2, 1);
  layout->setSpacing(4);
  for (const QString& word : Words(r.tmpl)) {
    const QString name = word.mid(1);
    // Tested before the clickable names: a part in both becomes a combo box.
    if (word.startsWith(':') && pickLists_.contains(name)) {
      auto* combo = new QComboBox(w);
      combo->setObjectName("part" + name);
      combo->addItems(pickLists_.value(name));
      // Set before the signal is connected, so building a row reports no change.
      combo->setCurrentIndex(combo->findText(r.values.value(name)));
      combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
      combo->installEventFilter(this);
      connect(combo, &QComboBox::currentIndexChanged, this, [this, w, combo, name](int) {
        const int at = RowOfWidget(w);
        if (at < 0) return;
        // The value is stored and the row selected before the signal, so a handler reads the new
        // state from Part and SelectedRow.
        rows_[at].values[name] = combo->currentText();
        if (currentRow() != at) setCurrentRow(at);
        emit PartChanged(at, name);
      });
      layout->addWidget(combo);
    } else if (word.startsWith(':') && clickable_.contains(name)) {
      const QString text = r.values.value(name);
      auto* button = new QPushButton(text.isEmpty() ? name : text, w);
      button->setObjectName("part" + name);
      button->setFlat(true);
      button->setCursor(Qt::PointingHandCursor);
      QFont f = button->font();
      f.setUnderline(true);
      button->setFont(f);
      button->installEventFilter(this);
      connect(button, &QPushButton::clicked, this, [this, w, name] {
        const int at = RowOfWidget(w);
        if (at < 0) return;
        if (currentRow() != at) setCurrentRow(at);
        emit PickParameter(at, name);
      });
      layout->addWidget(button);
    } else {
      auto* label = new QLabel(word, w);
      // Plain text shows markup characters in a sentence as typed.
      label->setTextFormat(Qt::PlainText);
      layout->addWidget(label);
    }
  }
  if (!r.tail.isEmpty()) {
    auto* label = new QLabel(r.tail, w);
    label->setObjectName("tail");
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
  }
  layout->addStretch(1);
  r.widget = w;
  // Taken once all parts are in the layout; the item gets its height from this hint.
  it->setSizeHint(w->sizeHint());
  setItemWidget(it, w);
}
