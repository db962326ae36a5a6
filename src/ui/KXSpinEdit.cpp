/*
 * Accepts any optionally signed run of digits while typing and brings it into the range when the
 * entry ends. ClampedValue is the one rule for this, shared by valueFromText, fixup and the
 * editingFinished handler.
 */
#include "ui/KXSpinEdit.h"

#include <QLineEdit>

#include <limits>

TKXSpinEdit::TKXSpinEdit(QWidget* parent) : QSpinBox(parent) {
  setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
  // The entry ends: the field shows the number that was taken.
  connect(this, &QAbstractSpinBox::editingFinished, this, [this] {
    const int value = ClampedValue(lineEdit()->text());
    setValue(value);
    const QString shown = textFromValue(value);
    if (lineEdit()->text() != shown) lineEdit()->setText(shown);
  });
}

// With a range of 1 to 60, an empty text gives 1, "-5" gives 1, "75" gives 60 and "12" gives 12.
int TKXSpinEdit::ClampedValue(const QString& text) const {
  const QString digits = text.trimmed();
  if (digits.isEmpty()) return minimum();
  bool ok = false;
  // Parsed in 64 bits, so a number too big for int can still be compared with the range.
  const qlonglong number = digits.toLongLong(&ok);
  if (!ok) {
    // Too many digits for a number: a long run of digits is above any maximum.
    const bool negative = digits.startsWith('-');
    return negative ? minimum() : maximum();
  }
  if (number < minimum()) return minimum();
  if (number > maximum()) return maximum();
  return static_cast<int>(number);
}

QValidator::State TKXSpinEdit::validate(QString& input, int& pos) const {
  (void)pos;
  const QString text = input.trimmed();
  for (int i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    // Digits of other scripts are refused.
    if (c.isDigit() && c.unicode() < 128) continue;
    if (i == 0 && (c == '-' || c == '+')) continue;
    return QValidator::Invalid;
  }
  // The range is deliberately not tested here, or a keystroke that leaves it could be refused.
  return QValidator::Acceptable;
}

int TKXSpinEdit::valueFromText(const QString& text) const { return ClampedValue(text); }

void TKXSpinEdit::fixup(QString& input) const { input = textFromValue(ClampedValue(input)); }
