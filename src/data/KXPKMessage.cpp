/*
 * Keeps the controller window's handle and wraps error and status texts in message objects for it;
 * the handle is atomic because any thread may read it while another sets it.
 */
#include "data/KXPKMessage.h"

#include <atomic>

namespace {
std::atomic<KXHandle> gControllerWindow{0};
}  // namespace

void SetControllerWindow(KXHandle handle) noexcept { gControllerWindow.store(handle); }

KXHandle ControllerWindow() noexcept { return gControllerWindow.load(); }

void PostError(const std::string& text) {
  auto message = std::make_unique<TKXMessageError>();
  message->Text = text;
  // Queued, so a worker need not wait.
  kx::PostMessage(ControllerWindow(), WM_PK_ERROR, std::move(message), 0);
}

void SendStatus(int16_t kind, const std::string& text, uint8_t clear) {
  auto message = std::make_unique<TKXMessageStatus>();
  message->Kind = kind;
  message->Text = text;
  message->Clear = clear;
  kx::SendMessage(ControllerWindow(), WM_PK_STATUS, std::move(message), 0);
}
