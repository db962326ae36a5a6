#include "Objects/KXPKPostkeeper.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "Objects/KXPKAntiSpam.h"
#include "Objects/KXPKDataMailBuffer.h"
#include "Objects/KXPKMailAccount.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataFile.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKResource.h"
#include "data/KXPKResourceWeb.h"
#include "data/KXPKSync.h"
#include "lib/KXLibInternet.h"
#include "lib/KXLibLBSecurity.h"
#include "lib/KXLibSys.h"
#include "lib/KXPKMailClients.h"
#include "platform/KXAppException.h"
#include "platform/KXAppState.h"
#include "platform/KXException.h"
#include "platform/KXTimer.h"

TKXPostkeeper* gPostkeeper = nullptr;

namespace {

constexpr const char* kNotOnline = "Internet connection not available.";
constexpr const char* kErrorEncountered = "Error encountered...";

// The program's own account worker.
std::unique_ptr<TKXAccountWorker> ProgramAccountWorker(TKXPostkeeper& controller) {
  return std::make_unique<TKXMailAccount>(controller);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The store's view of the controller

class TKXPostkeeper::StoreLink : public TKXStoreControl {
 public:
  explicit StoreLink(TKXPostkeeper& pk) : pk_(pk) {}
  void SetRBLPhase(bool on) override { pk_.SetRBLPhase(on); }
  void TestCheckDone() override { pk_.TestCheckDone(); }
  void StartBouncePhase() override { pk_.StartBouncePhase(); }
  void StartDeletePhase() override { pk_.StartDeletePhase(); }
  bool AutoProcessMode() const override { return pk_.AutoProcessMode.load(); }
  void SetAutoProcessMode(bool on) override { pk_.SetAutoProcessMode(on); }
  bool InRunningCheck(std::int32_t mailID) const override { return mailID >= pk_.checkFirstMailID_; }
  void StopAll() override { pk_.StopAll(); }
  void SkipCurrentAccount() override { pk_.SkipCurrentAccount(); }
  void ProcessMail() override { pk_.ProcessMail(); }
  void ShowMainWindow() override { pk_.ShowMainWindow(); }
  void ShowSpamMail() override { pk_.ShowSpamMail(); }
  void ShowFriendMail() override { pk_.ShowFriendMail(); }
  void ShowErrors() override { pk_.ShowErrors(); }
  void ProcessingEnded() override { pk_.ProcessingEnded(); }
  void LaunchMailClient() override { pk_.LaunchMailClient(); }

 private:
  TKXPostkeeper& pk_;
};

// ---------------------------------------------------------------------------------------------
// The engine objects, in the order they are built (and freed in reverse)

struct TKXPostkeeper::Engine {
  std::unique_ptr<TKXAppPath> appPath;
  std::unique_ptr<TdmResource> resource;
  std::unique_ptr<TdmResourceWeb> resourceWeb;
  std::unique_ptr<TdmMailBuffer> mailBuffer;
  std::unique_ptr<TdmMail> mail;
  std::unique_ptr<TdmAntiSpam> antiSpam;
  std::unique_ptr<TKXCurrentAccount> currentAccount;
  std::unique_ptr<TKXPKAppSettings> settings;
  std::unique_ptr<TKXSync> sync;

  // Frees what was built, newest first, clearing each global as it goes. The data
  // modules write their files as they close.
  void Free() noexcept {
    auto guarded = [](auto& object, auto*& global) {
      try {
        if (global == object.get()) global = nullptr;
        object.reset();
      } catch (...) {
        kx::HandleCurrentException();
      }
    };
    if (sync) {
      try {
        sync->Stop(true);
      } catch (...) {
        kx::HandleCurrentException();
      }
      if (TKXSync::Instance() == sync.get()) TKXSync::SetInstance(nullptr);
      sync.reset();
    }
    guarded(settings, AppSettings);
    guarded(currentAccount, CurrentAccount);
    guarded(antiSpam, dmAntiSpam);
    guarded(mail, dmMail);
    guarded(mailBuffer, dmMailBuffer);
    guarded(resourceWeb, dmResourceWeb);
    guarded(resource, dmResource);
    guarded(appPath, AppPath);
  }
};

// ---------------------------------------------------------------------------------------------
// Life cycle

TKXPostkeeper::TKXPostkeeper(const TKXPostkeeperSetup& setup)
    : storeLink_(std::make_unique<StoreLink>(*this)), engine_(std::make_unique<Engine>()), factory_(setup.Workers) {
  if (!factory_.AccountWorker) factory_.AccountWorker = &ProgramAccountWorker;
  // OpenSSL gets ready on a thread of its own while the data files load: the first stored
  // password is deciphered right after.
  std::jthread prepareCrypto(&TKXLibLBSecurity::Prepare);
  try {
    // The controller window first: everything after may already report to it.
    window_ = std::make_unique<TKXMessageWindow>([this](TKXMessage& message) { WindowProc(message); });
    handle_ = window_->Handle();
    SetControllerWindow(handle_);
    gPostkeeper = this;

    Engine& e = *engine_;
    if (!AppPath) {
      e.appPath = setup.DataFolder.empty() ? std::make_unique<TKXAppPath>()
                                           : std::make_unique<TKXAppPath>(TKXAppPath::RunningExeName(), setup.DataFolder);
      AppPath = e.appPath.get();
    }
    const std::string dataFolder = setup.DataFolder.empty() ? AppPath->DataFolder : setup.DataFolder;
    // A second start hands over to the first one here and ends before opening any data file.
    StartSingleInstance(setup);
    if (systemHelper_) RemoveLeftovers(dataFolder);

    mailClients_ = std::make_unique<TKXMailClients>();
    mailClients_->OnError = [](const std::string& line) { PostError(line); };

    e.resource = std::make_unique<TdmResource>();
    dmResource = e.resource.get();
    e.resourceWeb = std::make_unique<TdmResourceWeb>();
    dmResourceWeb = e.resourceWeb.get();
    e.mailBuffer = std::make_unique<TdmMailBuffer>();
    dmMailBuffer = e.mailBuffer.get();
    e.mail = std::make_unique<TdmMail>(dataFolder, [](const std::string& line) {
      // Once the controller window is gone (the tables close as the program ends) there is
      // no log to show the line in.
      if (ControllerWindow())
        PostError(line);
      else
        std::fprintf(stderr, "%s\n", line.c_str());
    });
    dmMail = e.mail.get();
    e.antiSpam = std::make_unique<TdmAntiSpam>(dataFolder);
    dmAntiSpam = e.antiSpam.get();
    e.currentAccount = std::make_unique<TKXCurrentAccount>();
    CurrentAccount = e.currentAccount.get();

    e.settings = std::make_unique<TKXPKAppSettings>(dmMail->cdsOptions, dmMail->cdsOptionsEx);
    AppSettings = e.settings.get();
    AppSettings->MailClients = mailClients_.get();
    AppSettings->OnApplySchedule = [this] { ApplySchedule(); };
    AppSettings->Load();

    // The user's corrections travel to the buffer in the order made.
    e.sync = std::make_unique<TKXSync>([](std::unique_ptr<TKXMessageAction> action) {
      if (dmMailBuffer) dmMailBuffer->ApplyAction(std::move(action));
    });
    TKXSync::SetInstance(e.sync.get());

    // The links between the modules.
    dmMail->Control = storeLink_.get();
    dmMailBuffer->OnRBLPhaseOff = [this] { SetRBLPhase(false); };
    dmMailBuffer->AutoProcessMode = [this] { return AutoProcessMode.load(); };

    // The mail program started at the end of processing.
    const int clientIndex = mailClients_->InitialClientIndex(AppSettings->GeneralMailClientIndex);
    if (clientIndex >= 0) mailClients_->SetClientIndex(clientIndex);
    mailClients_->SetUseSystemClient(AppSettings->GeneralUseSystemMailClients);
    mailClients_->SetCustomApp(AppSettings->GeneralCustomApp);

    StartupPurges();

    timer_ = std::make_unique<TKXTimer>();
    timer_->SetEnabled(false);
    timer_->SetOnTimer([this] { TimerTick(); });
    ApplySchedule();

    UpgradeData();
    InstallOpeners();
  } catch (...) {
    // Nothing half-built stays behind: the workers do not exist yet.
    timer_.reset();
    if (dmMail) dmMail->Control = nullptr;
    engine_->Free();
    SetControllerWindow(0);
    window_.reset();
    if (gPostkeeper == this) gPostkeeper = nullptr;
    throw;
  }
}

TKXPostkeeper::~TKXPostkeeper() {
  timer_.reset();
  try {
    StopAll();
  } catch (...) {
    kx::HandleCurrentException();
  }
  CloseMainWindow();
  if (AppSettings && !kx::ProgramEnding() && dmMail && dmMail->cdsOptions.Active()) {
    try {
      AppSettings->SaveHistoryROITime();
    } catch (...) {
      kx::HandleCurrentException();
    }
  }
  // From here on a worker's message to the controller window is dropped at once, so no
  // worker can wait on the main thread while the main thread waits for it.
  SetControllerWindow(0);
  window_.reset();
  handle_ = 0;
  EndWorkers();
  // Short-lived threads (corrections, content fetches, links) end before the data goes.
  EndShortLivedThreads();
  if (dmMail && dmMail->Control == storeLink_.get()) dmMail->Control = nullptr;
  if (dmMailBuffer) {
    dmMailBuffer->OnRBLPhaseOff = nullptr;
    dmMailBuffer->AutoProcessMode = nullptr;
  }
  if (AppSettings) {
    AppSettings->OnApplySchedule = nullptr;
    AppSettings->MailClients = nullptr;
  }
  engine_->Free();
  mailClients_.reset();
  if (gPostkeeper == this) gPostkeeper = nullptr;
}

void TKXPostkeeper::EndWorkers() {
  // Every block-list worker is told first, its queries cut off (one that waits for the DNS
  // server choice waits for another worker's probes); the event is set again while
  // waiting, since a worker that finds no header left switches the phase off (and resets
  // the event) on its way out, which would leave the others asleep.
  for (auto& worker : blockListWorkers_) {
    if (!worker) continue;
    worker->Terminate();
    worker->DeactivateResolver();
  }
  for (auto& worker : blockListWorkers_) {
    if (!worker) continue;
    do {
      RBLEvent.SetEvent();
    } while (!worker->WaitFor(std::chrono::milliseconds(50)));
    worker.reset();
  }
  if (accountWorker_) {
    accountWorker_->Terminate();
    accountWorker_->DisconnectAll();
    do {
      WorkerEvent.SetEvent();
    } while (!accountWorker_->WaitFor(std::chrono::milliseconds(50)));
    accountWorker_.reset();
  }
  WorkerEvent.ResetEvent();
  RBLEvent.ResetEvent();
}

TKXAntiSpam* TKXPostkeeper::BlockListWorker(int slot) const {
  if (slot < 1 || slot > kBlockListWorkers) return nullptr;
  return blockListWorkers_[slot - 1].get();
}

void TKXPostkeeper::CreateAccountWorker() {
  if (accountWorker_ || !factory_.AccountWorker) return;
  accountWorker_ = factory_.AccountWorker(*this);
  if (!accountWorker_) return;
  accountWorker_->SetPriority(TKXThreadPriority::tpLower);
  accountWorker_->Start();
}

void TKXPostkeeper::CreateBlockListWorkers() {
  if (!dmMailBuffer || !dmAntiSpam) return;
  for (auto& worker : blockListWorkers_) {
    if (worker) continue;
    worker = std::make_unique<TKXAntiSpam>(TKXRBLContext{RBLPhase, RBLEvent, *dmMailBuffer, *dmAntiSpam});
    worker->SetPriority(TKXThreadPriority::tpLower);
    worker->Start();
  }
}

// ---------------------------------------------------------------------------------------------
// Passes and phases

std::uint64_t TKXPostkeeper::BeginPass(int kind) {
  runningPass_ = TKXPass{kind, ++passSerial_};
  return runningPass_.Id;
}

TKXPass TKXPostkeeper::CurrentPass() {
  TKXLockGuard<TKXRecursiveLock> guard(PhaseLock);
  const bool on = (runningPass_.Kind == pkPassCheck && CheckPhase) ||
                  (runningPass_.Kind == pkPassBounce && BouncePhase) ||
                  (runningPass_.Kind == pkPassDelete && DeletePhase);
  return on ? runningPass_ : TKXPass{};
}

void TKXPostkeeper::EndPass(const TKXPass& pass) {
  switch (pass.Kind) {
    case pkPassCheck: SetCheckPhase(false, pass.Id); break;
    case pkPassBounce: SetBouncePhase(false, pass.Id); break;
    case pkPassDelete: SetDeletePhase(false, pass.Id); break;
    default: break;
  }
}

void TKXPostkeeper::PostPhaseDone(const TKXPass& pass) {
  if (Stopped || !pass) return;
  kx::PostMessage(handle_, WM_PK_PHASEDONE, pass.Kind, static_cast<std::intptr_t>(pass.Id));
}

void TKXPostkeeper::SetRBLPhase(bool on) {
  TKXLockGuard<TKXRecursiveLock> guard(PhaseLock);
  if (on) {
    RBLPhase = true;
    CreateBlockListWorkers();
    RBLEvent.SetEvent();
  } else {
    RBLPhase = false;
    RBLEvent.ResetEvent();
  }
}

std::atomic<bool>& TKXPostkeeper::PassPhase(int kind) {
  switch (kind) {
    case pkPassBounce: return BouncePhase;
    case pkPassDelete: return DeletePhase;
    default: return CheckPhase;
  }
}

// One setter serves the check, bounce and delete phases: switching one on begins a new
// pass (a check never runs beside processing); switching it off ends only the pass given.
void TKXPostkeeper::SetPassPhase(int kind, bool on, std::uint64_t pass) {
  TKXLockGuard<TKXRecursiveLock> guard(PhaseLock);
  std::atomic<bool>& phase = PassPhase(kind);
  if (on) {
    const bool check = kind == pkPassCheck;
    if (check && (BouncePhase || DeletePhase))
      throw EKXAssertion("The check phase cannot start while mail is processed");
    if (!check && CheckPhase)
      throw EKXAssertion(std::string("The ") + (kind == pkPassBounce ? "bounce" : "delete") +
                         " phase cannot start while mail is checked");
    if (dmMail && check) dmMail->SetCheckingState(true);
    if (dmMail && !check) dmMail->SetProcessingState(true);
    BeginPass(kind);
    phase = true;
    // Processing one account may come before any check: the worker is made at first need.
    CreateAccountWorker();
    WorkerEvent.SetEvent();
    return;
  }
  // The end of an old pass never ends a newer one.
  if (pass != 0 && !(runningPass_.Kind == kind && runningPass_.Id == pass)) return;
  phase = false;
  if (runningPass_.Kind == kind) runningPass_.Kind = pkPassNone;
  WorkerEvent.ResetEvent();
}

void TKXPostkeeper::SetCheckPhase(bool on, std::uint64_t pass) { SetPassPhase(pkPassCheck, on, pass); }

void TKXPostkeeper::SetBouncePhase(bool on, std::uint64_t pass) { SetPassPhase(pkPassBounce, on, pass); }

void TKXPostkeeper::SetDeletePhase(bool on, std::uint64_t pass) { SetPassPhase(pkPassDelete, on, pass); }

void TKXPostkeeper::SetAutoProcessMode(bool on) { AutoProcessMode = on; }

void TKXPostkeeper::SetSingleAccountMode(std::uint8_t mode) { SingleAccountMode = mode; }

// ---------------------------------------------------------------------------------------------
// Checks

// Starts the check of the next managed account whose loading succeeds, from the first row
// of the account table or from the row after the account started last. False when the end
// of the table was reached.
bool TKXPostkeeper::StartNextManagedAccount(bool fromFirst) {
  if (!dmMail || !dmMail->cdsAccount.Active()) return false;
  TKXDataSet& accounts = dmMail->cdsAccount;
  const TKXField& manage = *dmMail->fAccount.ManageMail;
  std::size_t position = 0;
  if (!fromFirst) {
    // The row after the one started last; when that row went meanwhile, the row now in
    // its place.
    const std::size_t now = accounts.PositionOf(checkAccountRow_);
    position = now < accounts.RowCount() ? now + 1 : checkAccountPosition_;
  }
  for (; position < accounts.RowCount(); ++position) {
    const TKXRowView row = accounts.RowAt(position);
    if (!row.AsBoolean(manage)) continue;
    checkAccountRow_ = row.Id();
    checkAccountPosition_ = position;
    accounts.GotoRow(row.Id());
    bool loaded = false;
    try {
      loaded = dmMail->LoadCurrentAccount();
    } catch (const std::exception& e) {
      // An account that cannot be loaded is passed over like a cancelled log-on, but the
      // user learns why.
      PostError(row.AsString(*dmMail->fAccount.Account) + ": " + e.what());
    }
    if (!loaded) continue;
    StartAccountCheck();
    return true;
  }
  return false;
}

void TKXPostkeeper::CheckAllAccounts() {
  // A processing run between two passes has no phase on, but still runs.
  if (!AccountsDone || BouncePhase || DeletePhase || ModalDialogOpen || processing_) return;
  ClearStatus();
  if (TKXLibInternet::EnsureOnline() == 1) {
    PostError(kNotOnline);
    return;
  }
  if (!dmMail) return;
  dmMail->SetSpamIcon(false);
  dmMail->SetFriendIcon(false);
  AllAccounts = true;
  AccountsDone = false;
  SetRBLPhase(false);
  // A DNS server that stopped answering in the last check is asked again.
  TKXAntiSpam::NewRun();
  dmMail->SetReceived(0);
  dmMail->Verified = 0;
  dmMail->SetAccountNo(0);
  checkFirstMailID_ = gNextMailID.load();
  checkEnded_ = false;
  runSingleAccount_ = false;
  // The next scheduled check comes one full interval after this one.
  if (timer_) {
    timer_->SetEnabled(false);
    if (AppSettings && AppSettings->MailScheduledMailCheck) timer_->SetEnabled(true);
  }
  TKXDataSet& accounts = dmMail->cdsAccount;
  std::int32_t managed = 0;
  if (accounts.Active()) {
    const TKXField& manage = *dmMail->fAccount.ManageMail;
    for (std::size_t i = 0; i < accounts.RowCount(); ++i)
      if (accounts.RowAt(i).AsBoolean(manage)) ++managed;
  }
  dmMail->SetAccountTotal(managed);
  if (!StartNextManagedAccount(true)) AccountsDone = true;
}

void TKXPostkeeper::CheckOneAccount(const std::string& accountName) {
  // The account menus are enabled only when a run may start; a call at another moment
  // must not break the run that goes on.
  if (CheckPhase || BouncePhase || DeletePhase || processing_ || !AccountsDone) return;
  ClearStatus();
  if (TKXLibInternet::EnsureOnline() == 1) {
    PostError(kNotOnline);
    return;
  }
  if (!dmMail) return;
  AllAccounts = false;
  TKXAntiSpam::NewRun();
  dmMail->SetReceived(0);
  dmMail->Verified = 0;
  dmMail->SetAccountNo(0);
  TKXDataSet& accounts = dmMail->cdsAccount;
  if (!accounts.Active() || !accounts.Locate("Account", TKXValue(accountName), TKXLocateOptions{true})) return;
  bool loaded = false;
  try {
    loaded = dmMail->LoadCurrentAccount();
  } catch (const std::exception& e) {
    PostError(accountName + ": " + e.what());
  }
  if (!loaded) return;
  if (SingleAccountMode == 0) {
    AccountsDone = false;
    checkFirstMailID_ = gNextMailID.load();
    checkEnded_ = false;
    runSingleAccount_ = false;
    dmMail->SetAccountTotal(1);
    dmMail->SetSpamIcon(false);
    dmMail->SetFriendIcon(false);
    StartAccountCheck();
  } else {
    // The single-account mode belongs to this run: a later run of all accounts is not
    // taken for one.
    runSingleAccount_ = true;
    processing_ = true;
    StartBouncePhase();
  }
}

void TKXPostkeeper::StartAccountCheck() {
  Stopped = false;
  SetCheckPhase(true);
  if (!dmMail || !dmMail->cdsStat.Active() || !CurrentAccount) return;
  // This check's statistics row of the account, new or reset.
  TKXDataSet& stat = dmMail->cdsStat;
  TKXControlsFreeze freeze(stat);
  const TKXRowId kept = stat.CurrentRowId();
  const std::string& name = CurrentAccount->Name;
  const TKXRowId row = stat.Lookup("Account", TKXValue(name), TKXLocateOptions{true});
  if (row == kNoRow) {
    stat.Append();
  } else {
    stat.GotoRow(row);
    stat.Edit();
  }
  const TdmMail::TKXStatFields& f = dmMail->fStat;
  f.Account->SetAsString(name);
  for (TKXField* count : {f.Friend, f.Blacklisted, f.Spam, f.Mail}) count->SetAsInteger(0);
  stat.Post();
  if (kept != kNoRow) stat.GotoRow(kept);
}

void TKXPostkeeper::StartBouncePhase() {
  Stopped = false;
  SetBouncePhase(true);
}

void TKXPostkeeper::StartDeletePhase() {
  Stopped = false;
  SetDeletePhase(true);
}

void TKXPostkeeper::NextAccount() {
  if (AllAccounts) {
    if (!StartNextManagedAccount(false)) AccountsDone = true;
  } else {
    AccountsDone = true;
  }
  if (AccountsDone) TestCheckDone();
}

void TKXPostkeeper::TestCheckDone() {
  if (!dmMail || !AccountsDone || dmMail->Verified != dmMail->Received) return;
  // Once per check: a correction made later (which also touches the verified count) must
  // neither end the check a second time nor start the automatic processing again.
  if (checkEnded_) return;
  checkEnded_ = true;
  dmMail->SetCheckingState(false);
  // A check the user stopped is not followed by automatic processing.
  if (!Stopped && dmMail->Received >= 1 && AppSettings && AppSettings->AutoProcess) {
    SetAutoProcessMode(true);
    ProcessMail();
  }
}

// ---------------------------------------------------------------------------------------------
// Processing

void TKXPostkeeper::ProcessMail() {
  // Never in the middle of a check or of another processing run.
  if (!dmMail || !AccountsDone || CheckPhase || BouncePhase || DeletePhase || processing_) {
    if (!processing_) SetAutoProcessMode(false);
    return;
  }
  runSingleAccount_ = false;
  processing_ = true;
  dmMail->BeginProcessingRun();
  dmMail->NextBounceAccount();
}

void TKXPostkeeper::ProcessingEnded() {
  processing_ = false;
  runSingleAccount_ = false;
  // What the run deleted is on disk before anything else can happen to the program.
  if (dmMail) dmMail->SaveRecord();
}

void TKXPostkeeper::LaunchMailClient() {
  if (mailClients_) mailClients_->Launch();
}

// ---------------------------------------------------------------------------------------------
// Stop and skip

void TKXPostkeeper::StopAll() {
  Stopped = true;
  AccountsDone = true;
  {
    // Every pass begun so far is over: its report is stale from now on.
    TKXLockGuard<TKXRecursiveLock> guard(PhaseLock);
    ++passSerial_;
  }
  SetCheckPhase(false);
  SetRBLPhase(false);
  SetBouncePhase(false);
  SetDeletePhase(false);
  processing_ = false;
  runSingleAccount_ = false;
  checkEnded_ = true;
  // A stopped automatic run must not make the next manual one automatic.
  AutoProcessMode = false;
  if (dmMail) {
    dmMail->ProcessingShown = false;
    dmMail->SetCheckingState(false);
    // A stopped processing run keeps the record of what it deleted so far; deletions the
    // worker still reports are saved as they arrive (WM_PK_REMOVED).
    dmMail->SaveRecord();
  }
  if (accountWorker_) accountWorker_->DisconnectAll();
}

void TKXPostkeeper::SkipCurrentAccount() {
  if (accountWorker_) accountWorker_->DisconnectAll();
}

// ---------------------------------------------------------------------------------------------
// Status texts

std::string TKXPostkeeper::GetStatusText(int index) const {
  if (index < 0 || index >= kStatusTexts) return {};
  return status_[index];
}

void TKXPostkeeper::SetLogText(const std::string& text) { status_[ssErrorLog] = text; }

void TKXPostkeeper::ClearStatus() {
  for (int i = ssAccount; i <= ssLastRun; ++i) status_[i].clear();
  if (mainForm_) kx::PostMessage(mainForm_, WM_PK_STATUS, 0, 0);
  if (dmMail) dmMail->SetErrorIcon(false);
}

void TKXPostkeeper::HandleStatus(TKXMessage& message) {
  const auto* status = message.ObjectAs<TKXMessageStatus>();
  if (!status) return;
  if (status->Clear == scPanels) {
    for (int i = ssAccount; i <= ssLastRun; ++i) status_[i].clear();
  } else if (status->Clear == scAccountPanels) {
    for (int i = ssAccount; i <= ssReceived; ++i) status_[i].clear();
  }
  // The error log is never set by a status text, only by error lines.
  if (status->Kind >= ssAccount && status->Kind <= ssLastRun) status_[status->Kind] = status->Text;
  if (mainForm_) kx::PostMessage(mainForm_, WM_PK_STATUS, 0, 0);
}

void TKXPostkeeper::HandleError(TKXMessage& message) {
  const auto* error = message.ObjectAs<TKXMessageError>();
  if (!error) return;
  status_[ssLastRun] = kErrorEncountered;
  // One line per error: a server's reply may bring its own line end along.
  std::string line = error->Text;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  status_[ssErrorLog] += line;
  status_[ssErrorLog] += "\r\n";
  if (mainForm_) kx::PostMessage(mainForm_, WM_PK_ERROR, 0, 0);
  if (logForm_) kx::PostMessage(logForm_, WM_PK_ERROR, 0, 0);
  if (dmMail) dmMail->SetErrorIcon(true);
}

// ---------------------------------------------------------------------------------------------
// Windows

void TKXPostkeeper::ShowWindowRequest(const std::string& which) {
  requestedWindow_ = which;
  if (OnShowWindow) OnShowWindow(which);
}

void TKXPostkeeper::ShowMainWindow() { ShowWindowRequest("main"); }
void TKXPostkeeper::ShowSpamMail() { ShowWindowRequest("spam"); }
void TKXPostkeeper::ShowFriendMail() { ShowWindowRequest("friend"); }
void TKXPostkeeper::ShowErrors() { ShowWindowRequest("log"); }

// ---------------------------------------------------------------------------------------------
// The controller window

void TKXPostkeeper::HandlePhaseDone(int kind, std::uint64_t pass) {
  if (kx::ApplicationTerminating() || SessionEnding || Stopped) return;
  {
    // Only the report of the newest pass counts, once.
    TKXLockGuard<TKXRecursiveLock> guard(PhaseLock);
    if (pass == 0 || pass != passSerial_ || pass == handledPass_) return;
    handledPass_ = pass;
  }
  switch (kind) {
    case pkPassCheck:
      NextAccount();
      break;
    case pkPassBounce:
      if (runSingleAccount_) {
        StartDeletePhase();
      } else if (dmMail) {
        dmMail->NextBounceAccount();
      }
      break;
    case pkPassDelete:
      if (runSingleAccount_) {
        ProcessingEnded();
        if (dmMail) dmMail->SetProcessingState(false);
      } else if (dmMail) {
        dmMail->NextDeleteAccount();
      }
      break;
    default:
      break;
  }
}

void TKXPostkeeper::QueryEndSession(TKXMessage& message) {
  SessionEnding = true;
  // The workers end before the tables are written and closed: none of them can hand the
  // main thread a row for a table that is gone.
  StopAll();
  EndWorkers();
  if (AppSettings && !kx::ProgramEnding()) {
    try {
      AppSettings->SaveHistoryROITime();
    } catch (...) {
      kx::HandleCurrentException();
    }
  }
  if (dmMail) dmMail->CloseTables();
  if (dmAntiSpam) dmAntiSpam->CloseTables();
  message.Result = 1;
  if (OnSessionEnd) {
    OnSessionEnd();
  } else if (QCoreApplication::instance()) {
    QCoreApplication::quit();
  }
}

void TKXPostkeeper::WindowProc(TKXMessage& message) {
  try {
    switch (message.Msg) {
      case WM_QUERYENDSESSION:
        QueryEndSession(message);
        break;
      case WM_PK_HEADER:
        if (dmMail) {
          dmMail->AddMessage(message.TakeObject<TKXMessageHeader>());
        }
        break;
      case WM_PK_RBLRESULT:
        if (dmMail) {
          dmMail->ApplyRBLResult(message.TakeObject<TKXMessageSpam>());
        }
        break;
      case WM_PK_BOUNCED:
        if (dmMail) dmMail->MessageBounced(static_cast<std::int32_t>(message.WParam));
        break;
      case WM_PK_REMOVED:
        if (dmMail) {
          dmMail->MessageRemoved(static_cast<std::int32_t>(message.WParam), static_cast<int>(message.LParam));
          // Inside a processing run its end saves the record; a deletion reported after a
          // stop is saved at once.
          if (!processing_) dmMail->SaveRecord();
        }
        break;
      case WM_PK_PHASEDONE:
        HandlePhaseDone(static_cast<int>(message.WParam), static_cast<std::uint64_t>(message.LParam));
        break;
      case WM_PK_ERROR:
        HandleError(message);
        break;
      case WM_PK_STATUS:
        HandleStatus(message);
        break;
      case WM_PK_GRIDFREEZE:
        if (dmMail) {
          if (message.WParam == 0) {
            dmMail->cdsMail.DisableControls();
            ++gridFrozen_;
          } else if (gridFrozen_ > 0) {
            --gridFrozen_;
            dmMail->cdsMail.EnableControls();
          }
        }
        break;
      case WM_PK_OPENCONTENT:
      case WM_PK_OPENHEADER: {
        std::unique_ptr<TKXMessageMailSetting> request = message.TakeObject<TKXMessageMailSetting>();
        auto& handler = message.Msg == WM_PK_OPENCONTENT ? OnOpenContent : OnOpenHeader;
        if (request && handler) handler(std::move(request));
        break;
      }
      default:
        break;
    }
  } catch (...) {
    kx::HandleCurrentException();
  }
}

// ---------------------------------------------------------------------------------------------
// Schedule

void TKXPostkeeper::ApplySchedule() {
  if (!timer_ || !AppSettings) return;
  const int minutes = std::max<int>(1, AppSettings->MailCheckMailInterval);
  timer_->SetInterval(static_cast<std::uint32_t>(minutes) * 60000u);
  timer_->SetEnabled(AppSettings->MailScheduledMailCheck);
}

void TKXPostkeeper::TimerTick() {
  if (!AccountsDone || CheckPhase || RBLPhase || BouncePhase || DeletePhase || processing_) return;
  if (!Stopped && dmMail && dmMail->Verified != dmMail->Received) return;
  CheckAllAccounts();
}
