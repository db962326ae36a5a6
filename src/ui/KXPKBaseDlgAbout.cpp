/*
 * Shows a small fixed-size box with a painted banner, the product name and the version text of a
 * program file. The constructor builds everything and sets the texts once; ProductText and
 * VersionText read them back from the labels. A static registration ties the box to the name
 * "about".
 */
#include "ui/KXPKBaseDlgAbout.h"

#include <QAction>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include "lib/KXLibSys.h"
#include "data/KXPKDataFile.h"
#include "ui/KXPKWindowRegistry.h"

namespace {

// The banner across the top of the box.
QPixmap Banner(const QFont& base) {
  QPixmap banner(360, 72);
  QPainter painter(&banner);
  // The gradient runs from dark blue at the left to pale blue at the right, so the white title,
  // drawn 16 pixels in, starts on the dark end.
  QLinearGradient gradient(0, 0, banner.width(), 0);
  gradient.setColorAt(0, QColor(33, 66, 132));
  gradient.setColorAt(1, QColor(211, 219, 239));
  painter.fillRect(banner.rect(), gradient);
  QFont font = base;
  font.setBold(true);
  font.setPointSize(18);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(banner.rect().adjusted(16, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, kx::kAppTitle);
  return banner;
}

// Falls back to the kernel's link to the running executable when Qt gives no path.
std::string RunningProgram() {
  const QString file = QCoreApplication::applicationFilePath();
  return file.isEmpty() ? std::string("/proc/self/exe") : file.toStdString();
}

}  // namespace

TfrmPKBaseDlgAbout::TfrmPKBaseDlgAbout(QWidget* parent, const std::string& programFile)
    : QDialog(parent), TKXForm(this) {
  setObjectName("frmPKUIDlgAbout");
  setWindowTitle(QString("About ") + kx::kAppTitle);
  acOK = new QAction("&OK", this);
  acOK->setObjectName("acOK");
  connect(acOK, &QAction::triggered, this, &QDialog::accept);

  auto* layout = new QVBoxLayout(this);
  // The window takes the size its contents need, and the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto* banner = new QLabel(this);
  banner->setObjectName("imgBanner");
  banner->setPixmap(Banner(font()));
  layout->addWidget(banner);

  lblProduct_ = new QLabel(QString::fromUtf8("Tolvane\u00AE Letterbell"), this);
  lblProduct_->setObjectName("lblProduct");
  QFont bold = font();
  bold.setBold(true);
  lblProduct_->setFont(bold);
  layout->addWidget(lblProduct_);

  auto* versionRow = new QHBoxLayout;
  auto* versionCaption = new QLabel("Version:", this);
  versionCaption->setObjectName("lblVersion");
  versionRow->addWidget(versionCaption);
  const std::string file = programFile.empty() ? RunningProgram() : programFile;
  lblVersionNo_ = new QLabel(QString::fromStdString(TKXLibSys::GetFileVersionText(file, 0)), this);
  lblVersionNo_->setObjectName("lblVersionNo");
  lblVersionNo_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  versionRow->addWidget(lblVersionNo_);
  versionRow->addStretch(1);
  layout->addLayout(versionRow);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  // The button copies the action's text once, and its click goes through acOK, so button and
  // action close the box by the same accept.
  auto* btnOK = new QPushButton(acOK->text(), this);
  btnOK->setObjectName("btnOK");
  btnOK->setDefault(true);
  connect(btnOK, &QPushButton::clicked, acOK, &QAction::trigger);
  buttons->addWidget(btnOK);
  layout->addLayout(buttons);
}

QString TfrmPKBaseDlgAbout::ProductText() const { return lblProduct_->text(); }
QString TfrmPKBaseDlgAbout::VersionText() const { return lblVersionNo_->text(); }

TfrmPKUIDlgAbout::TfrmPKUIDlgAbout(QWidget* parent, const std::string& programFile)
    : TfrmPKBaseDlgAbout(parent, programFile) {}

namespace {

// The static object is set up at program start, but the box is built only when this function is
// called. exec returns once the box is closed, and the box then goes with the function's scope.
TKXWindowRegistration registration("about", [] {
  TfrmPKUIDlgAbout about(nullptr);
  about.exec();
});

}  // namespace
