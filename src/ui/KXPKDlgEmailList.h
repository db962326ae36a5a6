#pragma once
// The "Email List" dialog: the user's friend list and blacklist of sender addresses,
// shown one page at a time over the shared e-mail list table of the anti-spam store.
//
// Every change goes straight into the table, under the table's lock, and is written to
// "EmailList.xml" at once (a failed write is reported; the change stays in the table).
// While the dialog is open the table carries the page's filter, so the dialog is only
// opened while no check runs; the filter goes when the dialog does.
//
// Imports on this system: vCard files (2.1, 3.0, 4.0) into either list, and a plain list
// of addresses, one per line, into the blacklist.

#include <QDialog>
#include <QModelIndex>
#include <QPoint>

#include <string>
#include <vector>

#include "platform/KXDataSet.h"
#include "ui/KXForm.h"

class QAction;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;
class QVBoxLayout;
class QWidget;
class TKXDataGrid;
class TdmAntiSpam;
struct TKXVCardContact;

class TfrmPKDlgEmailList : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  // `store` nullptr: the process's anti-spam store.
  explicit TfrmPKDlgEmailList(QWidget* parent = nullptr, TdmAntiSpam* store = nullptr);
  ~TfrmPKDlgEmailList() override;

  enum Page { pgFriends = 0, pgBlacklist = 1 };
  Page CurrentPage() const;

  // Where the import menu opens: just below the Import button, at its left edge.
  virtual QPoint GetImportMenuPoint() const;

  QAction* acBlacklist = nullptr;
  QAction* acFriend = nullptr;
  QAction* acDelete = nullptr;
  QAction* acAdd = nullptr;
  QAction* acImport = nullptr;
  QAction* acClose = nullptr;
  QAction* acFriendVCard = nullptr;
  QAction* acSpamVCard = nullptr;
  QAction* acSpamText = nullptr;

  // Imports the contacts or addresses into the list shown (`toFriends` must match the
  // page); answers the number imported and the number read. No message is shown.
  struct ImportCount {
    int imported = 0;
    int total = 0;
  };
  ImportCount ImportContacts(const std::vector<TKXVCardContact>& contacts);
  ImportCount ImportAddresses(const std::vector<std::string>& addresses);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PageChanged(int page);
  void MoveCurrent(bool toFriends);
  void DeleteCurrent();
  void AddAddress();
  void ShowImportMenu();
  void ImportVCardFile();
  void ImportTextFile();
  void GridClicked(const QModelIndex& index);
  void GridContextMenu(int hit, QPoint at);
  // Makes the grid's focused row the table's current row; false when there is none.
  bool GotoFocused();
  void SaveList();
  void SelectEdit();

  TdmAntiSpam* store_;
  TKXDataSet& table_;
  TKXField& friendField_;
  QTabWidget* pcLists_ = nullptr;
  QWidget* pnlList_ = nullptr;
  std::vector<QVBoxLayout*> pageLayouts_;
  TKXDataGrid* grid_ = nullptr;
  QLineEdit* edtEmail_ = nullptr;
  QPushButton* btnAdd_ = nullptr;
  QPushButton* btnImport_ = nullptr;
  QPushButton* btnClose_ = nullptr;
  QMenu* pmImport_ = nullptr;
  QMenu* pmGrid_ = nullptr;
  int colToBlacklist_ = -1, colToFriends_ = -1, colRemove_ = -1, colFriend_ = -1;
};
