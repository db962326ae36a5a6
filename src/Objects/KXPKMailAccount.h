#pragma once
// The account worker: the one thread that talks to the user's mail servers during a run.
//
// It sleeps on the worker event. When the controller switches the check, bounce or delete
// phase on for the account loaded into the current-account record, it runs one pass for
// that account:
//   - check: every waiting header (never a body) over POP3 or IMAP goes to the header
//     buffer, with what names the message on its server (UIDL, or UID and UIDVALIDITY, and
//     its Message-ID). A message whose header the server refuses, or a folder whose name
//     cannot be sent, is passed over with an error line; the rest is still checked;
//   - bounce: one returned-mail letter over SMTP for every row of the account marked for
//     bouncing; a letter that could not be sent keeps its row's mark;
//   - delete: the marked messages go on the incoming server, in a new session. Each one is
//     first confirmed to be the message that was judged (the mailbox may have changed
//     since the check; POP3 compares the Message-ID as well as the UIDL, which a rebuilt
//     mailbox may hand to another message); one that no longer matches is left alone with
//     an error line. Nothing but the judged messages is expunged: a message that another
//     program flagged \Deleted stays. Rows leave the list as deleted only once the server
//     has committed the deletion (POP3: QUIT answered +OK; IMAP: EXPUNGE done).
// At the end of a pass it switches its own pass off and reports it done, both by the pass's
// number, so that the end of an old pass can never end a new run's phase.
//
// THREADS. The worker's own thread creates, uses, disconnects and frees the three clients.
// DisconnectAll (main thread: Stop, Skip, shutdown) only aborts their connections, which
// makes the exchange in progress fail at once; a pass that sees the abort ends with an
// error line. The worker reads the phase flags and the current-account record without a
// lock; header-buffer calls take the buffer's lock inside the buffer, and the worker never
// holds it while it ends a pass.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Objects/KXPKDataMailBuffer.h"
#include "Objects/KXPKPostkeeper.h"
#include "data/KXPKCurrentAccount.h"
#include "platform/KXException.h"

class TKXMlPOP3;
class TMlIMAP4;
class TMlSMTP;
class TMlMessage;
class TKXLineConnection;

// The server did not confirm a deletion; the messages' rows stay in the list.
KX_DECLARE_EXCEPTION(EKXDeleteNotCommitted, EMlException)

// What the worker reads from its controller. The controller owns every member and
// outlives the worker.
struct TKXMailAccountContext {
  const std::atomic<bool>& CheckPhase;
  const std::atomic<bool>& BouncePhase;
  const std::atomic<bool>& DeletePhase;
  // Manual-reset; set while one of the three phases is on.
  TKXEvent& WorkerEvent;
  // The pass to run now (kind and number), read under the phase lock.
  std::function<TKXPass()> CurrentPass;
  // Switches the pass's phase off, unless another pass has begun meanwhile.
  std::function<void(const TKXPass&)> EndPass;
  // Reports the pass done to the controller window unless the run was stopped.
  std::function<void(const TKXPass&)> PostPhaseDone;
  TdmMailBuffer& Buffer;
  const TKXCurrentAccount& Account;
};

class TKXMailAccount : public TKXAccountWorker {
 public:
  // Created suspended, one step below normal priority; Start() runs it.
  explicit TKXMailAccount(const TKXMailAccountContext& context);
  // The program's worker: the controller's flags and pass calls, the process's header
  // buffer and current-account record.
  explicit TKXMailAccount(TKXPostkeeper& controller) : TKXMailAccount(ContextOf(controller)) {}
  // Asks the thread to end, aborts an exchange in progress, wakes it and waits for it.
  ~TKXMailAccount() override;

  static TKXMailAccountContext ContextOf(TKXPostkeeper& controller) {
    return TKXMailAccountContext{controller.CheckPhase,
                                 controller.BouncePhase,
                                 controller.DeletePhase,
                                 controller.WorkerEvent,
                                 [&controller] { return controller.CurrentPass(); },
                                 [&controller](const TKXPass& pass) { controller.EndPass(pass); },
                                 [&controller](const TKXPass& pass) { controller.PostPhaseDone(pass); },
                                 *dmMailBuffer,
                                 *CurrentAccount};
  }

  // Any thread, at any moment: aborts the connections of the three clients, so that a
  // blocked exchange fails at once, and makes the running pass end with an error line.
  // A commit under way (the QUIT after POP3 deletions, an IMAP EXPUNGE) is let finish
  // unless the thread is ending: cut off, the server may have deleted what the list keeps.
  // Never throws; the worker's own thread disconnects and frees the clients.
  void DisconnectAll() noexcept override;

  // Passes run to their end (whatever their outcome), for tests and probes.
  int PassesRun() const noexcept { return passesRun_.load(); }
  // Passes taken up; equal to PassesRun when none is under way.
  int PassesBegun() const noexcept { return passesBegun_.load(); }

 protected:
  void Execute() override;

 private:
  void CreateClients();
  void FreeClients() noexcept;
  void RunPass(const TKXPass& pass);

  // The passes; each answers the client it used, for the final step to disconnect.
  TKXLineConnection* CheckPass(const TKXPass& pass);
  TKXLineConnection* BouncePass(const TKXPass& pass);
  TKXLineConnection* DeletePass(const TKXPass& pass);
  void FetchPOP3Headers(const TKXPass& pass);
  void FetchIMAPHeaders(const TKXPass& pass);
  void ReadIMAPFolder(const TKXPass& pass, const std::string& folder, TMlMessage& message);
  void DeletePOP3Messages(const TKXPass& pass);
  void DeleteIMAPMessages(const TKXPass& pass);

  // Connects the POP3 or IMAP client to the current account's incoming server.
  void ConnectIncoming(TKXLineConnection& client);
  // Raises EMlNotConnected when DisconnectAll was called since the pass began.
  void CheckAborted() const;
  // Runs `commit` (an exchange that makes deletions take effect) out of DisconnectAll's
  // reach; raises like CheckAborted when an abort came first.
  void RunCommit(const std::function<void()>& commit);
  // Whether the pass may go on: its phase is on, it is still the running pass and the
  // thread is not ending. Raises like CheckAborted after DisconnectAll.
  bool Continue(const TKXPass& pass) const;
  std::string ErrorLine(const std::string& text) const;

  TKXMailAccountContext context_;
  // Copies of the current account and its name, taken when a pass starts.
  TKXCurrentAccount account_;
  std::string accountName_;

  // Guards the client pointers against DisconnectAll while the thread creates or frees them.
  std::mutex clientLock_;
  std::unique_ptr<TKXMlPOP3> pop3_;
  std::unique_ptr<TMlIMAP4> imap_;
  std::unique_ptr<TMlSMTP> smtp_;
  bool committing_ = false;  // under clientLock_

  // Counts DisconnectAll calls; a pass remembers the count it began with.
  std::atomic<std::uint64_t> aborts_{0};
  std::uint64_t passAborts_ = 0;
  std::uint64_t lastPassId_ = 0;
  std::atomic<int> passesRun_{0};
  std::atomic<int> passesBegun_{0};
};
