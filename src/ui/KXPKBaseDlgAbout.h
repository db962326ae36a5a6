#pragma once
// The about box: the product's name and the version text of the program file.
//
//   TfrmPKUIDlgAbout about(nullptr);
//   about.exec();

#include <QDialog>

#include <string>

#include "ui/KXForm.h"

class QAction;
class QLabel;

class TfrmPKBaseDlgAbout : public QDialog, public TKXForm {
  Q_OBJECT
 public:
  // `programFile` is the file whose version text is shown; empty means the running program.
  explicit TfrmPKBaseDlgAbout(QWidget* parent = nullptr, const std::string& programFile = {});

  // "&OK": closes the box (Esc too).
  QAction* acOK = nullptr;

  QString ProductText() const;
  QString VersionText() const;

 private:
  QLabel* lblProduct_ = nullptr;
  QLabel* lblVersionNo_ = nullptr;
};

class TfrmPKUIDlgAbout : public TfrmPKBaseDlgAbout {
  Q_OBJECT
 public:
  explicit TfrmPKUIDlgAbout(QWidget* parent = nullptr, const std::string& programFile = {});
};
