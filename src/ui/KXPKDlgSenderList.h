#pragma once
// The base of the two sender list dialogs ("Email List" and "Domain List"): one list table
// of the anti-spam store shown a page at a time. The pages share one grid and one input
// row, which move to the page shown; the grid's button columns act on their row, the
// Delete key and the context menu on the focused one.
//
// Every change goes straight into the table under the table's lock and is written to the
// list's file at once (a failed write is reported; the change stays in the table). While
// the dialog is open the table carries the page's filter, so the dialog is only opened
// while no check runs; the filter goes when the dialog does.

#include <QDialog>
#include <QModelIndex>
#include <QString>

#include <functional>
#include <string>
#include <vector>

#include "platform/KXDataSet.h"
#include "ui/KXDataGrid.h"
#include "ui/KXForm.h"

class QAction;
class QHBoxLayout;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;
class QVBoxLayout;
class TKXLock;
class TdmAntiSpam;

class TfrmPKDlgSenderList : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  ~TfrmPKDlgSenderList() override;

  QAction* acDelete = nullptr;
  QAction* acAdd = nullptr;
  QAction* acClose = nullptr;

 protected:
  // `store` nullptr: the process's anti-spam store. `keyField` names the table's key
  // ("Email", "Domain"), which the button columns show and the edit adds.
  TfrmPKDlgSenderList(QWidget* parent, TdmAntiSpam* store, TKXDataSet TdmAntiSpam::*table,
                      TKXLock TdmAntiSpam::*lock, const char* keyField);

  // How the dialog looks; the texts are the dialog's own.
  struct Layout {
    const char* tabsName;                                   // the page control
    std::vector<std::pair<const char*, const char*>> pages;  // object name and caption of each page
    const char* gridName;
    std::vector<TKXGridColumn> columns;
    const char* label;     // the input row's label, e.g. "Email:"
    const char* editName;  // and its edit
    int maxLength;
  };
  // Builds the pages, the grid, the input row and the Close button (acDelete, acAdd and
  // acClose must exist); answers the input row, for buttons of the dialog's own.
  QHBoxLayout* BuildLayout(const Layout& layout);
  // Shows the first page and follows the page control from now on; the last step of the
  // dialog's constructor.
  void Start();

  QAction* MakeAction(const char* name, const char* text);
  // A grid column that shows `caption` as a button on every row.
  TKXGridColumn ButtonColumn(const char* caption, int width) const;

  virtual void PageChanged(int page) = 0;
  // A click on a button column of the focused row.
  virtual void ButtonClicked(int column) = 0;
  virtual void SaveFile() = 0;

  // Filters the table and the grid to the rows of `page` and moves the list there;
  // `filterColumn` holds `filterValue` on exactly those rows.
  void ShowRows(int page, std::function<bool(const TKXRowView&)> keep, int filterColumn, const QString& filterValue);
  // Makes the grid's focused row the table's current row; false when there is none.
  bool GotoFocused();
  // Changes the focused row through `assign` (between Edit and Post) and writes the file.
  void ChangeCurrent(const std::function<void()>& assign);
  void DeleteCurrent();

  struct AddTexts {
    std::string empty;         // no text entered
    std::string questionable;  // asked when the entry looks mistyped
    std::string taken;         // the entry is on another list
  };
  // Adds the edit's text (trimmed) to the list shown: `assign` sets the new row's list.
  // An entry that is on the list already is left as it is, silently.
  void AddEntry(const AddTexts& texts, const std::function<bool(const std::string&)>& questionable,
                const std::function<void()>& assign);
  // Writes the list, outside the lock; a failed write is reported.
  void SaveList();
  void SelectEdit();

  bool eventFilter(QObject* watched, QEvent* event) override;

  TdmAntiSpam* store_;
  TKXDataSet& table_;
  TKXLock& lock_;
  const char* keyField_;
  QTabWidget* pcLists_ = nullptr;
  QWidget* pnlList_ = nullptr;
  std::vector<QVBoxLayout*> pageLayouts_;
  TKXDataGrid* grid_ = nullptr;
  QLineEdit* edit_ = nullptr;
  QPushButton* btnAdd_ = nullptr;
  QPushButton* btnClose_ = nullptr;
  QMenu* pmGrid_ = nullptr;

 private:
  void GridClicked(const QModelIndex& index);
};
