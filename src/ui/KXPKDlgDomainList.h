#pragma once
// The "Domain List" dialog: the user's friend, blacklisted and neutralized sender domains,
// shown one page at a time over the shared domain table of the anti-spam store.
//
// Every change is written to "DomainList.xml" at once (see the sender list base).

#include <cstdint>

#include "ui/KXPKDlgSenderList.h"

class TfrmPKDlgDomainList : public TfrmPKDlgSenderList {
  Q_OBJECT
 public:
  // `store` nullptr: the process's anti-spam store.
  explicit TfrmPKDlgDomainList(QWidget* parent = nullptr, TdmAntiSpam* store = nullptr);

  enum Page { pgFriends = 0, pgBlacklist = 1, pgNeutralized = 2 };
  Page CurrentPage() const;
  // The State that the rows of a page have (friends 2, blacklist 3, neutralized 1).
  static uint8_t PageState(Page page);

  QAction* acFriend = nullptr;
  QAction* acBlacklist = nullptr;
  QAction* acNeutralize = nullptr;

 private:
  void PageChanged(int page) override;
  void ButtonClicked(int column) override;
  void SaveFile() override;
  void MoveCurrent(Page target);
  void AddDomain();

  TKXField& stateField_;
  // Grid columns: the move buttons by target page, the remove button, the hidden state.
  int colMove_[3] = {-1, -1, -1};
  int colRemove_ = -1, colState_ = -1;
};
