#pragma once
// The engine's conductor: one per process (gPostkeeper). It owns the controller window
// (the one door through which the worker threads reach the main thread), the phase flags
// with the lock that guards their setters, the two events that wake the workers, the
// workers themselves, the six status texts and the timer of scheduled checks.
//
// A check walks the managed accounts one at a time: for each, the main thread loads the
// account into the current-account record and switches the check phase on; the account
// worker runs the pass, switches its phase off and posts WM_PK_PHASEDONE, and the
// controller window moves on to the next account. Headers that no rule decided switch
// the block-list phase on until every one has a verdict. Processing runs a bounce pass,
// then a delete pass, for each account with rows to bounce or delete.
//
// PASSES HAVE AN IDENTITY. Every switching-on of the check, bounce or delete phase starts
// a new pass with a number that is never used again; Stop makes every pass begun before
// it stale. The account worker takes the pass to run with CurrentPass() when it wakes,
// ends it with the setter of its phase given that number (a stale number switches
// nothing off, so the end of an old pass can never end a new run's phase) and reports it
// with PostPhaseDone (the number travels in lParam; the controller window ignores a
// report of a stale or stopped pass).
//
// THREADS. Everything runs on the main thread except the phase setters with `false`
// (called by a worker whose pass ends, and SetRBLPhase(false) by the header buffer under
// its lock when no unverified header is left), CurrentPass and PostPhaseDone. The flags
// are atomics read by every thread without a lock. PhaseLock is held by a setter for its
// whole run. Lock order: a worker may hold the header buffer's lock while it takes
// PhaseLock or sends to the main thread; no thread takes the buffer's lock while holding
// PhaseLock; the main thread never waits for a worker while holding PhaseLock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "data/KXPKMessage.h"
#include "platform/KXEvent.h"
#include "platform/KXException.h"
#include "platform/KXLock.h"
#include "platform/KXMessages.h"
#include "platform/KXThread.h"

class TKXAntiSpam;
class TKXLibSys;
class TKXTimer;
class TKXMailClients;
class TKXPostkeeper;

// A phase setter called against its precondition (an engine fault, never a user's).
KX_DECLARE_EXCEPTION(EKXAssertion, Exception)

// The desktop asks whether the session may end (logout, shutdown).
inline constexpr unsigned WM_QUERYENDSESSION = 0x0011;

// WM_PK_PHASEDONE's wParam: the kind of pass that ended.
enum : int { pkPassNone = -1, pkPassCheck = 0, pkPassBounce = 1, pkPassDelete = 2 };

// One pass of the account worker: its kind and its number (0: none).
struct TKXPass {
  int Kind = pkPassNone;
  std::uint64_t Id = 0;
  explicit operator bool() const { return Kind != pkPassNone && Id != 0; }
};

// What the controller asks of the account worker thread (TKXMailAccount derives from it).
class TKXAccountWorker : public TKXThread {
 public:
  // Main thread, at any moment (Stop, Skip, shutdown): make the exchange in progress fail
  // promptly by aborting the connections. Never throws; the worker's own thread then
  // disconnects and frees its clients.
  virtual void DisconnectAll() noexcept = 0;
};

// Where the controller gets its account worker from (created suspended; the controller
// sets its priority and starts it). Empty: the program's own TKXMailAccount.
struct TKXWorkerFactory {
  std::function<std::unique_ptr<TKXAccountWorker>(TKXPostkeeper&)> AccountWorker;
};

// How a controller is built. The program uses the defaults; tests name a data folder.
struct TKXPostkeeperSetup {
  // The data folder; empty: the application paths' data folder.
  std::string DataFolder;
  // The account worker; an empty function: the program's own.
  TKXWorkerFactory Workers;
  // The single-instance guard's name (the program passes kSingleInstanceName); empty:
  // no guard, as tests and probes run several controllers side by side.
  std::string SingleInstanceName;
};

class TKXPostkeeper {
 public:
  static constexpr int kStatusTexts = kStatusSlotCount;
  static constexpr int kBlockListWorkers = 4;

