#include "platform/KXMessages.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/KXAppException.h"

namespace {

// A sender waiting for its message to be handled.
struct SendWait {
  std::condition_variable cv;
  bool done = false;
  bool delivered = false;
  std::intptr_t result = 0;
};

struct Entry {
  KXHandle to = 0;
  TKXMessage message;
  // Null for a posted message. Shared with the sender, so that the main thread can wake
  // it after letting go of the mutex: a sender woken by the mutex's release alone may
  // already have returned by then.
  std::shared_ptr<SendWait> wait;
  const std::function<void()>* call = nullptr;  // work to run on the main thread (to is 0)
};

struct Receiver {
  TKXMessageWindow::Handler handler;
};

// All shared state of the message system, guarded by one mutex. Objects carried by
// dropped messages are always freed after the mutex is released, since their destructors
// may send or post in turn.
struct Dispatcher {
  std::mutex mutex;
  std::condition_variable mainCv;  // wakes the main thread in WaitServingMessages
  std::deque<Entry> queue;
  std::size_t queuedSends = 0;
  std::uint64_t wakeSequence = 0;
  std::unordered_map<KXHandle, std::shared_ptr<Receiver>> receivers;
  KXHandle nextHandle = 1;
  bool shutdown = false;
  bool mainKnown = false;
  std::thread::id mainThread;
  // A drain is queued on the event loop of `wakeApp` and has not run yet.
  bool wakePending = false;
  QCoreApplication* wakeApp = nullptr;
  // The main thread has just handled posts and looks at the queue again in a moment
  // (kLinger), by a timer of this application's loop: posts need not wake it meanwhile.
  QCoreApplication* lingerApp = nullptr;
};

Dispatcher& D() {
  static Dispatcher* dispatcher = new Dispatcher;  // lives to the very end of the process
  return *dispatcher;
}

void DrainBatch();

// Makes sure the main thread will drain the queue. Called with the mutex held; answers
// the application whose loop is to be asked for a drain (nullptr: one is already asked
// for), which the caller does with WakeLoop once it has let go of the mutex: the loop's
// wake-up is a system call, and the main thread should not wait for it to pop the queue.
// A post (not `urgent`) is left to a main thread that lingers: a stream of posts (headers,
// verdicts) is then taken a batch per moment rather than with a wake-up for each few; a
// sender that waits is never kept waiting for the linger.
QCoreApplication* RequestWakeLocked(Dispatcher& d, bool urgent) {
  d.wakeSequence++;
  d.mainCv.notify_all();
  // Without an application object nothing runs a loop; ProcessMessages drains by hand.
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || (d.wakePending && d.wakeApp == app) || (!urgent && d.lingerApp == app)) return nullptr;
  d.wakePending = true;
  d.wakeApp = app;
  return app;
}

// A drain asked for after it was marked pending: at worst it finds the queue empty.
void WakeLoop(QCoreApplication* app) {
  if (app) QMetaObject::invokeMethod(app, &DrainBatch, Qt::QueuedConnection);
}

// Completes a waiting sender. Called with the mutex held; the sender is woken by the
// caller (Notify) after the mutex was released, so that it does not wake only to wait
// for the mutex.
void CompleteLocked(SendWait* wait, bool delivered, std::intptr_t result) {
  if (!wait) return;
  wait->done = true;
  wait->delivered = delivered;
  wait->result = result;
}

void Notify(const std::shared_ptr<SendWait>& wait) {
  if (wait) wait->cv.notify_one();
}

// Queues a sent entry for the main thread, with `lock` held on d.mutex (and held again on
// return), and answers what its sender waits on. The loop's wake-up is asked for with the
// mutex released.
std::shared_ptr<SendWait> QueueSendLocked(Dispatcher& d, std::unique_lock<std::mutex>& lock, Entry entry) {
  auto wait = std::make_shared<SendWait>();
  entry.wait = wait;
  d.queue.push_back(std::move(entry));
  d.queuedSends++;
  if (QCoreApplication* wake = RequestWakeLocked(d, true)) {
    lock.unlock();
    WakeLoop(wake);
    lock.lock();
  }
  return wait;
}

// Waits, with `lock` held on d.mutex, until the main thread completed a sent entry (handled,
// or dropped because its receiver went away or shutdown began).
void WaitForSendLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<SendWait>& wait) {
  wait->cv.wait(lock, [&wait] { return wait->done; });
}

