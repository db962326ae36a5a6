/*
 * Keeps a local page set up to date from the update host, on a background thread. StartService
 * prepares the work folder, checks the settings, loads the local description and, when an update
 * is due, has StartRun hand copies of everything to a new thread. There Execute calls Run and
 * posts the outcome back as a message, which OnUpdateDone takes in if it belongs to the latest
 * run. Service and thread share just the run control: its abort flag and the lock that guards file
 * changes.
 */
#include "update/KXTdwlUpdateService.h"

#include <unistd.h>

#include <cmath>

#include "lib/KXLibRegEdit.h"
#include "platform/KXDateTime.h"
#include "platform/KXFileUtil.h"
#include "platform/KXTimer.h"
#include "protocols/MlUtils.h"
#include "update/KXInternetConnHttp.h"
#include "update/KXTdwlLib.h"
#include "update/KXTdwlUpdateViewer.h"

namespace {

// Ids are handed out process-wide, so a late message of an earlier run cannot pass for the latest
// one.
std::atomic<std::int64_t> gNextThreadId{1};

// Every name the server gives is one plain file name; one bad name spoils the set.
bool CheckNames(const TKXTdwlFileManager& remote) {
  // An empty Page is refused here as well.
  if (!kx::update::IsSafePageName(remote.Page)) return false;
  auto names = TKXTdwlFileManager::SplitList(remote.DownLoadName);
  if (static_cast<int>(names.size()) > TKXTdwlUpdateServiceThread::kMaxNames) return false;
  for (const auto& name : names)
    if (!kx::update::IsSafePageName(name)) return false;
  return true;
}

// Lists grow from the front and every name gets its "|": adding "b" to "a|" gives "b|a|".
void Prepend(std::string& list, const std::string& name) { list = name + "|" + list; }

}  // namespace

// ---------------------------------------------------------------------------------------
// The run

template <class Work>
bool TKXTdwlUpdateServiceThread::Guarded(Work&& work) {
  // The flag is tested and the work done under one lock, and AbortRun sets the flag under the same
  // lock. Once AbortRun has returned, no further guarded file change of this run can begin. The
  // mutex is not recursive, so work must not call Guarded or Fetch.
  std::lock_guard<std::mutex> lock(s_.Control->FileLock);
  if (Aborted()) return false;
  work();
  return true;
}

bool TKXTdwlUpdateServiceThread::Fetch(const std::string& address, const std::string& file) {
  // This shared_ptr points at the flag but shares ownership of the whole run control, which keeps
  // the flag alive as long as the connection uses it.
  TKXInternetConnHttp http(std::shared_ptr<const std::atomic<bool>>(s_.Control, &s_.Control->Abort));
  std::string body;
  // The transfer runs outside the lock, so AbortRun never waits for the network, only for a file
  // operation in progress.
  if (!http.Download(address, body)) return false;
  // Stays false when the run was aborted or the write failed; both count as a failed fetch.
  bool written = false;
  Guarded([&] {
    try {
      kx::WriteFileAtomic(file, body, 0600);
      written = true;
    } catch (const std::exception&) {
    }
  });
  return written;
}

bool TKXTdwlUpdateServiceThread::Connect() {
  TKXInternetConnHttp http(std::shared_ptr<const std::atomic<bool>>(s_.Control, &s_.Control->Abort));
  // Tests again for as long as a handler answers true. Content past its days asks the user even in
  // an automatic run; otherwise an automatic run gives up quietly and any other run reports the
  // missing connection. With no handler set, response stays false and the loop ends.
  for (;;) {
    http.SetHost(s_.Host);
    if (http.TestConnection()) return true;
    if (Aborted()) return false;
    const bool expired = TKXInternetConnHttp::ContentExpired(s_.UpdateDays, s_.Local.Date);
    if (!expired && s_.Automatic) return false;
    bool response = false;
    if (expired) {
      if (s_.Events.AppUpdateDaysExpires)
        s_.Events.AppUpdateDaysExpires(static_cast<int>(std::trunc(kx::Now() - s_.Local.Date)), response);
    } else if (s_.Events.NoInternetConnection) {
      s_.Events.NoInternetConnection(response);
    }
    if (!response || Aborted()) return false;
  }
}