  // Builds every engine object in order (data modules, current account, events,
  // settings, timer) and sets gPostkeeper. Main thread; a Qt application must exist.
  explicit TKXPostkeeper(const TKXPostkeeperSetup& setup = {});
  // Stops any run, ends the controller window, then the workers, then frees the engine
  // objects (the data modules write their files as they go).
  virtual ~TKXPostkeeper();
  TKXPostkeeper(const TKXPostkeeper&) = delete;
  TKXPostkeeper& operator=(const TKXPostkeeper&) = delete;

  // ---- Flags (read by every thread without a lock) -------------------------------------
  std::atomic<bool> AllAccounts{true};   // the running check covers every managed account
  std::atomic<bool> AccountsDone{true};  // no account is left to check in this run
  std::atomic<bool> Stopped{true};       // the user stopped the run
  std::atomic<bool> CheckPhase{false};
  std::atomic<bool> RBLPhase{false};
  std::atomic<bool> BouncePhase{false};
  std::atomic<bool> DeletePhase{false};
  std::atomic<std::uint8_t> SingleAccountMode{0};  // what an account menu asks: 0 check, 1 process
  std::atomic<bool> AutoProcessMode{false};        // the running processing started by itself
  std::atomic<bool> ModalDialogOpen{false};
  std::atomic<bool> SessionEnding{false};

  // ---- Worker wake-up -----------------------------------------------------------------------
  // Manual-reset, set while the check, bounce or delete phase is on.
  TKXEvent WorkerEvent{false};
  // Manual-reset, set while the block-list phase is on.
  TKXEvent RBLEvent{false};
  // Guards the phase setters.
  TKXRecursiveLock PhaseLock{"PhaseLock"};

  // ---- The account worker's side -----------------------------------------------------------
  // The pass to run now: the check, bounce or delete phase that is on (in that order of
  // precedence) with its number, read under PhaseLock so that both belong together.
  TKXPass CurrentPass();
  // Ends a pass (the setter of its kind with false and its number), for a worker that
  // prefers one call.
  void EndPass(const TKXPass& pass);
  // Posts WM_PK_PHASEDONE (kind, number) to the controller window unless the run was
  // stopped. Any thread.
  void PostPhaseDone(const TKXPass& pass);

  // ---- Phase setters --------------------------------------------------------------------
  // With true (main thread): switch the phase on for the account just loaded, starting a
  // new pass; the check phase requires the bounce and delete phases off and the other two
  // the check phase off (EKXAssertion otherwise, the phase left as it was). With false: the
  // phase goes off and its event is reset; a non-zero `pass` switches it off only while
  // that pass is the one running.
  void SetCheckPhase(bool on, std::uint64_t pass = 0);
  void SetRBLPhase(bool on);
  void SetBouncePhase(bool on, std::uint64_t pass = 0);
  void SetDeletePhase(bool on, std::uint64_t pass = 0);
  void SetAutoProcessMode(bool on);
  void SetSingleAccountMode(std::uint8_t mode);

  // ---- Runs (main thread) ---------------------------------------------------------------
  // Check every account whose "ManageMail" is on.
  void CheckAllAccounts();
  // Check (or, in single-account process mode, process) the one named account.
  void CheckOneAccount(const std::string& accountName);
  // Start a processing run over all accounts (manual, or automatic after a check).
  void ProcessMail();
  // Stop whatever runs; abandon the current account's pass and go on with the next.
  void StopAll();
  void SkipCurrentAccount();
  // Begin a pass for the account just loaded into the current-account record.
  void StartAccountCheck();
  void StartBouncePhase();
  void StartDeletePhase();
  // The check's account stepping and its end test (also run whenever the verified count
  // changes).
  void NextAccount();
  void TestCheckDone();
  // True while a processing run goes on (from ProcessMail or a single account's
  // processing until its end or a stop).
  bool Processing() const { return processing_; }
  // True when the running processing covers one account only.
  bool ProcessingOneAccount() const { return runSingleAccount_; }

  // ---- Status texts (main thread) ------------------------------------------------------
  // The text of a status slot (TKXStatusSlot); "" for any other index.
  std::string GetStatusText(int index) const;
  void SetLogText(const std::string& text);
  void ClearStatus();

