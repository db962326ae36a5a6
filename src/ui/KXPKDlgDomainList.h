#pragma once
// The "Domain List" dialog: the user's friend, blacklisted and neutralized sender domains,
// shown one page at a time over the shared domain table of the anti-spam store.
//
// As in the e-mail list dialog, every change goes straight into the table under its lock
// and is written to "DomainList.xml" at once (a failed write is reported; the change stays
// in the table). The page's filter stays on the table while the dialog is open.

#include <QDialog>
#include <QModelIndex>
#include <QPoint>

#include <cstdint>
#include <vector>

#include "platform/KXDataSet.h"
#include "ui/KXForm.h"

class QAction;
class QLineEdit;
class QMenu;
class QPushButton;
class QTabWidget;
class QVBoxLayout;
class TKXDataGrid;
class TdmAntiSpam;

class TfrmPKDlgDomainList : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  // `store` nullptr: the process's anti-spam store.
  explicit TfrmPKDlgDomainList(QWidget* parent = nullptr, TdmAntiSpam* store = nullptr);
  ~TfrmPKDlgDomainList() override;

  enum Page { pgFriends = 0, pgBlacklist = 1, pgNeutralized = 2 };
  Page CurrentPage() const;
  // The State that the rows of a page have (friends 2, blacklist 3, neutralized 1).
  static uint8_t PageState(Page page);

  QAction* acFriend = nullptr;
  QAction* acBlacklist = nullptr;
  QAction* acNeutralize = nullptr;
  QAction* acDelete = nullptr;
  QAction* acAdd = nullptr;
  QAction* acClose = nullptr;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PageChanged(int page);
  void MoveCurrent(Page target);
  void DeleteCurrent();
  void AddDomain();
  void GridClicked(const QModelIndex& index);
  bool GotoFocused();
  void SaveList();
  void SelectEdit();

  TdmAntiSpam* store_;
  TKXDataSet& table_;
  TKXField& stateField_;
  QTabWidget* pcLists_ = nullptr;
  QWidget* pnlList_ = nullptr;
  std::vector<QVBoxLayout*> pageLayouts_;
  TKXDataGrid* grid_ = nullptr;
  QLineEdit* edtDomain_ = nullptr;
  QPushButton* btnAdd_ = nullptr;
  QPushButton* btnClose_ = nullptr;
  QMenu* pmGrid_ = nullptr;
  // Grid columns: the move buttons by target page, the remove button, the hidden state.
  int colMove_[3] = {-1, -1, -1};
  int colRemove_ = -1, colState_ = -1;
};