// Works in stages, index, description, then files, and the two version numbers and the local
// OverAll select one of three ways to fetch the files. pageToShow comes in as the page to fall
// back on and is replaced just before a successful return, so a failed run leaves the earlier page
// showing.
int TKXTdwlUpdateServiceThread::Run(std::string& pageToShow) {
  const std::string& wf = s_.Local.WorkFolder;
  if (!Connect()) return urNone;

  // The index: which description belongs to this application.
  std::string indexPath = s_.IndexPath;
  for (char& c : indexPath)
    if (c == '\\') c = '/';
  if (!Fetch("https://" + s_.Host + "/" + indexPath, s_.TempFile)) return urFailed;
  // The same record supplies the ApplicationCode to look up and receives the address found.
  s_.Remote.ReadIndexEntry(s_.TempFile, s_.Remote);
  Guarded([&] { ::unlink(s_.TempFile.c_str()); });

  std::string descriptionAddress, base;
  // An application missing from the index has an empty address, which is refused here before any
  // request is made for it.
  if (!kx::update::CheckDescriptionAddress(s_.Remote.DescriptionAddress, s_.Host, descriptionAddress, base)) return urFailed;
  if (!Fetch(descriptionAddress, s_.TempFile)) return urFailed;
  s_.Remote.ReadDescription(s_.TempFile);
  if (!CheckNames(s_.Remote)) return urFailed;

  // An older set on the server counts as newer, so that it is fetched again.
  if (s_.Remote.PageVer < s_.Local.PageVer) s_.Local.PageVer = s_.Remote.PageVer - 1;
  if (s_.Remote.PageMinVer < s_.Local.PageMinVer) s_.Local.PageMinVer = s_.Remote.PageMinVer - 1;

  TKXFileAttr files;
  // Deletes files last written before the local Date, then writes the record. Files fetched in
  // this run are newer and stay. If the work folder cannot be made, nothing is saved and the
  // caller is not told; a failing write throws and ends up in Execute.
  auto saveRecord = [&](const TKXTdwlFileManager& record) {
    if (!files.ForceFolderPath(wf)) return;
    Guarded([&] {
      TKXTdwlFileManager::PurgeOldFiles(wf, s_.Local.Date);
      record.WriteDescription(wf + TKXTdwlFileManager::kDescriptionFile, 0, 0);
    });
  };

  // With local version 7 and server version 5, the local one was lowered to 4 above, so this
  // branch is taken. Equal versions go on to the branches below.
  if (s_.Local.PageVer < s_.Remote.PageVer) {
    // A newer set: the main page first, then every other file.
    if (!Fetch(base + s_.Remote.Page, wf + s_.Remote.Page)) return urFailed;
    // These lists came with the server's description; from here on they record what this run
    // fetched.
    s_.Remote.DownLoadSuccess.clear();
    s_.Remote.DownLoadFail.clear();
    for (const auto& name : TKXTdwlFileManager::SplitList(s_.Remote.DownLoadName)) {
      if (Aborted()) return urFailed;
      // A failed file does not stop the others. For "a|b|c" with b failing, the lists end as
      // "c|a|" and "b|".
      Prepend(Fetch(base + name, wf + name) ? s_.Remote.DownLoadSuccess : s_.Remote.DownLoadFail, name);
    }
    if (s_.Remote.DownLoadFail.empty()) s_.Remote.OverAll = 1;
    // Saved even with failures, so that a later run finds the same version and can fetch just the
    // names in DownLoadFail.
    saveRecord(s_.Remote);
    if (s_.Remote.OverAll != 1) return urFailed;
    pageToShow = wf + s_.Remote.Page;
    // Only Page is carried into the local record that goes back to the service; version, date and
    // lists are read from update.ini at the next start.
    s_.Local.Page = s_.Remote.Page;
    return urNewUpdates;
  }

  if (s_.Local.OverAll == 1) {
    // The same set, complete before: fetch only what is not here any more.
    std::vector<std::string> wanted = TKXTdwlFileManager::SplitList(s_.Remote.DownLoadName);
    // The main page is held apart from DownLoadName, so it joins both lists to be checked like any
    // other file.
    wanted.push_back(s_.Remote.Page);
    std::vector<std::string> present = TKXTdwlFileManager::SplitList(s_.Local.DownLoadName);
    present.push_back(s_.Local.Page);
    s_.Remote.DownLoadSuccess.clear();
    s_.Remote.DownLoadFail.clear();
    for (const auto& name : wanted) {
      if (Aborted()) return urFailed;
      std::string existing;
      for (const auto& have : present) {
        // A file counts as present only when the local record lists it and it is on disk; one that
        // merely lies in the folder is fetched again.
        if (ml::LowerCase(have) == ml::LowerCase(name)) {
          existing = kx::update::FindFileNoCase(wf, name);
          break;
        }
      }
      if (!existing.empty()) {
        Prepend(s_.Remote.DownLoadSuccess, name);
        // Fresh files survive the next purge.
        Guarded([&] { files.TouchFile(existing); });
      } else {
        Prepend(Fetch(base + name, wf + name) ? s_.Remote.DownLoadSuccess : s_.Remote.DownLoadFail, name);
      }
    }
    // Without this save after a failure, update.ini keeps its complete record and the next run of
    // the same version comes through this branch again.
    if (s_.Remote.DownLoadFail.empty()) {
      s_.Remote.OverAll = 1;
      saveRecord(s_.Remote);
    }
    if (s_.Remote.OverAll != 1) return urFailed;
    pageToShow = wf + s_.Remote.Page;
    s_.Local.Page = s_.Remote.Page;
    return urComplete;
  }

  // The same set, with files missing from an earlier run: fetch only those.
  std::vector<std::string> missing = TKXTdwlFileManager::SplitList(s_.Local.DownLoadFail);
  s_.Local.DownLoadFail.clear();
  for (const auto& name : missing) {
    if (Aborted()) return urFailed;
    // These names come from the local file and are checked again. A refused one goes into neither
    // list, so it cannot keep the set unfinished.
    if (!kx::update::IsSafePageName(name)) continue;
    Prepend(Fetch(base + name, wf + name) ? s_.Local.DownLoadSuccess : s_.Local.DownLoadFail, name);
  }
  if (s_.Local.DownLoadFail.empty()) {
    s_.Local.OverAll = 1;
    s_.Local.Page = s_.Remote.Page;
  }
  // Also saved when files still fail, with DownLoadFail cut down to those.
  saveRecord(s_.Local);
  if (s_.Local.OverAll != 1) return urFailed;
  pageToShow = wf + s_.Local.Page;
  return urComplete;
}

