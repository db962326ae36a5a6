// The tray icon on the desktop: a Qt system tray icon with its menu and the program's own
// pictures.

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <cmath>
#include <memory>
#include <vector>

#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXTrayIcon.h"

namespace {

// The program's own pictures: a coloured disc with a letter; the frames of an animated set
// add a white dot that goes round the rim.
QIcon DrawPicture(const std::string& name, int frame, int frames) {
  QColor colour(0x2f, 0x6f, 0xb8);
  QChar letter('L');
  if (name == "check") {
    colour = QColor(0x2f, 0x6f, 0xb8), letter = QChar('C');
  } else if (name == "process") {
    colour = QColor(0x6a, 0x3f, 0xa0), letter = QChar('P');
  } else if (name == "spam") {
    colour = QColor(0xd0, 0x20, 0xa0), letter = QChar('S');
  } else if (name == "friend") {
    colour = QColor(0x20, 0x90, 0x30), letter = QChar('F');
  } else if (name == "error") {
    colour = QColor(0xc8, 0x20, 0x20), letter = QChar('!');
  }
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(1, 1, 30, 30);
  painter.setPen(Qt::white);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(18);
  painter.setFont(font);
  painter.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QString(letter));
  if (frames > 1) {
    const double angle = 2 * M_PI * frame / frames;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(16 + 12 * std::sin(angle), 16 - 12 * std::cos(angle)), 3, 3);
  }
  painter.end();
  return QIcon(pixmap);
}

class TrayScreen : public TKXTrayScreen {
 public:
  explicit TrayScreen(TKXTrayIcon& owner) : owner_(owner) {
    QObject::connect(&icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) owner_.Click();
    });
  }
  ~TrayScreen() override {
    icon_.setContextMenu(nullptr);
    delete menu_;
  }

  void Show(bool menuChanged) override {
    if (menuChanged) BuildMenu();
    icon_.setToolTip(QString::fromStdString(owner_.Hint()));
    ShowFrame();
    icon_.show();
  }
  void Hide() override { icon_.hide(); }
  void SetHint(const std::string& hint) override { icon_.setToolTip(QString::fromStdString(hint)); }
  void ShowFrame() override { icon_.setIcon(DrawPicture(owner_.Images(), owner_.Frame(), owner_.Frames())); }
  void SetItemEnabled(size_t index, bool enabled) override {
    if (index < actions_.size() && actions_[index]) actions_[index]->setEnabled(enabled);
  }

 private:
  void BuildMenu() {
    // The old menu may be the one whose item is being handled right now: let it go later.
    if (menu_) menu_->deleteLater();
    menu_ = new QMenu;
    const std::vector<TKXTrayMenuItem>& items = owner_.Menu();
    actions_.assign(items.size(), nullptr);
    for (size_t i = 0; i < items.size(); ++i) {
      const TKXTrayMenuItem& item = items[i];
      if (item.Caption == "-") {
        menu_->addSeparator();
        continue;
      }
      QAction* action = menu_->addAction(QString::fromStdString(item.Caption));
      action->setEnabled(item.Enabled);
      const std::string caption = item.Caption;
      QObject::connect(action, &QAction::triggered, [this, caption] { owner_.ChooseMenuItem(caption); });
      actions_[i] = action;
    }
    icon_.setContextMenu(items.empty() ? nullptr : menu_);
  }

  TKXTrayIcon& owner_;
  QSystemTrayIcon icon_;
  QMenu* menu_ = nullptr;          // the menu showing; an old one goes with deleteLater
  std::vector<QAction*> actions_;  // by item, nullptr for separators
};

bool TrayAvailable() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  return QSystemTrayIcon::isSystemTrayAvailable();
}

std::unique_ptr<TKXTrayScreen> NewTrayScreen(TKXTrayIcon& icon) { return std::make_unique<TrayScreen>(icon); }

[[maybe_unused]] const bool installed = [] {
  kx::desktop::Session& session = kx::desktop::TheSession();
  session.TrayAvailable = &TrayAvailable;
  session.NewTrayScreen = &NewTrayScreen;
  return true;
}();

}  // namespace
