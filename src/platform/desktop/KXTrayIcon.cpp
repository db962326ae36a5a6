/*
 * Keeps the state of a notification area icon and mirrors it to a screen object when the desktop
 * can show one. Setters store their value first; changes to pictures, menu or visibility then go
 * through Refresh, which runs the animation timer and creates, shows or hides the screen. Hint,
 * item state and frame changes go straight to an existing screen.
 */
#include "platform/desktop/KXTrayIcon.h"

#include <QTimer>

#include "platform/KXAppException.h"
#include "platform/desktop/KXDesktop.h"

namespace {

// A window program with a notification area that is not in test mode.
bool CanShow() {
  if (kx::desktop::TestMode()) return false;
  const kx::desktop::Session& session = kx::desktop::TheSession();
  // Both hooks may be unset, so they are tested before TrayAvailable is called.
  return session.TrayAvailable && session.NewTrayScreen && session.TrayAvailable();
}

void RunGuarded(const std::function<void()>& handler) {
  if (handler) kx::RunGuarded(handler);
}

}  // namespace

struct TKXTrayIcon::Impl {
  std::unique_ptr<TKXTrayScreen> screen;  // made when the icon first shows
  // True while menu_ holds changes the screen has not built. It starts true so that the first show
  // builds the menu.
  bool menuDirty = true;
  QTimer animation;
};

TKXTrayIcon::TKXTrayIcon() : impl_(std::make_unique<Impl>()) {
  QObject::connect(&impl_->animation, &QTimer::timeout, [this] { NextFrame(); });
}

TKXTrayIcon::~TKXTrayIcon() {
  impl_->animation.stop();
  if (impl_->screen) impl_->screen->Hide();
}

bool TKXTrayIcon::Available() { return CanShow(); }

void TKXTrayIcon::SetHint(const std::string& hint) {
  hint_ = hint;
  if (impl_->screen) impl_->screen->SetHint(hint_);
}

void TKXTrayIcon::SetImages(const std::string& name, int frames, int intervalMs) {
  images_ = name;
  // At least one frame, which also keeps the modulo in NextFrame from dividing by zero.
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
      // With a rebuild pending, the index may not fit the menu on the screen. The stored flag is
      // enough then, as the next Show builds from menu_.
      if (!impl_->menuDirty && impl_->screen) impl_->screen->SetItemEnabled(i, enabled);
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
    // The first item with the caption decides; a later duplicate is not tried even if this one is
    // disabled.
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
  // With 3 frames the count runs 0, 1, 2, 0. It advances without a screen too.
  frame_ = (frame_ + 1) % frames_;
  if (impl_->screen) impl_->screen->ShowFrame();
}

// Brings the desktop's icon in line with the kept state.
void TKXTrayIcon::Refresh() {
  // A timer already running at the right interval is left alone, so a menu change does not restart
  // the current frame's wait.
  const bool animate = visible_ && frames_ > 1 && intervalMs_ > 0;
  if (animate && !impl_->animation.isActive()) {
    impl_->animation.start(intervalMs_);
  } else if (!animate) {
    impl_->animation.stop();
  } else if (impl_->animation.interval() != intervalMs_) {
    impl_->animation.setInterval(intervalMs_);
  }
  if (!visible_) {
    if (impl_->screen) impl_->screen->Hide();
    return;
  }
  // Returning here leaves menuDirty set, so the menu is still built once the icon can be shown.
  if (!CanShow()) return;
  if (!impl_->screen) impl_->screen = kx::desktop::TheSession().NewTrayScreen(*this);
  impl_->screen->Show(impl_->menuDirty);
  impl_->menuDirty = false;
}