std::shared_ptr<SendWait> QueueAndWaitLocked(Dispatcher& d, std::unique_lock<std::mutex>& lock, Entry entry) {
  std::shared_ptr<SendWait> wait = QueueSendLocked(d, lock, std::move(entry));
  WaitForSendLocked(lock, wait);
  return wait;
}

// Delivers a popped entry to `receiver` (null: its window is gone), unless shutdown had
// begun when it was popped.
void Deliver(Entry& entry, const std::shared_ptr<Receiver>& receiver, bool shutdown) {
  Dispatcher& d = D();
  bool delivered = false;
  if (entry.call) {
    if (!shutdown) {
      delivered = true;
      kx::RunGuarded(*entry.call);
    }
  } else if (receiver && !shutdown) {
    delivered = true;
    try {
      receiver->handler(entry.message);
    } catch (...) {
      kx::HandleCurrentException();
    }
  }
  // The receiver's part ends here: whatever object it left is freed now, before the
  // sender goes on.
  entry.message.Object.reset();
  if (!entry.wait) return;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    CompleteLocked(entry.wait.get(), delivered, entry.message.Result);
  }
  Notify(entry.wait);
}

// Takes the first queued message with its receiver (null when its window is gone) and
// whether shutdown has begun, in one visit to the mutex; false when the queue is empty.
// The main thread delivers it at once: windows go away only on the main thread.
bool PopFront(Entry& out, std::shared_ptr<Receiver>& receiver, bool& shutdown) {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.queue.empty()) return false;
  out = std::move(d.queue.front());
  d.queue.pop_front();
  if (out.wait) d.queuedSends--;
  shutdown = d.shutdown;
  receiver.reset();
  if (!out.call) {
    auto it = d.receivers.find(out.to);
    if (it != d.receivers.end()) receiver = it->second;
  }
  return true;
}

// Pops and delivers the first queued message; false when the queue was empty. Answers in
// `wasSend` whether a sender waited for it.
bool DeliverNext(bool* wasSend = nullptr) {
  Entry entry;
  std::shared_ptr<Receiver> receiver;
  bool shutdown = false;
  if (!PopFront(entry, receiver, shutdown)) return false;
  if (wasSend) *wasSend = entry.wait != nullptr;
  Deliver(entry, receiver, shutdown);
  return true;
}

// One turn of the event loop: handles the messages queued when it started (later ones get
// their own turn, so a flood of messages cannot starve the rest of the loop), for at most
// kDrainSlice: what is left then gets the next turn, after the windows have painted and
// taken their input. A stream of headers therefore never holds the windows still, and no
// handler needs to turn the loop itself (which would let the next message of the stream be
// handled inside it, before the one in hand).
constexpr auto kDrainSlice = std::chrono::milliseconds(20);
// After a turn that handled messages the loop looks at the queue again this much later,
// unasked: a worker streaming rows then posts without waking the main thread for each
// few of them, and the rows still appear within a millisecond or so. A turn that finds
// nothing ends the lingering.
constexpr auto kLinger = std::chrono::milliseconds(1);

void DrainBatch() {
  Dispatcher& d = D();
  std::size_t count;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.wakePending = false;
    d.lingerApp = nullptr;
    count = d.queue.size();
  }
  const auto until = std::chrono::steady_clock::now() + kDrainSlice;
  std::size_t handled = 0;
  for (; handled < count; ++handled) {
    if (!DeliverNext()) break;
    if (handled + 1 < count && std::chrono::steady_clock::now() >= until) {
      ++handled;
      break;
    }
  }
  QCoreApplication* wake = nullptr;
  QCoreApplication* linger = nullptr;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.queue.empty()) {
      wake = RequestWakeLocked(d, true);
    } else if (handled > 0 && !d.shutdown) {
      linger = d.lingerApp = QCoreApplication::instance();
    }
  }
  WakeLoop(wake);
  if (linger) QTimer::singleShot(kLinger, Qt::PreciseTimer, linger, &DrainBatch);
}

bool OnMainThreadLocked(const Dispatcher& d) {
  if (QCoreApplication* app = QCoreApplication::instance()) return QThread::currentThread() == app->thread();
  return d.mainKnown && d.mainThread == std::this_thread::get_id();
}

