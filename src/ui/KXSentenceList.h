#pragma once
// A list of sentences whose words beginning with a colon are parts the user clicks:
//
//   list->SetPickList("Field", {"Subject", "To", "From"});
//   list->SetClickable("Value");                       // no pick list: a click notice
//   int row = list->AddRow(":Field :Op2 :Value");
//   list->SetPart(row, "Field", "From");
//
// A part with a pick list is a combo box and reports a change (PartChanged); a clickable
// part is a link-like button that reports the click (PickParameter); every other word,
// and the row's literal tail, is shown as it stands. The list can end with an add row
// whose click is reported (AddItem). Rows after the first can be indented one level.

#include <QListWidget>
#include <QMap>
#include <QString>
#include <QStringList>

#include <vector>

class TKXSentenceList : public QListWidget {
  Q_OBJECT
 public:
  explicit TKXSentenceList(QWidget* parent = nullptr);

  void SetPickList(const QString& part, const QStringList& choices);
  void SetClickable(const QString& part);
  // "" shows no add row.
  void SetAddRowText(const QString& text);
  void SetIndentLaterRows(bool indent);

  int RowCount() const { return static_cast<int>(rows_.size()); }
  // Appends a row; `tail` is shown literally after the template's words.
  int AddRow(const QString& sentenceTemplate, const QString& tail = {});
  void DeleteRow(int row);
  void SetTemplate(int row, const QString& sentenceTemplate);
  QString Template(int row) const;
  QString Tail(int row) const;
  // Sets a part's text without a change notice.
  void SetPart(int row, const QString& part, const QString& text);
  QString Part(int row, const QString& part) const;
  bool HasPart(int row, const QString& part) const;
  // The sentence as shown, parts filled in.
  QString RowText(int row) const;
  // The widget showing a part (combo box or button), for focus and tests.
  QWidget* PartWidget(int row, const QString& part) const;
  // The selected sentence row, -1 when none (the add row does not count).
  int SelectedRow() const;
  void SelectRow(int row);
  // The add row's item, nullptr when there is none.
  QListWidgetItem* AddRowItem() const;

 signals:
  void PartChanged(int row, const QString& part);
  void PickParameter(int row, const QString& part);
  void AddItem();

 private:
  struct Row {
    QString tmpl;
    QString tail;
    QMap<QString, QString> values;
    QWidget* widget = nullptr;
  };
  void BuildRowWidget(int row);
  int RowOfWidget(const QWidget* w) const;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void UpdateAddRow();

  std::vector<Row> rows_;
  QMap<QString, QStringList> pickLists_;
  QStringList clickable_;
  QString addRowText_;
  QListWidgetItem* addItem_ = nullptr;
  bool indentLater_ = false;
  bool filling_ = false;
};
