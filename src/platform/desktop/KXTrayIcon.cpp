#include "platform/desktop/KXTrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cmath>

#include "platform/KXAppException.h"
#include "platform/desktop/KXDesktop.h"

namespace {

// A window program with a notification area that is not in test mode.
bool CanShow() {
  if (kx::desktop::TestMode()) return false;
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return false;
  return QSystemTrayIcon::isSystemTrayAvailable();
}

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

void RunGuarded(const std::function<void()>& handler) {
  if (handler) kx::RunGuarded(handler);
}

}  // namespace

struct TKXTrayIcon::Impl {
  std::unique_ptr<QSystemTrayIcon> icon;
  QMenu* menu = nullptr;             // the menu showing; an old one goes with deleteLater
  std::vector<QAction*> actions;     // by item, nullptr for separators
  bool menuDirty = true;
  QTimer animation;
  ~Impl() {
    if (icon) icon->setContextMenu(nullptr);
    icon.reset();
    delete menu;
  }
};

TKXTrayIcon::TKXTrayIcon() : impl_(std::make_unique<Impl>()) {
  QObject::connect(&impl_->animation, &QTimer::timeout, [this] { NextFrame(); });
}

TKXTrayIcon::~TKXTrayIcon() {
  impl_->animation.stop();
  if (impl_->icon) impl_->icon->hide();
}

bool TKXTrayIcon::Available() { return CanShow(); }

void TKXTrayIcon::SetHint(const std::string& hint) {
  hint_ = hint;
  if (impl_->icon) impl_->icon->setToolTip(QString::fromStdString(hint_));
}

void TKXTrayIcon::SetImages(const std::string& name, int frames, int intervalMs) {
  images_ = name;
  frames_ = frames < 1 ? 1 : frames;
  intervalMs_ = intervalMs;
  frame_ = 0;
  Refresh();
}

void TKXTrayIcon::SetMenu(std::vector<TKXTrayMenuItem> items) {
  menu_ = std::move(items);
  impl_->menuDirty = true;
  Refresh();
}

bool TKXTrayIcon::SetMenuItemEnabled(const std::string& caption, bool enabled) {
  for (size_t i = 0; i < menu_.size(); ++i) {
    if (menu_[i].Caption == caption) {
      menu_[i].Enabled = enabled;
      if (!impl_->menuDirty && i < impl_->actions.size() && impl_->actions[i]) impl_->actions[i]->setEnabled(enabled);
      return true;
    }
  }
  return false;
}

bool TKXTrayIcon::MenuItemEnabled(const std::string& caption) const {
  for (const auto& item : menu_)
    if (item.Caption == caption) return item.Enabled;
  return false;
}

void TKXTrayIcon::SetVisible(bool visible) {
  visible_ = visible;
  Refresh();
}

bool TKXTrayIcon::Click() {
  if (!visible_ || !OnClick) return false;
  RunGuarded(OnClick);
  return true;
}

bool TKXTrayIcon::ChooseMenuItem(const std::string& caption) {
  if (!visible_) return false;
  for (const auto& item : menu_) {
    if (item.Caption == caption && item.Caption != "-") {
      if (!item.Enabled || !item.OnClick) return false;
      auto handler = item.OnClick;  // the handler may change the menu
      RunGuarded(handler);
      return true;
    }
  }
  return false;
}

void TKXTrayIcon::NextFrame() {
  if (frames_ <= 1) return;
  frame_ = (frame_ + 1) % frames_;
  if (impl_->icon) impl_->icon->setIcon(DrawPicture(images_, frame_, frames_));
}

// Brings the desktop's icon in line with the kept state.
void TKXTrayIcon::Refresh() {
  const bool animate = visible_ && frames_ > 1 && intervalMs_ > 0;
  if (animate && !impl_->animation.isActive()) {
    impl_->animation.start(intervalMs_);
  } else if (!animate) {
    impl_->animation.stop();
  } else if (impl_->animation.interval() != intervalMs_) {
    impl_->animation.setInterval(intervalMs_);
  }
  if (!visible_) {
    if (impl_->icon) impl_->icon->hide();
    return;
  }
  if (!CanShow()) return;
  if (!impl_->icon) {
    impl_->icon = std::make_unique<QSystemTrayIcon>();
    QObject::connect(impl_->icon.get(), &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (reason == QSystemTrayIcon::Trigger) Click();
                     });
  }
  if (impl_->menuDirty) {
    // The old menu may be the one whose item is being handled right now: let it go later.
    if (impl_->menu) impl_->menu->deleteLater();
    impl_->menu = new QMenu;
    impl_->actions.assign(menu_.size(), nullptr);
    for (size_t i = 0; i < menu_.size(); ++i) {
      const TKXTrayMenuItem& item = menu_[i];
      if (item.Caption == "-") {
        impl_->menu->addSeparator();
        continue;
      }
      QAction* action = impl_->menu->addAction(QString::fromStdString(item.Caption));
      action->setEnabled(item.Enabled);
      const std::string caption = item.Caption;
      QObject::connect(action, &QAction::triggered, [this, caption] { ChooseMenuItem(caption); });
      impl_->actions[i] = action;
    }
    impl_->icon->setContextMenu(menu_.empty() ? nullptr : impl_->menu);
    impl_->menuDirty = false;
  }
  impl_->icon->setToolTip(QString::fromStdString(hint_));
  impl_->icon->setIcon(DrawPicture(images_, frame_, frames_));
  impl_->icon->show();
}