void TKXTdwlUpdateServiceThread::Execute() {
  const std::string& wf = s_.Local.WorkFolder;
  std::string pageToShow = s_.Local.Page.empty() ? wf + "KXDefault/KXDefault.htm" : wf + s_.Local.Page;
  int result = urNone;
  try {
    result = Run(pageToShow);
  } catch (const std::exception& error) {
    result = urFailed;
    // The handler runs on this thread, and whatever it throws is dropped so that the result below
    // is still posted.
    if (!Aborted() && s_.Events.Exception) {
      try {
        s_.Events.Exception(error);
      } catch (...) {
      }
    }
  }
  // An aborted run leaves the file alone: a newer run in the same work folder uses the same path.
  Guarded([&] { ::unlink(s_.TempFile.c_str()); });
  // No message follows an abort, since the service has started another run or is going away.
  if (Aborted()) return;
  auto done = std::make_unique<TKXTdwlUpdateDone>();
  done->ThreadId = s_.ThreadId;
  done->Result = result;
  done->PageToShow = pageToShow;
  done->Local = s_.Local;
  kx::PostMessage(s_.Receiver, WM_KX_UPDATEDONE, std::move(done), static_cast<std::intptr_t>(s_.ThreadId), -1);
}

// ---------------------------------------------------------------------------------------
// The service

