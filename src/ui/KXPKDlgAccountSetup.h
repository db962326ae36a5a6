#pragma once
// "Account Setup": the list of mail accounts (the account table, ordered by name) with
// Add, Remove, Properties, Import and Close; and "Import Account", which lists the
// accounts of the other mail programs of this user (Mozilla-family profiles and Evolution
// sources, data/KXPKMailSources.h) and runs the account details dialog for each one marked.
//
// Close (and Esc) writes "MailAccounts.xml" and then "Summary.xml"; closing the window by
// its title bar writes nothing (the mail store writes both when it closes).

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "data/KXPKMailSources.h"
#include "platform/KXDataSet.h"
#include "ui/KXForm.h"

class QAction;
class QPushButton;
class TKXDataGrid;
class TdmMail;

// One source of accounts: the program's name as the list shows it and its reader.
struct TKXAccountSource {
  std::string MailClient;
  std::function<std::vector<TKXImportedAccount>()> Read;
};
// The sources in the order they are scanned, read from the user's home ($HOME) and
// configuration folder ($XDG_CONFIG_HOME, else ~/.config).
std::vector<TKXAccountSource> KXDefaultAccountSources();

class TfrmPKDlgAccountSetup : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  explicit TfrmPKDlgAccountSetup(QWidget* parent = nullptr, TdmMail* store = nullptr);

  QAction* acAdd = nullptr;
  QAction* acRemove = nullptr;
  QAction* acProperties = nullptr;
  QAction* acImport = nullptr;
  QAction* acClose = nullptr;
  TKXDataGrid* grdAccounts = nullptr;

  void UpdateActions();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void AddExecute();
  void RemoveExecute();
  void PropertiesExecute();
  void ImportExecute();
  void CloseExecute();
  TdmMail* store_;
};
using TfrmPKUIDlgAccountSetup = TfrmPKDlgAccountSetup;

class TfrmPKDlgAccountImport : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  // Fills the list from `sources` (hourglass meanwhile): the first source's accounts are
  // marked, a later source's only when no source before it gave an account.
  explicit TfrmPKDlgAccountImport(QWidget* parent = nullptr, TdmMail* store = nullptr,
                                  std::vector<TKXAccountSource> sources = KXDefaultAccountSources());
  // Frees the grid before the table it shows.
  ~TfrmPKDlgAccountImport() override;

  TKXDataSet cdsImport{"cdsImport"};
  QAction* acImport = nullptr;
  QAction* acSelectAll = nullptr;
  QAction* acUnselectAll = nullptr;
  QAction* acClose = nullptr;
  TKXDataGrid* grdImport = nullptr;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void ImportExecute();
  void SetAllMarks(bool on);
  void ToggleMark();
  TdmMail* store_;
  std::vector<TKXImportedAccount> accounts_;
};
using TfrmPKUIDlgAccountImport = TfrmPKDlgAccountImport;
