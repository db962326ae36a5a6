#pragma once
// Worker threads. A thread object runs `Execute` on its own thread; the loop inside checks
// `Terminated()` and sleeps on events between pieces of work.
//
//   class TKXSync : public TKXThread {
//    protected:
//     void Execute() override { ... }
//   };
//   auto* sync = new TKXSync;                  // created suspended
//   sync->SetFreeOnTerminate(true);
//   sync->Start();
//
// A thread object is always created suspended (its `Execute` must not run before the
// derived object is complete); `Create` builds one and starts it at once when asked.
// A class that owns a running thread waits for it in its own destructor (`Terminate`,
// wake it, `WaitFor`), since `Execute` uses the derived object.
//
// A free-on-terminate thread deletes itself when `Execute` returns; nobody may touch it
// after `Start`. Such threads are still counted, so shutdown can wait for every one of
// them (`WaitForFreeThreads`) and none outlives the data it uses.
//
// `WaitFor` called on the main thread keeps handling sent messages while it waits, so a
// worker that is inside a send to the main thread can finish.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

enum class TKXThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class TKXThread {
 public:
  TKXThread() = default;
  // A thread that still runs is asked to terminate and waited for; see above.
  virtual ~TKXThread();

  // Builds a T with `args`; starts it unless `createSuspended`.
  template <class T, class... Args>
  static T* Create(bool createSuspended, Args&&... args) {
    T* thread = new T(std::forward<Args>(args)...);
    if (!createSuspended) thread->Start();
    return thread;
  }
  TKXThread(const TKXThread&) = delete;
  TKXThread& operator=(const TKXThread&) = delete;

  // Starts a suspended thread; does nothing when it already started.
  void Start();
  // Asks the thread to end; `Execute` must check `Terminated()`.
  void Terminate() noexcept { terminated_.store(true); }
  bool Terminated() const noexcept { return terminated_.load(); }
  bool Started() const noexcept { return started_.load(); }
  bool Finished() const noexcept { return finished_.load(); }

  // Waits until `Execute` has returned and joins the thread. On the main thread, sent
  // messages are handled meanwhile. Not allowed for free-on-terminate threads.
  void WaitFor();
  // Waits at most `timeout`; answers true when the thread finished (and was joined).
  bool WaitFor(std::chrono::milliseconds timeout);

  void SetFreeOnTerminate(bool value) noexcept { freeOnTerminate_ = value; }
  bool FreeOnTerminate() const noexcept { return freeOnTerminate_; }

  // Priority hint. The engine's threads name one; the scheduler's default serves on this
  // platform, so the value is only kept.
  void SetPriority(TKXThreadPriority priority) noexcept { priority_ = priority; }
  TKXThreadPriority Priority() const noexcept { return priority_; }

  // The exception that escaped `Execute`, if any (the thread then ended).
  std::exception_ptr FatalException() const noexcept { return fatal_; }

  // Shutdown: waits until every started free-on-terminate thread has ended (handling sent
  // messages when called on the main thread). Answers false when the time-out passed.
  static bool WaitForFreeThreads(std::chrono::milliseconds timeout = std::chrono::milliseconds::max());
  // Number of free-on-terminate threads that have been started and not yet ended.
  static int RunningFreeThreads();

 protected:
  virtual void Execute() = 0;

 private:
  static void Run(TKXThread* self);

  std::thread thread_;
  std::mutex handleMutex_;  // orders the thread's start against `Start` storing its handle
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  bool freeOnTerminate_ = false;
  TKXThreadPriority priority_ = TKXThreadPriority::tpNormal;
  std::exception_ptr fatal_;
};
