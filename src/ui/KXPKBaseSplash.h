#pragma once
// The splash window: a borderless picture shown from the program's start until the main
// window has appeared. Every tick of its timer (500 ms) it first closes itself when the
// previous tick found it ready to close, then becomes ready when the main window is
// visible or the program starts minimised. So it closes on the tick after the one that
// saw the main window, or on the second tick when the main window stays hidden. It has no
// owner and frees itself when it closes.
//
//   auto* splash = new TfrmPKUISplash;
//   splash->ShowAtOnce();
//   ... create the main window ...
//   splash->SetMainWindow(window);

#include <QPointer>
#include <QWidget>

#include <functional>

class QTimer;

class TfrmPKBaseSpalsh : public QWidget {
  Q_OBJECT
 public:
  TfrmPKBaseSpalsh();

  // The window whose visibility ends the splash.
  void SetMainWindow(QWidget* mainWindow) { mainWindow_ = mainWindow; }
  // Whether the program starts minimised; the setting "GeneralStartMinimized" unless replaced.
  std::function<bool()> StartMinimized;

  // Shows the window and paints it at once, before the event loop runs.
  void ShowAtOnce();

  bool ReadyToClose() const { return readyToClose_; }
  QTimer* Timer() const { return timSplash_; }

  static constexpr int kTickMs = 500;

 private:
  void Tick();

  QTimer* timSplash_ = nullptr;
  QPointer<QWidget> mainWindow_;
  bool readyToClose_ = false;
  bool closing_ = false;
};

class TfrmPKUISplash : public TfrmPKBaseSpalsh {
  Q_OBJECT
 public:
  TfrmPKUISplash() = default;
};