// Removes the queued messages that `match` selects, releasing their senders; the entries
// are returned so that their objects are freed after the mutex is released.
template <class Match>
std::vector<Entry> ExtractLocked(Dispatcher& d, Match match) {
  std::vector<Entry> dropped;
  for (auto it = d.queue.begin(); it != d.queue.end();) {
    if (match(*it)) {
      if (it->wait) {
        d.queuedSends--;
        CompleteLocked(it->wait.get(), false, 0);
        it->wait->cv.notify_one();
        it->wait.reset();
      }
      dropped.push_back(std::move(*it));
      it = d.queue.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

// A message for `to` as a post or a send carries it.
Entry MakeEntry(KXHandle to, unsigned msg, std::unique_ptr<TKXMessageObject> object, std::intptr_t wParam,
                std::intptr_t lParam) {
  Entry entry;
  entry.to = to;
  entry.message.Msg = msg;
  entry.message.WParam = wParam;
  entry.message.LParam = lParam;
  entry.message.Object = std::move(object);
  return entry;
}

// Queues a post with `lock` held on d.mutex, and lets go of the mutex before the loop is
// woken. False when it was dropped (shutdown, or the receiver is gone); `object` is then
// left to the caller to free, after the mutex.
bool PostLocked(Dispatcher& d, std::unique_lock<std::mutex>& lock, KXHandle to, unsigned msg,
                std::unique_ptr<TKXMessageObject>& object, std::intptr_t wParam, std::intptr_t lParam) {
  if (d.shutdown || d.receivers.find(to) == d.receivers.end()) {
    lock.unlock();
    return false;
  }
  d.queue.push_back(MakeEntry(to, msg, std::move(object), wParam, lParam));
  QCoreApplication* wake = RequestWakeLocked(d, false);
  lock.unlock();
  WakeLoop(wake);
  return true;
}

}  // namespace

TKXMessageWindow::TKXMessageWindow(Handler handler) {
  Dispatcher& d = D();
  auto receiver = std::make_shared<Receiver>();
  receiver->handler = std::move(handler);
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.mainKnown) {
    d.mainKnown = true;
    d.mainThread = std::this_thread::get_id();
  }
  handle_ = d.nextHandle++;
  d.receivers.emplace(handle_, std::move(receiver));
}

TKXMessageWindow::~TKXMessageWindow() {
  Dispatcher& d = D();
  std::vector<Entry> dropped;
  std::shared_ptr<Receiver> receiver;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    auto it = d.receivers.find(handle_);
    if (it != d.receivers.end()) {
      receiver = std::move(it->second);
      d.receivers.erase(it);
    }
    KXHandle handle = handle_;
    dropped = ExtractLocked(d, [handle](const Entry& e) { return e.to == handle; });
  }
  // `dropped` and `receiver` are released here, outside the lock.
}

