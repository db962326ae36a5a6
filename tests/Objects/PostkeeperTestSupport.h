#pragma once
// A controller on a test data folder with a scripted account worker: the worker runs the
// same passes over the header buffer as the real one, with the mailboxes given by the test
// instead of servers. It can be held in the middle of a mailbox, where Stop and Skip (its
// DisconnectAll) make the exchange fail as a cut connection would.

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Objects/KXPKAntiSpam.h"
#include "Objects/KXPKDataMailBuffer.h"
#include "Objects/KXPKPostkeeper.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataMail.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXException.h"
#include "platform/KXMessages.h"
#include "platform/desktop/KXDesktop.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlStream.h"

namespace kxpktest {

inline std::unique_ptr<TMlMessage> ParseHeader(const std::string& header) {
  auto message = std::make_unique<TMlMessage>();
  TMlStringLineSource source(header + "\r\n");
  try {
    MlReceiveHeader(source, *message);
  } catch (const EMlEmailParseError&) {
  }
  return message;
}

// A header from `from` with a relay line that holds no public address.
inline std::string Header(const std::string& from, const std::string& subject, int n = 1) {
  return "Received: from relay.test (relay.test [10.0.0.9]) by mx.test;\r\n"
         "\tSat, 6 Jan 2007 10:00:00 +0100\r\n"
         "From: " + from + "\r\n"
         "To: me@account.test\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Sat, 6 Jan 2007 09:59:00 +0100\r\n"
         "Message-ID: <" + std::to_string(n) + "." + subject + "@test>\r\n";
}

class ScriptedWorker : public TKXAccountWorker {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, std::vector<std::string>> mailboxes;  // by account name
    std::map<std::string, std::string> failures;                // account name -> error text of its check
    int holdAt = 0;        // hold the check before this message number (0: never)
    bool holding = false;  // a check is held there now
    bool release = false;
    std::atomic<int> disconnects{0};
    std::vector<std::string> letters;  // "account: to" of every letter sent
    std::vector<std::string> deleted;  // "account: subject" of every message deleted
    std::vector<TKXPass> passes;       // every pass run

    bool Holding() {
      std::lock_guard<std::mutex> lock(mutex);
      return holding;
    }
    // Held, and everything the check handed over before it was taken in by the main thread
    // (the caller runs the messages, as RunUntil does).
    bool HeldAndTakenIn() { return Holding() && kx::PendingMessageCount() == 0; }
    // Lets a held check go on.
    void Release() {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
      cv.notify_all();
    }
  };

  ScriptedWorker(TKXPostkeeper& controller, std::shared_ptr<Shared> shared)
      : pk_(controller), shared_(std::move(shared)) {}
  ~ScriptedWorker() override {
    Terminate();
    pk_.WorkerEvent.SetEvent();
    DisconnectAll();
    if (Started() && !Finished()) WaitFor();
  }

  void DisconnectAll() noexcept override {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->disconnects;
    cut_ = true;
    shared_->cv.notify_all();
  }