  // ---- Windows ----------------------------------------------------------------------------
  // The controller window's handle (where PostError and SendStatus go).
  KXHandle Handle() const noexcept { return handle_; }
  void SetMainFormHandle(KXHandle handle) { mainForm_ = handle; }
  void SetLogFormHandle(KXHandle handle) { logForm_ = handle; }
  KXHandle MainFormHandle() const { return mainForm_; }
  KXHandle LogFormHandle() const { return logForm_; }
  // Tray-icon clicks: bring the main window (its mail page) or the Log window forward.
  // Without the windows these only record the request (see RequestedWindow).
  void ShowMainWindow();
  void ShowSpamMail();
  void ShowFriendMail();
  void ShowErrors();
  // The window last asked for by the four above ("main", "spam", "friend", "log").
  const std::string& RequestedWindow() const { return requestedWindow_; }
  // Hooks the windows install: called by the four above (on the main thread).
  std::function<void(const std::string& which)> OnShowWindow;

  // ---- Schedule -----------------------------------------------------------------------------
  // Re-arms the timer from the settings ("MailCheckMailInterval" minutes,
  // "MailScheduledMailCheck").
  void ApplySchedule();
  TKXTimer* Timer() const { return timer_.get(); }
  // One tick of the timer (public for tests).
  void TimerTick();

  // ---- Workers --------------------------------------------------------------------------------
  TKXAccountWorker* AccountWorker() const { return accountWorker_.get(); }
  TKXAntiSpam* BlockListWorker(int slot) const;  // slot 1..4
  // Ends every worker: wakes it, asks it to terminate, ends what it is doing and waits for
  // it (serving messages sent to the main thread meanwhile). Block-list workers first.
  void EndWorkers();

  // The mail-client list (the mail program started at the end of processing) and the
  // start of the chosen program; its failures become error lines.
  TKXMailClients* MailClients() const { return mailClients_.get(); }
  void LaunchMailClient();

  // ---- Content and header requests of the mail-info thread -----------------------------------
  // What WM_PK_OPENCONTENT and WM_PK_OPENHEADER do with their request (the viewer and the
  // header file); unset, the request is dropped.
  std::function<void(std::unique_ptr<TKXMessageMailSetting>)> OnOpenContent;
  std::function<void(std::unique_ptr<TKXMessageMailSetting>)> OnOpenHeader;
  // Called after the controller window has handled WM_QUERYENDSESSION (the program then
  // ends its event loop); unset: the application is asked to quit.
  std::function<void()> OnSessionEnd;

  // The controller window's procedure (public for tests that deliver a message by hand).
  void WindowProc(TKXMessage& message);

  // ---- Start-up and shutdown (KXPKPostkeeperStartup.cpp) --------------------------------------
  static constexpr const char* kSingleInstanceName = "TOLVANE_POSTKEEPER-{9356B880-5EAF-4668-8D6A-5C547B8DCD92}";
  // The data-upgrade level this program leaves in "ResetHistory".
  static constexpr std::int32_t kDataUpgradeLevel = 15;
  // The system helper (single-instance guard); nullptr when built without a guard.
  TKXLibSys* SystemHelper() const { return systemHelper_.get(); }
  // Closes the main window (the windows install it); the destructor calls it after
  // stopping any run.
  std::function<void()> OnCloseMainWindow;