namespace kx {

bool PostMessage(KXHandle to, unsigned msg, std::unique_ptr<TKXMessageObject> object, std::intptr_t wParam,
                 std::intptr_t lParam) {
  if (to == 0) return false;
  Dispatcher& d = D();
  std::unique_lock<std::mutex> lock(d.mutex);
  return PostLocked(d, lock, to, msg, object, wParam, lParam);  // a dropped `object` is freed on return
}

TKXSendResult SendMessage(KXHandle to, unsigned msg, std::unique_ptr<TKXMessageObject> object, std::intptr_t wParam,
                          std::intptr_t lParam) {
  TKXSendResult outcome;
  if (to == 0) return outcome;
  Dispatcher& d = D();
  std::unique_lock<std::mutex> lock(d.mutex);
  auto it = d.receivers.find(to);
  if (d.shutdown || it == d.receivers.end()) {
    lock.unlock();
    return outcome;
  }
  if (OnMainThreadLocked(d)) {
    // The main thread is the receiver's own thread: call the handler directly.
    std::shared_ptr<Receiver> receiver = it->second;
    lock.unlock();
    TKXMessage message = MakeEntry(to, msg, std::move(object), wParam, lParam).message;
    try {
      receiver->handler(message);
    } catch (...) {
      HandleCurrentException();
    }
    message.Object.reset();
    outcome.Delivered = true;
    outcome.Result = message.Result;
    return outcome;
  }
  const std::shared_ptr<SendWait> wait =
      QueueAndWaitLocked(d, lock, MakeEntry(to, msg, std::move(object), wParam, lParam));
  outcome.Delivered = wait->delivered;
  outcome.Result = wait->result;
  return outcome;
}

bool HandOverMessage(KXHandle to, unsigned msg, std::unique_ptr<TKXMessageObject> object, std::intptr_t wParam,
                     std::intptr_t lParam, std::size_t limit) {
  return BeginHandOverMessage(to, msg, std::move(object), wParam, lParam, limit).Wait();
}

TKXHandOver BeginHandOverMessage(KXHandle to, unsigned msg, std::unique_ptr<TKXMessageObject> object,
                                 std::intptr_t wParam, std::intptr_t lParam, std::size_t limit) {
  TKXHandOver handOver;
  if (to == 0) return handOver;
  Dispatcher& d = D();
  std::unique_lock<std::mutex> lock(d.mutex);
  if (OnMainThreadLocked(d)) {
    lock.unlock();
    handOver.delivered_ = SendMessage(to, msg, std::move(object), wParam, lParam).Delivered;
    return handOver;
  }
  if (d.queue.size() < limit) {
    handOver.delivered_ = PostLocked(d, lock, to, msg, object, wParam, lParam);  // a dropped `object` is freed on return
    return handOver;
  }
  // The queue is full: queued as a send, whose sender waits in Wait.
  if (d.shutdown || d.receivers.find(to) == d.receivers.end()) return handOver;
  handOver.wait_ = QueueSendLocked(d, lock, MakeEntry(to, msg, std::move(object), wParam, lParam));
  return handOver;
}

bool TKXHandOver::Wait() {
  if (!wait_) return delivered_;
  const std::shared_ptr<SendWait> wait = std::static_pointer_cast<SendWait>(std::move(wait_));
  wait_.reset();
  Dispatcher& d = D();
  std::unique_lock<std::mutex> lock(d.mutex);
  WaitForSendLocked(lock, wait);
  delivered_ = wait->delivered;
  return delivered_;
}

bool RunOnMainThread(const std::function<void()>& work) {
  Dispatcher& d = D();
  std::unique_lock<std::mutex> lock(d.mutex);
  if (d.shutdown) return false;
  if (OnMainThreadLocked(d) || (!QCoreApplication::instance() && !d.mainKnown)) {
    lock.unlock();
    RunGuarded(work);
    return true;
  }
  Entry entry;
  entry.call = &work;
  return QueueAndWaitLocked(d, lock, std::move(entry))->delivered;
}

bool IsMessageWindow(KXHandle handle) {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> lock(d.mutex);
  return d.receivers.find(handle) != d.receivers.end();
}

void BeginMessageShutdown() {
  Dispatcher& d = D();
  std::vector<Entry> dropped;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.shutdown = true;
    dropped = ExtractLocked(d, [](const Entry&) { return true; });
    d.wakeSequence++;
    d.mainCv.notify_all();
  }
}

bool MessageShutdownBegun() {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> lock(d.mutex);
  return d.shutdown;
}

void EndMessageShutdown() {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.shutdown = false;
}

bool IsMainThread() {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> lock(d.mutex);
  return OnMainThreadLocked(d);
}

void ProcessMessages() {
  if (!IsMainThread()) return;
  while (DeliverNext()) {
  }
}

std::size_t PendingMessageCount() {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> lock(d.mutex);
  return d.queue.size();
}

bool WaitServingMessages(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  Dispatcher& d = D();
  const bool unlimited = timeout == std::chrono::milliseconds::max();
  const Clock::time_point deadline = unlimited ? Clock::time_point::max() : Clock::now() + timeout;
  const bool serve = IsMainThread();
  std::unique_lock<std::mutex> lock(d.mutex);
  for (;;) {
    std::uint64_t seen = d.wakeSequence;
    lock.unlock();
    if (done()) return true;
    if (serve) {
      // Handle the queue up to and including the first waiting send; the posts before it
      // come first so that every sender's order holds.
      bool served = false;
      for (;;) {
        bool sendQueued;
        {
          std::lock_guard<std::mutex> guard(d.mutex);
          sendQueued = d.queuedSends > 0;
        }
        if (!sendQueued) break;
        bool wasSend = false;
        if (!DeliverNext(&wasSend)) break;
        served = true;
        if (wasSend) break;
      }
      if (served) {
        lock.lock();
        continue;
      }
    }
    lock.lock();
    if (d.wakeSequence != seen || (serve && d.queuedSends > 0)) continue;
    if (unlimited) {
      d.mainCv.wait(lock);
    } else {
      if (Clock::now() >= deadline) {
        lock.unlock();
        return done();
      }
      d.mainCv.wait_until(lock, deadline);
    }
  }
}

void WakeMessageWaiters() {
  Dispatcher& d = D();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.wakeSequence++;
  d.mainCv.notify_all();
}

}  // namespace kx