std::string TKXTdwlUpdateService::ReadHostSetting(const std::string& applicationCode) {
  TKXLibRegEdit registry;
  std::string host;
  if (registry.ReadRegString(HKEY_CURRENT_USER, std::string(kSettingsKey) + applicationCode, "Host", host) &&
      !ml::Trim(host).empty())
    return std::string(ml::Trim(host));
  return kPlaceholderHost;
}

TKXTdwlUpdateService::TKXTdwlUpdateService()
    : window_(std::make_unique<TKXMessageWindow>([this](TKXMessage& message) {
        if (message.Msg == WM_KX_UPDATEDONE) OnUpdateDone(message);
      })) {}

// The order matters. The abort comes first, so that the thread changes no more guarded files while
// they are cleaned up; it is not waited for, as it works on its own copies and the shared control.
// Window and timer go next, because their handlers call into this object. The viewer cleans up
// while still linked, and then both pointers are cut.
TKXTdwlUpdateService::~TKXTdwlUpdateService() {
  AbortRun();
  window_.reset();
  timer_.reset();
  if (viewer_) {
    viewer_->CleanUpFiles();
    viewer_->service_ = nullptr;
    viewer_ = nullptr;
  }
  if (!local_.WorkFolder.empty()) {
    TKXFileAttr files;
    std::string embedded = local_.WorkFolder + "KXEmbedded/";
    files.DeleteFileForced(embedded + "update.htm");
    files.DeleteFileForced(embedded + "updateI.gif");
    if (kx::DirectoryExists(embedded)) files.DeleteFolderTree(embedded);
  }
}

void TKXTdwlUpdateService::AbortRun() {
  if (!control_) return;
  // Waits for a file operation in progress to finish, so it must not be called with this lock
  // held.
  std::lock_guard<std::mutex> lock(control_->FileLock);
  control_->Abort.store(true);
}

// Keeps the two pointers in step: the old viewer forgets this service, and a service that had the
// new viewer before forgets it.
void TKXTdwlUpdateService::SetKXTdwlUpdateViewerRef(TKXTdwlUpdateViewer* viewer) {
  if (viewer_ == viewer) return;
  if (viewer_) viewer_->service_ = nullptr;
  viewer_ = viewer;
  if (viewer_) {
    if (viewer_->service_ && viewer_->service_ != this) viewer_->service_->viewer_ = nullptr;
    viewer_->service_ = this;
  }
}

std::uint32_t TKXTdwlUpdateService::TimerInterval() const { return timer_ ? timer_->Interval() : 0; }

void TKXTdwlUpdateService::PrepareWorkFolder() {
  host_ = Host;
  // ValidateSettings may store "KXAB1000EN/Tolvane Updates/" as the folder name. The code is
  // appended below anyway, so such a name is replaced by the default and the path ends in "Tolvane
  // Updates/KXAB1000EN/".
  std::string folderName = local_.FolderName.find(ApplicationCode) != std::string::npos
                               ? std::string(TKXTdwlFileManager::kDefaultFolderName)
                               : local_.FolderName;
  TKXFileAttr files;
  local_.WorkFolder = files.GetTempFolder() + folderName + ApplicationCode + "/";
  files.ForceFolderPath(local_.WorkFolder);
  remote_.WorkFolder = local_.WorkFolder;
}

