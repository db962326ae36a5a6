/*
 * Turns the messages a window receives into lists that a test can read later. The handler fills
 * the lists under a mutex, on whichever thread it runs, and the accessors hand out copies made
 * under the same mutex, so a test may read while messages still arrive.
 */
#pragma once
// A stand-in for the controller window: records every message sent or posted to it, with
// copies of the objects they carry.

#include <mutex>
#include <string>
#include <vector>

#include "data/KXPKMessage.h"
#include "platform/KXMessages.h"

namespace kxbuffertest {

// Records every message sent or posted to it, with copies of the objects it carries.
class Recorder {
 public:
  struct Record {
    unsigned Msg = 0;
    std::intptr_t WParam = 0;
    std::intptr_t LParam = 0;
    bool OnMainThread = false;
  };

  Recorder()
      : window_([this](TKXMessage& m) {
          std::lock_guard<std::mutex> lock(mutex_);
          records_.push_back({m.Msg, m.WParam, m.LParam, kx::IsMainThread()});
          // Copied by value, so the entry does not depend on how long the message keeps its
          // object.
          if (auto* h = m.ObjectAs<TKXMessageHeader>()) headers_.push_back(*h);
          if (auto* s = m.ObjectAs<TKXMessageSpam>()) verdicts_.push_back(*s);
          if (auto* s = m.ObjectAs<TKXMessageStatus>()) statuses_.push_back(*s);
          if (auto* e = m.ObjectAs<TKXMessageError>()) errors_.push_back(e->Text);
        }) {}

  KXHandle Handle() const { return window_.Handle(); }
  std::vector<Record> Records() const { return Locked(records_); }
  std::vector<TKXMessageHeader> Headers() const { return Locked(headers_); }
  std::vector<TKXMessageSpam> Verdicts() const { return Locked(verdicts_); }
  std::vector<TKXMessageStatus> Statuses() const { return Locked(statuses_); }
  std::vector<std::string> Errors() const { return Locked(errors_); }
  // Also true when nothing was recorded, so a test should check the number of records as well.
  bool AllOnMainThread() const {
    for (const Record& r : Records())
      if (!r.OnMainThread) return false;
    return true;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
    headers_.clear();
    verdicts_.clear();
    statuses_.clear();
    errors_.clear();
  }

 private:
  // The return value is copied before the lock is released; returning a reference would let it be
  // read unguarded.
  template <class T>
  T Locked(const T& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value;
  }
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::vector<TKXMessageHeader> headers_;
  std::vector<TKXMessageSpam> verdicts_;
  std::vector<TKXMessageStatus> statuses_;
  std::vector<std::string> errors_;
  // Declared last, so it is created after the mutex and lists its handler uses and destroyed
  // before them.
  TKXMessageWindow window_;
};

}  // namespace kxbuffertest
