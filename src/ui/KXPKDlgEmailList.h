#pragma once
// The "Email List" dialog: the user's friend list and blacklist of sender addresses,
// shown one page at a time over the shared e-mail list table of the anti-spam store.
//
// Every change is written to "EmailList.xml" at once (see the sender list base).
//
// Imports on this system: vCard files (2.1, 3.0, 4.0) into either list, and a plain list
// of addresses, one per line, into the blacklist.

#include <QPoint>

#include <functional>
#include <string>
#include <vector>

#include "ui/KXPKDlgSenderList.h"

struct TKXVCardContact;

class TfrmPKDlgEmailList : public TfrmPKDlgSenderList {
  Q_OBJECT
 public:
  // `store` nullptr: the process's anti-spam store.
  explicit TfrmPKDlgEmailList(QWidget* parent = nullptr, TdmAntiSpam* store = nullptr);

  enum Page { pgFriends = 0, pgBlacklist = 1 };
  Page CurrentPage() const;

  // Where the import menu opens: just below the Import button, at its left edge.
  virtual QPoint GetImportMenuPoint() const;

  QAction* acBlacklist = nullptr;
  QAction* acFriend = nullptr;
  QAction* acImport = nullptr;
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

 private:
  void PageChanged(int page) override;
  void ButtonClicked(int column) override;
  void SaveFile() override;
  void MoveCurrent(bool toFriends);
  void AddAddress();
  void ShowImportMenu();
  void ImportVCardFile();
  void ImportTextFile();
  // Reads a file the user picks, imports it through `import` and says how many of its
  // entries came in (`done`: a pattern for the numbers imported and read).
  void ImportFile(const char* caption, const char* filter, const char* done,
                  const std::function<ImportCount(const std::string&)>& import);

  TKXField& friendField_;
  QPushButton* btnImport_ = nullptr;
  QMenu* pmImport_ = nullptr;
  int colToBlacklist_ = -1, colToFriends_ = -1, colRemove_ = -1, colFriend_ = -1;
};