void TKXTdwlUpdateService::ValidateSettings() {
  if (ml::Trim(ApplicationCode).empty())
    throw EKXTdwlUpdateError(
        "Please specify an application code in the ApplicationCode field on Object Inspector. Example: KXAB1000EN");
  local_.ApplicationCode = ApplicationCode;
  remote_.ApplicationCode = ApplicationCode;
  if (viewer_) {
    local_.SetFolderName(viewer_->FolderName());
    remote_.SetFolderName(viewer_->FolderName());
  } else {
    local_.SetFolderName(!ml::Trim(DefaultContentDirectory).empty()
                             ? DefaultContentDirectory
                             : ApplicationCode + "/" + TKXTdwlFileManager::kDefaultFolderName);
  }
  if (ml::Trim(ApplicationName).empty())
    throw EKXTdwlUpdateError(
        "Please specify an application name in the ApplicationName field on Object Inspector. Example: My "
        "Application");
  if (ml::Trim(Host).empty()) throw EKXTdwlUpdateError("Please specify a host in the Host field on Object Inspector");
  // 0 stands for "not set" and becomes 30 days.
  if (ApplicationUpdateDays == 0) ApplicationUpdateDays = 30;
  if (ApplicationNormalInterval > 7) throw EKXTdwlUpdateError("Application Normal Interval cannot be more than 7 days");
  if (ApplicationTimerInterval > 7) throw EKXTdwlUpdateError("Application Timer Interval cannot be more than 7 days");
}

void TKXTdwlUpdateService::LoadLocalDescription() {
  TKXFileAttr files;
  if (!files.ForceFolderPath(local_.WorkFolder)) return;
  std::string file = local_.WorkFolder + TKXTdwlFileManager::kDescriptionFile;
  // The new description has Date 0, so RunIfDue finds the interval long past and a first start
  // leads to a run.
  if (!kx::FileExists(file)) TKXTdwlFileManager::CreateEmptyDescription(file);
  local_.ReadDescription(file);
}

bool TKXTdwlUpdateService::RunIfDue() {
  try {
    if (direct_) return true;
    const double now = kx::Now();
    // Both sides are in days: with an interval of 1, content dated today at midnight is 0.6 days
    // old in the afternoon and not yet due. An interval of 0 is due at each start.
    if (now - local_.Date >= ApplicationNormalInterval) return true;
    // A date in the future, as after the clock was set back, would never reach the interval; it is
    // moved to yesterday and the run goes ahead.
    if (local_.Date > now) {
      local_.Date = kx::Today() - 1;
      return true;
    }
    return local_.OverAll == 0;
  } catch (...) {
    return true;
  }
}

void TKXTdwlUpdateService::StartRun() {
  if (viewer_ && !direct_ && viewer_->OnKXAutoUpdateStarts) viewer_->OnKXAutoUpdateStarts();
  running_ = true;
  if (direct_) directStarted_ = true;
  AbortRun();  // a run of an earlier start that is somehow still going stops here
  // Each run gets a fresh control with its own flag; an aborted run keeps the old one alive
  // through its own pointer.
  control_ = std::make_shared<TKXTdwlRunControl>();
  TKXTdwlUpdateServiceThread::Setup setup;
  setup.Control = control_;
  setup.Receiver = window_->Handle();
  setup.ThreadId = threadId_ = gNextThreadId.fetch_add(1);
  // Without a viewer the run is not automatic, but it has no handlers either, so a failed
  // connection test still ends it.
  setup.Automatic = viewer_ && !direct_;
  setup.Local = local_;
  setup.Remote = remote_;
  setup.Host = TKXInternetConnHttp::NormalizeHost(host_);
  setup.UpdateDays = ApplicationUpdateDays;
  setup.IndexPath = "KXUpdates\\new.zip";
  setup.TempFile = local_.WorkFolder + "new.ini";
  if (viewer_) {
    // The handlers are copied now and called on the update thread; changing the viewer later does
    // not reach a run in progress.
    setup.Events.NoInternetConnection = viewer_->OnKXNoInternetConnection;
    setup.Events.AppUpdateDaysExpires = viewer_->OnKXAppUpdateDaysExpires;
    setup.Events.Exception = viewer_->OnKXException;
  }
  auto* thread = new TKXTdwlUpdateServiceThread(std::move(setup));
  // The thread deletes itself when it ends, so its pointer must not be used after Start; the
  // outcome arrives by message.
  thread->SetFreeOnTerminate(true);
  thread->SetPriority(TKXThreadPriority::tpLower);
  thread->Start();
}

