#pragma once
// What the mail store asks of the main window. The store changes the mail list, the
// history and the summary from worker verdicts and from the user's corrections; the
// main window keeps the user's place in its grid around those changes, shows the
// refusals of a correction, clears a refused check box in its open cell editor and
// refreshes its Time Bank text. The main window installs itself here when it is created
// and removes itself when it goes; without one (start-up, tests, a run with no window)
// the grid calls do nothing and messages go to a plain information box.
//
// Main thread only.

#include <string>

class TKXMailWindow {
 public:
  virtual ~TKXMailWindow() = default;

  // Keep the grid's top row and focused row, and put them back.
  virtual void SaveMailGridFocus() = 0;
  virtual void RestoreMailGridFocus() = 0;
  // An information box captioned with the application title.
  virtual void ShowInfoMessage(const std::string& text) = 0;
  // A mark the store refused: the grid's open cell editor of that field (when one is
  // open on the current row) must show the box clear again.
  virtual void ClearMarkEditor(const std::string& fieldName) = 0;
  // Recompute the Time Bank text when its page is the one showing.
  virtual void RefreshTimeBankIfActive() = 0;

  // The main window in use, or nullptr.
  static TKXMailWindow* Instance();
  static void SetInstance(TKXMailWindow* window);
};

// The calls the store makes; each does nothing (or shows a plain box) without a window.
void SaveMailGridFocus();
void RestoreMailGridFocus();
void ShowMailInfoMessage(const std::string& text);
void ClearMailMarkEditor(const std::string& fieldName);
void RefreshTimeBankIfActive();

// Keeps the grid's place for as long as it lives (also when the work in between fails).
class TKXMailGridFocusKeeper {
 public:
  TKXMailGridFocusKeeper() { SaveMailGridFocus(); }
  ~TKXMailGridFocusKeeper();
  TKXMailGridFocusKeeper(const TKXMailGridFocusKeeper&) = delete;
  TKXMailGridFocusKeeper& operator=(const TKXMailGridFocusKeeper&) = delete;
};
