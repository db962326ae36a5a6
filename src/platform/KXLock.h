#pragma once
// Named locks. Each shared table group has its own lock; the name only serves diagnostics.
// `TKXLock` is a plain mutex; `TKXRecursiveLock` may be entered again by the thread that
// holds it. Both work with std::lock_guard / std::unique_lock / std::scoped_lock, and
// `TKXLockGuard` is the usual RAII guard for either.

#include <pthread.h>

#include <mutex>

class TKXLock {
 public:
  explicit TKXLock(const char* name = "") : name_(name) {}
  TKXLock(const TKXLock&) = delete;
  TKXLock& operator=(const TKXLock&) = delete;

  ~TKXLock() { ::pthread_mutex_destroy(&mutex_); }

  void lock() { ::pthread_mutex_lock(&mutex_); }
  void unlock() { ::pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return ::pthread_mutex_trylock(&mutex_) == 0; }
  // The same under the names the engine code reads best with.
  void Acquire() { lock(); }
  void Release() { unlock(); }
  bool TryAcquire() { return try_lock(); }

  const char* Name() const noexcept { return name_; }

 private:
  // Adaptive: a thread that finds the lock taken spins a little before it sleeps. The
  // tables' locks are held for a few microseconds at a time, so a waiter usually gets
  // the lock without a sleep, and its holder lets go of it without a wake-up call.
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
  const char* name_;
};

class TKXRecursiveLock {
 public:
  explicit TKXRecursiveLock(const char* name = "") : name_(name) {}
  TKXRecursiveLock(const TKXRecursiveLock&) = delete;
  TKXRecursiveLock& operator=(const TKXRecursiveLock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void Acquire() { lock(); }
  void Release() { unlock(); }
  bool TryAcquire() { return try_lock(); }

  const char* Name() const noexcept { return name_; }

 private:
  std::recursive_mutex mutex_;
  const char* name_;
};

// Holds a lock for the life of the guard: `TKXLockGuard guard(BufferLock);`
template <class Lock>
class TKXLockGuard {
 public:
  explicit TKXLockGuard(Lock& lock) : lock_(lock) { lock_.lock(); }
  ~TKXLockGuard() { lock_.unlock(); }
  TKXLockGuard(const TKXLockGuard&) = delete;
  TKXLockGuard& operator=(const TKXLockGuard&) = delete;

 private:
  Lock& lock_;
};