void TKXTdwlUpdateService::StartTimer() {
  // A timer that exists is kept, because StartService also runs from that timer's own handler.
  if (ApplicationTimerInterval == 0 || timer_) return;
  timer_ = std::make_unique<TKXTimer>();
  // ValidateSettings allows at most 7 days, which is 604,800,000 milliseconds and fits into 32
  // bits.
  timer_->SetInterval(static_cast<std::uint32_t>(ApplicationTimerInterval) * 86400000u);
  timer_->SetOnTimer([this] { StartService(); });
  timer_->SetEnabled(true);
}

void TKXTdwlUpdateService::StartService() {
  if (!Enabled) return;
  // These three steps build on each other: the description is loaded from the folder prepared
  // first. If the settings are refused, the exception leaves here before any run or timer is
  // started.
  PrepareWorkFolder();
  ValidateSettings();
  LoadLocalDescription();
  // A start while a run is going (a timer tick, a second call) leaves that run alone.
  if (!running_ && RunIfDue()) StartRun();
  StartTimer();
}

void TKXTdwlUpdateService::DirectUpdate() {
  if (!Enabled) return;
  if (!viewer_) {
    StartService();
    return;
  }
  if (direct_) return;
  // An automatic run in progress is not restarted or turned into a direct one; the user just sees
  // the progress page.
  if (running_) {
    ShowProgressPage();
    return;
  }
  viewer_->PrepareEmbeddedPages();
  // Set before StartService, because RunIfDue and StartRun read it to skip the interval and to
  // mark the run as asked for by the user.
  direct_ = true;
  try {
    std::string file = local_.WorkFolder + TKXTdwlFileManager::kDescriptionFile;
    if (!local_.WorkFolder.empty() && kx::FileExists(file)) local_.ReadDescription(file);
    if (local_.Page.empty() || local_.WorkFolder.empty() ||
        kx::update::FindFileNoCase(local_.WorkFolder, local_.Page).empty())
      local_.Page = "KXDefault.htm";
    if (viewer_->OnKXDirectUpdateStarts) viewer_->OnKXDirectUpdateStarts();
    StartService();
  } catch (...) {
    // A run that never started must not leave a direct update pending for good.
    if (!running_) ClearRunFlags();
    throw;
  }
  ShowProgressPage();
}

void TKXTdwlUpdateService::ShowProgressPage() {
  if (!viewer_ || local_.WorkFolder.empty()) return;
  TKXFileAttr files;
  std::string embedded = local_.WorkFolder + "KXEmbedded/";
  if (files.ForceFolderPath(embedded)) {
    // A failed extraction is ignored: a copy from an earlier time is shown if there is one,
    // otherwise the local page.
    try {
      local_.ExtractProgramResource("update.htm");
      local_.ExtractProgramResource("updateI.gif");
    } catch (const std::exception&) {
    }
  }
  if (kx::FileExists(embedded + "update.htm"))
    viewer_->ShowPage(embedded + "update.htm");
  else
    viewer_->ShowPage(local_.WorkFolder + local_.Page);
}

void TKXTdwlUpdateService::OnUpdateDone(TKXMessage& message) {
  auto* done = message.ObjectAs<TKXTdwlUpdateDone>();
  if (!done) return;
  // Only the latest run may change the service's record; an older message still reaches the
  // viewer, marked as not current.
  const bool current = running_ && done->ThreadId == threadId_;
  if (current) {
    result_ = done->Result;
    // The run worked on a copy made at its start. The folders are kept from here, since another
    // StartService may have set them anew meanwhile.
    std::string folderName = local_.FolderName, workFolder = local_.WorkFolder;
    local_ = done->Local;
    local_.FolderName = folderName;
    local_.WorkFolder = workFolder;
  }
  if (viewer_) {
    // With a viewer the flags are not cleared here; it gets the outcome together with the current
    // mark.
    viewer_->HandleUpdateDone(*done, current);
  } else if (current) {
    ClearRunFlags();
  }
}
