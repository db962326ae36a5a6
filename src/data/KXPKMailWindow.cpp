/*
 * Forwards the store's requests to whichever main window is installed, through one plain pointer
 * that this code neither owns nor locks. A window must therefore be uninstalled with nullptr
 * before it is destroyed.
 */
#include "data/KXPKMailWindow.h"

#include <exception>

#include "data/KXPKDataFile.h"
#include "platform/desktop/KXMessageBox.h"

namespace {
TKXMailWindow* gMailWindow = nullptr;
}  // namespace

TKXMailWindow* TKXMailWindow::Instance() { return gMailWindow; }

void TKXMailWindow::SetInstance(TKXMailWindow* window) { gMailWindow = window; }

void SaveMailGridFocus() {
  if (gMailWindow) gMailWindow->SaveMailGridFocus();
}

void RestoreMailGridFocus() {
  if (gMailWindow) gMailWindow->RestoreMailGridFocus();
}

void ShowMailInfoMessage(const std::string& text) {
  if (gMailWindow)
    gMailWindow->ShowInfoMessage(text);
  else
    TKXMessageBox::Show(kx::kAppTitle, text, TKXMsgIcon::Information, mbOK);
}

void ClearMailMarkEditor(const std::string& fieldName) {
  if (gMailWindow) gMailWindow->ClearMarkEditor(fieldName);
}

void RefreshTimeBankIfActive() {
  if (gMailWindow) gMailWindow->RefreshTimeBankIfActive();
}

TKXMailGridFocusKeeper::~TKXMailGridFocusKeeper() {
  // Putting the place back must not turn a finished change into a failure.
  try {
    // Destructors are noexcept by default, so an exception leaving this one would end the program.
    RestoreMailGridFocus();
  } catch (const std::exception&) {
  }
}
