/*
 * Turns the session's busy cursor on and, only if that succeeded, off again.
 */
#include "platform/desktop/KXBusyCursor.h"

#include "platform/desktop/KXDesktop.h"

TKXBusyCursor::TKXBusyCursor() {
  if (auto set = kx::desktop::TheSession().SetBusyCursor) shown_ = set(true);
}

TKXBusyCursor::~TKXBusyCursor() {
  if (shown_) kx::desktop::TheSession().SetBusyCursor(false);
}
