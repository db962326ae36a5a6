#pragma once
// Named locks. Each shared table group has its own lock; the name only serves diagnostics.
// `TKXLock` is a plain mutex; `TKXRecursiveLock` may be entered again by the thread that
// holds it. Both work with std::lock_guard / std::unique_lock / std::scoped_lock, and
// `TKXLockGuard` is the usual RAII guard for either.

#include <mutex>

class TKXLock {
 public:
  explicit TKXLock(const char* name = "") : name_(name) {}
  TKXLock(const TKXLock&) = delete;
  TKXLock& operator=(const TKXLock&) = delete;

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }
  // The same under the names the engine code reads best with.
  void Acquire() { lock(); }
  void Release() { unlock(); }
  bool TryAcquire() { return try_lock(); }

  const char* Name() const noexcept { return name_; }

 private:
  std::mutex mutex_;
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
