#pragma once
// Numbered messages from any thread to receivers on the main thread.
//
// Worker threads never touch the main thread's windows or tables; they hand work over as
// numbered messages to a receiver (a `TKXMessageWindow`) known by its handle. A message
// carries its number, two integers (wParam, lParam) and optionally an object that passes
// to the receiver, which frees it when its handler ends.
//
// - Post: the message is queued and the caller goes on at once.
// - Send: the caller waits until the main thread has handled the message. A send from
//   the main thread itself calls the handler directly.
// - A post or send to a handle that is 0, to a receiver that is gone, or after shutdown
//   began returns at once and frees the object. A sender waiting on a receiver that goes
//   away (or on a shutdown) is released.
// - Messages of one sender are handled in the order sent: posts and sends go through one
//   queue, and a sender does not go on before its send was handled.
// - A handler that throws does not end the program: the exception goes to the
//   application-wide exception hook (platform/KXAppException.h) and the object is freed.
//
// Delivery runs on the Qt event loop of the main thread (the thread of the
// QCoreApplication), in turns of at most 20 ms so that the windows paint between them;
// `ProcessMessages` drains the queue by hand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

inline constexpr unsigned WM_USER = 1024;

// Base of every object carried by a message. Message classes derive from it so that the
// receiver (or the queue, when the message is dropped) can free them.
class TKXMessageObject {
 public:
  virtual ~TKXMessageObject() = default;
};

// Identifies a receiver. Handles are never reused; 0 means nobody.
using KXHandle = std::int64_t;

struct TKXMessage {
  unsigned Msg = 0;
  std::intptr_t WParam = 0;
  std::intptr_t LParam = 0;
  // The carried object. The handler may take it over (std::move); whatever is left here
  // is freed when the handler returns, also when it throws.
  std::unique_ptr<TKXMessageObject> Object;
  // What a sent message answers to its sender (0 unless the handler sets it).
  std::intptr_t Result = 0;

  // The carried object as its concrete class, or nullptr.
  template <class T>
  T* ObjectAs() const noexcept {
    return dynamic_cast<T*>(Object.get());
  }

  // Takes the carried object over when it is of class T; otherwise it stays here (and is
  // freed with the message) and the result is empty.
  template <class T>
  std::unique_ptr<T> TakeObject() noexcept {
    T* object = ObjectAs<T>();
    if (object) Object.release();
    return std::unique_ptr<T>(object);
  }
};

// A receiver of messages on the main thread, in place of a hidden message window. It is
// registered while it lives; its destruction drops the messages still queued for it
// (freeing their objects) and releases the senders waiting on it.
class TKXMessageWindow {
 public:
  using Handler = std::function<void(TKXMessage& message)>;

  // Create on the main thread. The handler runs on the main thread only.
  explicit TKXMessageWindow(Handler handler);
  ~TKXMessageWindow();
  TKXMessageWindow(const TKXMessageWindow&) = delete;
  TKXMessageWindow& operator=(const TKXMessageWindow&) = delete;

  KXHandle Handle() const noexcept { return handle_; }

 private:
  KXHandle handle_;
};

// Outcome of a send: whether the handler ran, and what it answered.
struct TKXSendResult {
  bool Delivered = false;
  std::intptr_t Result = 0;
};

