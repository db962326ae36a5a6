/*
 * Runs Execute on a std::thread and settles who joins the thread and frees the object. An ordinary
 * thread sets finished_ and wakes the waiters, and its owner joins it in WaitFor. A
 * free-on-terminate thread deletes its object and leaves its handle in a shared list, to be joined
 * by the next such Start or by WaitForFreeThreads.
 */
#include "platform/KXThread.h"

#include <condition_variable>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/KXException.h"
#include "platform/KXMessages.h"

namespace {

// The free-on-terminate threads: how many still run, and the handles of those that ended,
// waiting to be joined.
struct FreeThreads {
  std::mutex mutex;
  int running = 0;
  std::vector<std::thread> finished;
};

FreeThreads& Free() {
  static FreeThreads* threads = new FreeThreads;  // used by threads up to the process end
  return *threads;
}

// Swaps the handles out under the lock and joins them outside it, so that ending threads can still
// take the mutex meanwhile.
void JoinFinished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(Free().mutex);
    finished.swap(Free().finished);
  }
  for (auto& thread : finished)
    if (thread.joinable()) thread.join();
}

void ReportLost(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", ExceptionLine(e).c_str());
  } catch (...) {
    std::fputs("Exception: unknown exception in a thread\n", stderr);
  }
}

}  // namespace

TKXThread::~TKXThread() {
  // A self-freeing thread gets here with thread_ already moved out by Run, so it skips WaitFor,
  // which would throw.
  if (started_.load() && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    Terminate();
    WaitFor();
  }
}

void TKXThread::Start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  const bool freeThread = freeOnTerminate_;
  if (freeThread) {
    JoinFinished();
    std::lock_guard<std::mutex> lock(Free().mutex);
    // Counted before the launch, so WaitForFreeThreads cannot miss a thread that is just starting;
    // the catch takes it back.
    Free().running++;
  }
  try {
    std::lock_guard<std::mutex> lock(handleMutex_);
    thread_ = std::thread(&TKXThread::Run, this);
  } catch (...) {
    started_.store(false);
    if (freeThread) {
      std::lock_guard<std::mutex> lock(Free().mutex);
      Free().running--;
    }
    throw;
  }
}

// Passing through handleMutex_ first makes the thread wait until Start has stored its handle;
// otherwise the move below could find thread_ still empty.
void TKXThread::Run(TKXThread* self) {
  { std::lock_guard<std::mutex> barrier(self->handleMutex_); }
  try {
    self->Execute();
  } catch (...) {
    self->fatal_ = std::current_exception();
  }
  if (!self->freeOnTerminate_) {
    self->finished_.store(true);
    kx::WakeMessageWaiters();
    return;  // the owner joins and frees the object
  }
  // Moved out before the delete, because destroying a joinable std::thread ends the program.
  std::thread handle = std::move(self->thread_);
  // Nobody reads the fate of a thread that frees itself, so an escaped error is at least
  // written where a developer sees it.
  if (self->fatal_) ReportLost(self->fatal_);
  delete self;
  {
    std::lock_guard<std::mutex> lock(Free().mutex);
    // Handle and count change under one lock, so whoever sees running at 0 also finds the last
    // handle to join.
    Free().finished.push_back(std::move(handle));
    Free().running--;
  }
  kx::WakeMessageWaiters();
}

namespace {
const char kWaitForItself[] = "A thread cannot wait for itself";
const char kWaitForSelfFreeing[] = "Cannot wait for a thread that frees itself";
}  // namespace

void TKXThread::WaitFor() {
  if (freeOnTerminate_) throw EOSError(kWaitForSelfFreeing);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) throw EOSError(kWaitForItself);
  kx::WaitServingMessages([this] { return finished_.load(); });
  thread_.join();
}

bool TKXThread::WaitFor(std::chrono::milliseconds timeout) {
  if (freeOnTerminate_) throw EOSError(kWaitForSelfFreeing);
  // Without a handle, true means never started or already joined.
  if (!thread_.joinable()) return finished_.load() || !started_.load();
  if (thread_.get_id() == std::this_thread::get_id()) throw EOSError(kWaitForItself);
  if (!kx::WaitServingMessages([this] { return finished_.load(); }, timeout)) return false;
  thread_.join();
  return true;
}

bool TKXThread::WaitForFreeThreads(std::chrono::milliseconds timeout) {
  bool done = kx::WaitServingMessages(
      [] {
        std::lock_guard<std::mutex> lock(Free().mutex);
        return Free().running == 0;
      },
      timeout);
  JoinFinished();
  return done;
}

int TKXThread::RunningFreeThreads() {
  std::lock_guard<std::mutex> lock(Free().mutex);
  return Free().running;
}