  // ---- Commands (KXPKPostkeeperCommands.cpp; main thread) -------------------------------------
  // Modal dialogs. Each runs with ModalDialogOpen set (checks are refused meanwhile) through
  // OnShowDialog with "rbl", "filters", "accounts", "emaillist", "domainlist", "about",
  // "hashcash" or "wizard"; the hook creates, shows and frees the dialog. ShowOptions runs
  // the settings object's options dialog the same way.
  void ShowRBLServers();
  void ShowFilters();
  void ShowOptions();
  void ShowAccounts();
  void ShowEmailList();
  void ShowDomainList();
  void ShowAbout();
  void ShowHashCashOptions();
  void ShowStartupWizard();
  std::function<void(const std::string& which)> OnShowDialog;
  // Task windows, through OnShowWindow: "history", "maillog", "statistics", "log".
  void ShowHistory();
  void ShowMailLog();
  void ShowStatistics();
  void ShowLog();
  // Empties the header buffer and the mail list (Clear Email List). Refused while a phase
  // runs: it is the one place where the main thread takes the buffer's lock.
  void ClearMailList();
  // Links opened by the desktop on a short-lived thread of their own, so that the main
  // thread never waits for the shell.
  void Recommend();
  void ShowOnlineHelp();
  void SendInquiry();
  void ShowWebsite();
  // The links themselves: the recommendation's mailto link, the help and web pages and the
  // support inquiry's mailto link, from the link settings (text options with built-in
  // defaults).
  static std::string RecommendLink();
  static std::string OnlineHelpLink();
  static std::string InquiryLink();
  static std::string WebsiteLink();
  // View Mail and View Header of the focused mail-list row.
  void ViewMail();
  void ViewMailHeader();
  // WM_PK_OPENHEADER: writes the header to a text file named after the subject in the
  // private temporary folder and opens it. The request is freed in every case.
  void OpenHeaderFile(std::unique_ptr<TKXMessageMailSetting> request);
  // Where OpenHeaderFile writes the header of a message with this subject.
  static std::string HeaderFileName(const std::string& subject);

 private:
  struct Engine;
  class StoreLink;
  void ProcessingEnded();
  void HandlePhaseDone(int kind, std::uint64_t pass);
  void HandleStatus(TKXMessage& message);
  void HandleError(TKXMessage& message);
  void QueryEndSession(TKXMessage& message);
  bool StartNextManagedAccount(bool fromFirst);
  std::uint64_t BeginPass(int kind);
  // The phase flag of a kind of pass, and the one setter behind the three phase setters.
  std::atomic<bool>& PassPhase(int kind);
  void SetPassPhase(int kind, bool on, std::uint64_t pass);
  void CreateAccountWorker();
  void CreateBlockListWorkers();
  void ShowWindowRequest(const std::string& which);
  // Start-up steps of KXPKPostkeeperStartup.cpp, in the order the constructor runs them.
  void StartSingleInstance(const TKXPostkeeperSetup& setup);
  // What earlier runs left behind: the viewers' attachment files in the temporary folder
  // and the temporaries of saves that died before their rename. Only while this process
  // holds the single-instance guard, so no other instance's files are touched.
  void RemoveLeftovers(const std::string& dataFolder);
  void StartupPurges();
  void UpgradeData();
  void InstallOpeners();
  // Shutdown steps: the main window, then (after the workers) the short-lived threads.
  void CloseMainWindow() noexcept;
  void EndShortLivedThreads() noexcept;
  void RunDialog(const char* which);

  std::unique_ptr<StoreLink> storeLink_;
  std::unique_ptr<Engine> engine_;
  TKXWorkerFactory factory_;
  std::unique_ptr<TKXMessageWindow> window_;
  KXHandle handle_ = 0;
  KXHandle mainForm_ = 0;
  KXHandle logForm_ = 0;
  std::string status_[kStatusTexts];
  std::unique_ptr<TKXTimer> timer_;
  std::unique_ptr<TKXMailClients> mailClients_;
  std::unique_ptr<TKXAccountWorker> accountWorker_;
  std::unique_ptr<TKXAntiSpam> blockListWorkers_[kBlockListWorkers];
  std::string requestedWindow_;

  // Pass identity, under PhaseLock: the number of the newest pass (or of the last Stop)
  // and the pass running now.
  std::uint64_t passSerial_ = 0;
  TKXPass runningPass_;
  // The first mail identifier of the running check: verdicts for older rows do not count.
  std::int32_t checkFirstMailID_ = 1;
  // The running run's own choices, taken when it starts.
  bool runSingleAccount_ = false;
  bool processing_ = false;
  bool checkEnded_ = true;  // the end of the running check was handled
  std::uint64_t handledPass_ = 0;
  // Where the running check is in the account table.
  std::uint64_t checkAccountRow_ = 0;
  std::size_t checkAccountPosition_ = 0;
  int gridFrozen_ = 0;
  std::unique_ptr<TKXLibSys> systemHelper_;
};

// The controller of this process; nullptr before it is built and after it is freed.
extern TKXPostkeeper* gPostkeeper;