 protected:
  void Execute() override {
    while (!Terminated()) {
      pk_.WorkerEvent.WaitFor();
      if (Terminated()) break;
      const TKXPass pass = pk_.CurrentPass();
      if (!pass) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        cut_ = false;
        shared_->passes.push_back(pass);
      }
      const std::string account = CurrentAccount->Name;
      std::string error;
      try {
        if (pass.Kind == pkPassCheck) {
          Check(account);
        } else if (pass.Kind == pkPassBounce) {
          Bounce(account);
        } else {
          Delete(account);
        }
      } catch (const std::exception& e) {
        error = account + ": " + e.what();
      }
      pk_.EndPass(pass);
      pk_.PostPhaseDone(pass);
      if (!error.empty() && !Terminated()) PostError(error);
    }
  }

 private:
  void Cut() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (cut_) throw EMlNotConnected("Not connected.");
  }

  void Check(const std::string& account) {
    dmMailBuffer->DropAccount();
    std::vector<std::string> mailbox;
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      auto failure = shared_->failures.find(account);
      if (failure != shared_->failures.end()) throw EMlException(failure->second);
      mailbox = shared_->mailboxes[account];
    }
    const int count = static_cast<int>(mailbox.size());
    for (int n = 1; n <= count; ++n) {
      {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        if (shared_->holdAt == n) {
          shared_->holding = true;
          shared_->cv.notify_all();
          shared_->cv.wait(lock, [this] { return shared_->release || cut_; });
          shared_->holding = false;
          shared_->release = false;
        }
      }
      Cut();
      auto message = ParseHeader(mailbox[n - 1]);
      dmMailBuffer->AddHeader(n, count, "", 2048, *message);
      if (!pk_.CheckPhase || Terminated()) break;
    }
  }

  void Bounce(const std::string& account) {
    TMlMessage letter;
    for (;;) {
      Cut();
      if (!pk_.BouncePhase || Terminated()) break;
      const int32_t id = dmMailBuffer->NextToBounce(CurrentAccount->Host, CurrentAccount->UserName, letter);
      if (id < 0) break;
      {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->letters.push_back(account + ": " + letter.Recipients.EMailAddresses());
      }
      dmMailBuffer->MarkBounced(id);
    }
  }

  void Delete(const std::string& account) {
    try {
      for (;;) {
        Cut();
        if (!pk_.DeletePhase || Terminated()) break;
        int32_t msgNum = 0;
        std::string folder;
        const int32_t id = dmMailBuffer->NextToDelete(CurrentAccount->Host, CurrentAccount->UserName, msgNum, folder);
        if (id < 0) break;
        std::string header;
        dmMailBuffer->GetHeaderInfo(id, header);
        {
          std::lock_guard<std::mutex> lock(shared_->mutex);
          const size_t at = header.find("Subject: ");
          shared_->deleted.push_back(account + ": " +
                                     header.substr(at + 9, header.find_first_of("\r\n", at) - at - 9));
        }
        dmMailBuffer->MarkDeleted(id);
      }
    } catch (...) {
      dmMailBuffer->RenumberMessages(CurrentAccount->Host, CurrentAccount->UserName);
      throw;
    }
    dmMailBuffer->RenumberMessages(CurrentAccount->Host, CurrentAccount->UserName);
  }

  TKXPostkeeper& pk_;
  std::shared_ptr<Shared> shared_;
  bool cut_ = false;  // under shared_->mutex
};

// Runs the main thread's loop until `done` holds or the time is up.
inline bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    kx::ProcessMessages();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Lets whatever is queued for the main thread run for a moment.
inline void Settle(std::chrono::milliseconds time = std::chrono::milliseconds(100)) {
  RunUntil([] { return false; }, time);
}

// No block-list server in use: undecided headers get a not-listed verdict at once.
inline void UseNoBlockLists(TdmAntiSpam& antiSpam) {
  {
    TKXLockGuard guard(antiSpam.RBLLock);
    antiSpam.cdsRBL.EmptyDataSet();
  }
  antiSpam.CloneRBLServers();
}

inline void AddAccount(const std::string& name, const std::string& email, bool manage = true,
                       bool autoProcess = false) {
  TKXDataSet& a = dmMail->cdsAccount;
  a.Append();
  a.FieldByName("Account").SetAsString(name);
  a.FieldByName("Email").SetAsString(email);
  a.FieldByName("POP3").SetAsString("pop." + name + ".test");
  a.FieldByName("SMTP").SetAsString("smtp." + name + ".test");
  a.FieldByName("POP3UserName").SetAsString(name);
  a.FieldByName("POP3TempPwd").SetAsString("secret");
  a.FieldByName("POP3Port").SetAsInteger(110);
  a.FieldByName("ManageMail").SetAsBoolean(manage);
  a.FieldByName("AutoProcess").SetAsBoolean(autoProcess);
  a.Post();
}

}  // namespace kxpktest
