#pragma once
// The start-up wizard: three pages that walk a new user through the accounts, the friend
// list and blacklist, and the first check. It opens the account setup and e-mail list
// dialogs through the controller and keeps no data of its own.
//
//   TfrmPKUIDlgStartupWizard wizard(nullptr);
//   wizard.exec();

#include <QDialog>

#include "ui/KXForm.h"

class QAction;
class QLabel;
class QPushButton;
class QTabWidget;

class TfrmPKBaseDlgStartupWizard : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  explicit TfrmPKBaseDlgStartupWizard(QWidget* parent = nullptr);

  // "&Accounts...", "&Email List...", "&Back", "&Next" (default), "&Close" (Esc).
  QAction* acAccount = nullptr;
  QAction* acEmaillist = nullptr;
  QAction* acBack = nullptr;
  QAction* acNext = nullptr;
  QAction* acClose = nullptr;

  // The page shown, 0 to 2.
  int CurrentPage() const;
  int PageCount() const;
  // The step label's text ("1" to "3").
  QString StepText() const;

 public slots:
  void reject() override;

 protected:
  // The designed parts: header, pages and bottom bar.
  void BuildForm();
  // Back and Next follow the page shown.
  void UpdateActions();

 private:
  void ShowPage(int page);

  QLabel* lblStep_ = nullptr;
  QTabWidget* cxpcWiz_ = nullptr;
};

class TfrmPKUIDlgStartupWizard : public TfrmPKBaseDlgStartupWizard {
  Q_OBJECT
 public:
  explicit TfrmPKUIDlgStartupWizard(QWidget* parent = nullptr);
};
