// The controller's start-up and shutdown steps around the engine objects: the single
// instance, the start-up purges, the one-time upgrades of older data, the openers of the
// content viewer and the header file, and the end of the short-lived threads.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Objects/KXPKMailContent.h"
#include "Objects/KXPKPostkeeper.h"
#include "data/KXAppPath.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataMail.h"
#include "lib/KXLibSys.h"
#include "platform/KXAppException.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"
#include "platform/KXRegistry.h"
#include "platform/KXTempDir.h"
#include "platform/KXTempFiles.h"
#include "platform/KXThread.h"

void TKXPostkeeper::StartSingleInstance(const TKXPostkeeperSetup& setup) {
  if (setup.SingleInstanceName.empty()) return;
  // In a later start this never returns: the first instance is asked to come forward and
  // this process ends with status 0.
  systemHelper_ = std::make_unique<TKXLibSys>(setup.SingleInstanceName);
  // A later start's request: the main window comes forward. A request that arrived before
  // the windows exist is delivered when they install their hook (ShowMainWindow records it).
  systemHelper_->SetOnActivate([this] { ShowMainWindow(); });
}

void TKXPostkeeper::RemoveLeftovers(const std::string& dataFolder) {
  try {
    kx::RemoveTempFiles(kx::TempFolder(), kx::kAttachmentFilePrefix);
  } catch (const std::exception& e) {
    // An unusable temporary folder is reported where it is used.
    std::fprintf(stderr, "%s\n", ExceptionLine(e).c_str());
  }
  const std::vector<std::string> dataFiles = {
      std::string(TdmMail::kAccountFile), std::string(TdmMail::kOptionsFile), std::string(TdmMail::kOptionsExFile),
      std::string(TdmMail::kHistoryFile), std::string(TdmMail::kSummaryFile), std::string(TdmMail::kMailLogFile),
      TdmAntiSpam::EmailListFile,         TdmAntiSpam::RBLFile,               TdmAntiSpam::DomainListFile,
      TdmAntiSpam::HashCashFile,          TdmAntiSpam::FilterFile};
  kx::RemoveSaveTemporaries(dataFolder, dataFiles);
  // The settings store's file.
  const std::string registry = kx::RegistryFile();
  const size_t slash = registry.rfind('/');
  if (slash != std::string::npos)
    kx::RemoveSaveTemporaries(registry.substr(0, slash + 1), {registry.substr(slash + 1)});
  // The layout folders hold our INI files only.
  if (AppPath)
    for (const std::string* folder : {&AppPath->GridFolder, &AppPath->ToolbarFolder, &AppPath->FormFolder})
      kx::RemoveSaveTemporaries(*folder, {}, ".ini");
}

void TKXPostkeeper::StartupPurges() {
  const double today = kx::Today();
  dmMail->PurgeMailLog(AppSettings->MailLogPurgeLimit(today));
  dmMail->PurgeHistory(AppSettings->HistoryPurgeLimit(today));
  dmAntiSpam->PurgeStamps(AppSettings->StampPurgeLimit(today));
}

namespace {

// A layout file of an older version that no longer fits its window; missing is fine.
void DeleteToolbarLayout(const char* name) {
  if (!AppPath) return;
  const std::string path = AppPath->ToolbarFolder + name;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    PostError("Cannot delete " + path + ": " + std::string(std::strerror(errno)));
}

}  // namespace

void TKXPostkeeper::UpgradeData() {
  const std::int32_t level = AppSettings->ResetHistory;
  // Every step whose level is reached runs, oldest first; 14 and above need none.
  if (level >= 14) return;
  bool complete = true;
  if (level <= 5) dmAntiSpam->AddOwnDomain();
  if (level <= 6) dmAntiSpam->RepairEmailList();
  if (level <= 11) DeleteToolbarLayout("Log.ini");
  if (level <= 12) {
    // A failure was reported as an error line and left the file as it was: the level is not
    // recorded, so the next start tries again instead of keeping narrow fields for good.
    complete = dmMail->WidenPasswordFields();
    DeleteToolbarLayout("Mail.ini");
  }
  if (level <= 13) DeleteToolbarLayout("MailLog.ini");
  if (!complete) return;
  if (AppSettings->WriteRegInteger(HKEY_CURRENT_USER, TKXPKAppSettings::kProductKey, "ResetHistory",
                                   kDataUpgradeLevel)) {
    AppSettings->ResetHistory = kDataUpgradeLevel;
  }
}

void TKXPostkeeper::InstallOpeners() {
  OnOpenContent = [](std::unique_ptr<TKXMessageMailSetting> request) { OpenMailContent(std::move(request)); };
  OnOpenHeader = [this](std::unique_ptr<TKXMessageMailSetting> request) { OpenHeaderFile(std::move(request)); };
}

void TKXPostkeeper::CloseMainWindow() noexcept {
  if (!OnCloseMainWindow) return;
  try {
    OnCloseMainWindow();
  } catch (...) {
    kx::HandleCurrentException();
  }
}

void TKXPostkeeper::EndShortLivedThreads() noexcept {
  // A fetch may be waiting on a stalled server: its exchange is aborted, so that it ends at
  // once. Lookups end as soon as their message finds no controller window; links as soon
  // as the desktop has been asked.
  AbortMailContentFetches();
  if (!TKXThread::WaitForFreeThreads(std::chrono::seconds(30)))
    std::fprintf(stderr, "%d short-lived threads did not end\n", TKXThread::RunningFreeThreads());
}