namespace kx {

// Post: queue the message and return at once. Answers false when it was dropped (handle
// 0, receiver gone, shutdown begun); the object is then already freed.
bool PostMessage(KXHandle to, unsigned msg, std::unique_ptr<TKXMessageObject> object, std::intptr_t wParam,
                 std::intptr_t lParam);
inline bool PostMessage(KXHandle to, unsigned msg, std::intptr_t wParam = 0, std::intptr_t lParam = 0) {
  return PostMessage(to, msg, nullptr, wParam, lParam);
}
inline bool PostMessage(KXHandle to, unsigned msg, std::unique_ptr<TKXMessageObject> object,
                        std::intptr_t lParam = 0) {
  return PostMessage(to, msg, std::move(object), 0, lParam);
}

// Send: wait until the main thread has handled the message (or the receiver went away,
// or shutdown began). From the main thread the handler is called directly.
TKXSendResult SendMessage(KXHandle to, unsigned msg, std::unique_ptr<TKXMessageObject> object, std::intptr_t wParam,
                          std::intptr_t lParam);
inline TKXSendResult SendMessage(KXHandle to, unsigned msg, std::intptr_t wParam = 0, std::intptr_t lParam = 0) {
  return SendMessage(to, msg, nullptr, wParam, lParam);
}
inline TKXSendResult SendMessage(KXHandle to, unsigned msg, std::unique_ptr<TKXMessageObject> object,
                                 std::intptr_t lParam = 0) {
  return SendMessage(to, msg, std::move(object), 0, lParam);
}

// Hand-over of a stream of messages (one per fetched header, one per verdict): posted, so
// that the sender goes on at once and the main thread handles whatever has arrived in one
// turn of its loop, in the order handed over; but once `limit` messages wait in the queue
// the sender waits, as with a send, until its message was handled, so that a sender faster
// than the main thread cannot fill the memory. From the main thread the handler is called
// directly, as by a send. Answers false when the message was dropped (see PostMessage).
// A hundred: the sender is never more than that ahead of the main thread, so that a Stop
// is followed by at most that many rows, all fetched before it, while a sync per hundred
// messages costs nothing worth measuring.
inline constexpr std::size_t kHandOverLimit = 100;
bool HandOverMessage(KXHandle to, unsigned msg, std::unique_ptr<TKXMessageObject> object, std::intptr_t wParam,
                     std::intptr_t lParam, std::size_t limit = kHandOverLimit);

// A hand-over whose wait comes later (HandOverMessage is the two at once):
// `BeginHandOverMessage` queues the message at once, whatever the queue holds, and `Wait`
// then waits as a hand-over does (only when `limit` messages were waiting before it, until
// it was handled) and answers whether it was delivered. For a sender that hands over under a
// lock other threads need meanwhile: it lets go of the lock before it waits, and the message
// still has its place in the queue from the moment the lock was held.
class TKXHandOver {
 public:
  TKXHandOver() = default;
  TKXHandOver(TKXHandOver&&) = default;
  TKXHandOver& operator=(TKXHandOver&&) = default;
  ~TKXHandOver() { Wait(); }
  bool Wait();

 private:
  friend TKXHandOver BeginHandOverMessage(KXHandle, unsigned, std::unique_ptr<TKXMessageObject>, std::intptr_t,
                                          std::intptr_t, std::size_t);
  std::shared_ptr<void> wait_;  // the send to wait for, when the queue was full
  bool delivered_ = false;
};
TKXHandOver BeginHandOverMessage(KXHandle to, unsigned msg, std::unique_ptr<TKXMessageObject> object,
                                 std::intptr_t wParam, std::intptr_t lParam, std::size_t limit = kHandOverLimit);

// Runs `work` on the main thread and waits until it has run, like a send: directly when
// called on the main thread, and served by `WaitServingMessages` too. What it throws goes
// to the exception hook. Answers false when it did not run (shutdown began). Without an
// application object and any receiver there is no main thread yet: it runs at once.
bool RunOnMainThread(const std::function<void()>& work);

// True while `handle` names a live receiver.
bool IsMessageWindow(KXHandle handle);

// From here on every post and send is dropped at once; queued messages are dropped (their
// objects freed) and waiting senders are released. Call when the program ends.
void BeginMessageShutdown();
bool MessageShutdownBegun();
// Lets messages flow again after a shutdown (for tests that run several lifetimes).
void EndMessageShutdown();

// True on the main thread: the thread of the QCoreApplication, or, without one, the
// thread that created the first receiver.
bool IsMainThread();

// Main thread: handles every message queued now (and those they queue in turn).
void ProcessMessages();

// Number of messages waiting in the queue.
std::size_t PendingMessageCount();

// Main thread: waits until `done` answers true or the time-out passes, handling sent
// messages meanwhile (and the posts queued before them, so each sender's order holds).
// This is how the main thread waits for a worker that may be inside a send to it.
// `done` is re-checked whenever `WakeMessageWaiters` is called. Answers `done()`.
bool WaitServingMessages(const std::function<bool()>& done,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
// Wakes `WaitServingMessages` so that it checks its condition again.
void WakeMessageWaiters();

}  // namespace kx
