#pragma once
// An icon in the desktop's notification area with a hint text, a menu for the right
// button, a handler for the left button and, when given several pictures, an animation.
// Every state (shown, hint, pictures, menu) is kept here and can be read back; in test mode,
// or where the desktop has no notification area, nothing is shown and the icon only keeps
// its state. `Click` and `ChooseMenuItem` act as the user's clicks would.
//
// Main thread only. The pictures are the program's own, drawn by name:
//   "check" (animated: mail being fetched), "process" (animated: mail being bounced and
//   deleted), "spam", "friend", "error" and "app".

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct TKXTrayMenuItem {
  std::string Caption;  // with "&" before the access key; "-" makes a separator
  std::function<void()> OnClick;
  bool Enabled = true;
};

class TKXTrayIcon;

// The icon on the desktop that shows a `TKXTrayIcon` (made by the desktop session, see
// KXDesktop.h). It reads what to show from the icon it belongs to.
class TKXTrayScreen {
 public:
  virtual ~TKXTrayScreen() = default;
  // Shows the icon as its state is now: hint, picture (frame included) and, when
  // `menuChanged`, a menu built anew.
  virtual void Show(bool menuChanged) = 0;
  virtual void Hide() = 0;
  virtual void SetHint(const std::string& hint) = 0;
  virtual void ShowFrame() = 0;
  // The menu item at `index` of the menu last built.
  virtual void SetItemEnabled(size_t index, bool enabled) = 0;
};

class TKXTrayIcon {
 public:
  TKXTrayIcon();
  ~TKXTrayIcon();
  TKXTrayIcon(const TKXTrayIcon&) = delete;
  TKXTrayIcon& operator=(const TKXTrayIcon&) = delete;

  void SetHint(const std::string& hint);
  const std::string& Hint() const { return hint_; }

  // The picture set by name (see above); `frames` pictures shown in turn, one every
  // `intervalMs` milliseconds, while the icon shows. One frame: a still picture.
  void SetImages(const std::string& name, int frames = 1, int intervalMs = 0);
  const std::string& Images() const { return images_; }
  int Frames() const { return frames_; }
  // The frame showing now (0 when still).
  int Frame() const { return frame_; }

  void SetMenu(std::vector<TKXTrayMenuItem> items);
  const std::vector<TKXTrayMenuItem>& Menu() const { return menu_; }
  // Finds an item by its caption ("&" and all); false when there is none.
  bool SetMenuItemEnabled(const std::string& caption, bool enabled);
  bool MenuItemEnabled(const std::string& caption) const;

  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  void SetVisible(bool visible);
  bool Visible() const { return visible_; }

  // The left button's handler.
  std::function<void()> OnClick;

  // As the user would: a left click (only on a showing icon), a menu choice (only an
  // enabled item of a showing icon). False when nothing ran. What a handler throws goes to
  // the application's exception hook.
  bool Click();
  bool ChooseMenuItem(const std::string& caption);

  // Whether the desktop shows a notification area (false in test mode and without a
  // window program). Where it does not, the program must not hide itself there.
  static bool Available();

 private:
  struct Impl;
  void Refresh();
  void NextFrame();

  std::unique_ptr<Impl> impl_;
  std::string hint_;
  std::string images_;
  int frames_ = 1;
  int frame_ = 0;
  int intervalMs_ = 0;
  std::vector<TKXTrayMenuItem> menu_;
  bool visible_ = false;
};
