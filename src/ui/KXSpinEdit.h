#pragma once
// A spin box for whole numbers that never refuses what is typed: digits beyond the range
// are accepted while typing, and when the entry ends (Enter, Tab, leaving the field) an
// empty value or one below the minimum becomes the minimum and one above the maximum
// becomes the maximum; the corrected number shows at once. A stock spin box would refuse
// the keystroke that leaves the range instead.

#include <QSpinBox>

class TKXSpinEdit : public QSpinBox {
  Q_OBJECT
 public:
  explicit TKXSpinEdit(QWidget* parent = nullptr);

  // The value that the text stands for, held to the range.
  int ClampedValue(const QString& text) const;

 protected:
  QValidator::State validate(QString& input, int& pos) const override;
  int valueFromText(const QString& text) const override;
  void fixup(QString& input) const override;
};
