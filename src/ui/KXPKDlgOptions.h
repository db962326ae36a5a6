#pragma once
// The options dialog: the settings object's options on five pages ("General", "Mail",
// "Action", "Auto Process", "History"). The settings object runs it through its options
// prompt (TKXOptionsPrompt, installed by this unit); the dialog itself only shows the
// controls, keeps their enabled states, holds the numbers to their ranges, browses for and
// test-starts the mail program, and answers OK or Cancel. It stores nothing itself.

#include <QDialog>

#include <memory>

#include "data/KXPKAppSettings.h"
#include "ui/KXForm.h"

class TKXMailClients;

namespace Ui {
class TfrmPKUIDlgOptions;
}

class TfrmPKBaseDlgOptions : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  explicit TfrmPKBaseDlgOptions(QWidget* parent = nullptr);
  ~TfrmPKBaseDlgOptions() override;

  // Fills the controls. `mailClients` gives the mail-program list (nullptr: empty list).
  void SetValues(const TKXPKOptionValues& values, bool startWithSession, const TKXMailClients* mailClients);
  // Reads the controls back into `values` (options not on the dialog stay as they are).
  void GetValues(TKXPKOptionValues& values, bool& startWithSession) const;

  // Re-evaluates the enabled states (also done whenever a control changes).
  void UpdateStates();
  // "...": the open-file dialog for the other application.
  void BrowseApplication();
  // "&Test": starts the chosen mail program or the other application.
  void TestMailClient();

  Ui::TfrmPKUIDlgOptions& Form() const { return *ui_; }

 private:
  std::unique_ptr<Ui::TfrmPKUIDlgOptions> ui_;
  const TKXMailClients* mailClients_ = nullptr;
};

// The options prompt the settings object runs: the dialog above, shown modally.
class TKXOptionsDialogPrompt : public TKXOptionsPrompt {
 public:
  bool Execute(TKXPKOptionValues& values, bool& startWithSession, const TKXMailClients* mailClients) override;
};
