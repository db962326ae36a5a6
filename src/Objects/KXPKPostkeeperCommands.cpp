// The controller's commands that the windows call: dialogs and task windows, Clear Email
// List, the links opened through the desktop, View Mail, View Header and the header file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <functional>
#include <string>

#include "Objects/KXPKDataMailBuffer.h"
#include "Objects/KXPKMailContent.h"
#include "Objects/KXPKPostkeeper.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKDataFile.h"
#include "data/KXPKDataMail.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/KXMessages.h"
#include "lib/KXLibMailto.h"
#include "lib/KXLibSys.h"
#include "platform/KXThread.h"
#include "platform/desktop/KXBusyCursor.h"
#include "platform/desktop/KXShellOpen.h"

namespace {

// A thread that runs one piece of work at the highest priority and frees itself: the main
// thread hands the desktop a link and goes on at once.
class TKXHelperThread : public TKXThread {
 public:
  explicit TKXHelperThread(std::function<void()> callback) : callback_(std::move(callback)) {
    SetFreeOnTerminate(true);
    SetPriority(TKXThreadPriority::tpHighest);
  }

 protected:
  void Execute() override {
    try {
      callback_();
    } catch (...) {
      // What the desktop makes of a link is not examined.
    }
  }

 private:
  std::function<void()> callback_;
};

void OpenOnHelperThread(std::string link) {
  auto* thread = new TKXHelperThread([link = std::move(link)] { TKXShellOpen::Open(link); });
  thread->Start();
}

// The maker's endpoints are settings: text options that a data folder may carry, with
// these built-in values when it does not.
std::string LinkSetting(const char* name, const char* builtIn) {
  std::string value;
  if (AppSettings) AppSettings->LoadTextOption(name, value);
  return value.empty() ? std::string(builtIn) : value;
}

std::string DownloadPage() {
  return LinkSetting("LinkDownloadPage", "https://www.tolvane.example/letterbell/download");
}

// Keeps ModalDialogOpen set while a dialog shows, also when it fails.
class TKXModalScope {
 public:
  // A dialog opened from another (the start-up wizard opens the account setup) leaves the
  // flag set for the outer one when it closes.
  explicit TKXModalScope(std::atomic<bool>& flag) : flag_(flag), previous_(flag.exchange(true)) {}
  ~TKXModalScope() { flag_ = previous_; }
  TKXModalScope(const TKXModalScope&) = delete;
  TKXModalScope& operator=(const TKXModalScope&) = delete;

 private:
  std::atomic<bool>& flag_;
  bool previous_;
};

}  // namespace

// ---- Dialogs and task windows ---------------------------------------------------------------

void TKXPostkeeper::RunDialog(const char* which) {
  TKXModalScope modal(ModalDialogOpen);
  if (OnShowDialog) OnShowDialog(which);
}

void TKXPostkeeper::ShowRBLServers() { RunDialog("rbl"); }
void TKXPostkeeper::ShowFilters() { RunDialog("filters"); }
void TKXPostkeeper::ShowAccounts() { RunDialog("accounts"); }
void TKXPostkeeper::ShowEmailList() { RunDialog("emaillist"); }
void TKXPostkeeper::ShowDomainList() { RunDialog("domainlist"); }
void TKXPostkeeper::ShowAbout() { RunDialog("about"); }
void TKXPostkeeper::ShowHashCashOptions() { RunDialog("hashcash"); }
void TKXPostkeeper::ShowStartupWizard() { RunDialog("wizard"); }

void TKXPostkeeper::ShowOptions() {
  TKXModalScope modal(ModalDialogOpen);
  if (!AppSettings) return;
  try {
    AppSettings->ShowOptions();
  } catch (const EOSError& e) {
    // The options could not be written (a read-only data folder, a full disk): they hold
    // for this run, and the user learns that they were not saved.
    PostError(ExceptionLine(e));
  }
}

void TKXPostkeeper::ShowHistory() { ShowWindowRequest("history"); }
void TKXPostkeeper::ShowMailLog() { ShowWindowRequest("maillog"); }
void TKXPostkeeper::ShowStatistics() { ShowWindowRequest("statistics"); }
void TKXPostkeeper::ShowLog() { ShowWindowRequest("log"); }

void TKXPostkeeper::ClearMailList() {
  // A worker may hold the buffer's lock while it waits for the main thread: taking the lock
  // here while a phase runs could stop both for good.
  if (CheckPhase || RBLPhase || BouncePhase || DeletePhase) return;
  TKXBusyCursor busy;
  // Headers and verdicts handed over before the phases ended belong to the list being
  // cleared: they are taken in first, or their rows would come back after the clear.
  kx::ProcessMessages();
  if (dmMailBuffer) dmMailBuffer->ClearBuffer();
  if (dmMail) dmMail->ClearMail();
}

// ---- Links ------------------------------------------------------------------------------------

std::string TKXPostkeeper::RecommendLink() {
  const std::string body =
      std::string("Dear friend, \n\nRecently I have been using ") + kx::kAppTitle +
      ", a FREE letterbell that notifies me of incoming emails and identifies both genuine emails and spams for "
      "me. I thought you might like it too, so here's my recommendation! To give it a try, download " +
      kx::kAppTitle + " from " + DownloadPage() + ". \n\nAll the best, \n";
  return kx::BuildMailtoLink("", "Something to share with you :)", body);
}

std::string TKXPostkeeper::OnlineHelpLink() {
  return LinkSetting("LinkOnlineHelp", "https://www.tolvane.example/letterbell/help");
}

std::string TKXPostkeeper::InquiryLink() {
  return kx::BuildMailtoLink(LinkSetting("LinkSupportAddress", "support@tolvane.example"), "", "");
}

std::string TKXPostkeeper::WebsiteLink() { return LinkSetting("LinkWebsite", "https://www.tolvane.example/letterbell/"); }

void TKXPostkeeper::Recommend() { OpenOnHelperThread(RecommendLink()); }
void TKXPostkeeper::ShowOnlineHelp() { OpenOnHelperThread(OnlineHelpLink()); }
void TKXPostkeeper::SendInquiry() { OpenOnHelperThread(InquiryLink()); }
void TKXPostkeeper::ShowWebsite() { OpenOnHelperThread(WebsiteLink()); }

// ---- View Mail and View Header ------------------------------------------------------------------

void TKXPostkeeper::ViewMail() {
  if (!dmMail) return;
  TKXDataSet& mail = dmMail->cdsMail;
  if (!mail.Active() || mail.CurrentRowId() == kNoRow) return;
  const TKXRowView row = mail.Current();
  // Looked up without moving the account table's cursor, so its current row stays.
  const TKXDataSet& accounts = dmMail->cdsAccount;
  const TKXRowId id = accounts.Lookup("Account", TKXValue(row.AsString("Account")), {.caseInsensitive = true});
  if (id == kNoRow) return;
  const TKXRowView account = accounts.Row(id);
  // No log-on prompt: without a stored or given password the server is tried without one.
  const std::string stored = account.AsString("POP3Pwd");
  const std::string password =
      stored.empty() ? account.AsString("POP3TempPwd") : TKXLibLBSecurity::DecryptString(stored);
  RequestMailContent(account.AsBoolean("POPSSL"), account.AsString("POP3"), account.AsString("POP3UserName"), false,
                     row.AsString("IMAPMailFolder"), static_cast<int32_t>(row.AsInteger("MailID")),
                     row.Value("Received").AsDateTime(), row.AsString("Subject"), row.AsString("To"),
                     row.AsString("From"), static_cast<int>(account.AsInteger("POP3Port")), password);
}

void TKXPostkeeper::ViewMailHeader() {
  if (!dmMail) return;
  TKXDataSet& mail = dmMail->cdsMail;
  if (!mail.Active() || mail.CurrentRowId() == kNoRow) return;
  const TKXRowView row = mail.Current();
  RequestMailHeader(static_cast<int32_t>(row.AsInteger("MailID")), row.AsString("Subject"));
}

std::string TKXPostkeeper::HeaderFileName(const std::string& subject) {
  return TKXLibSys::GetTempFolder() + TKXLibSys::SafeFileName(subject + ".txt", 200);
}

void TKXPostkeeper::OpenHeaderFile(std::unique_ptr<TKXMessageMailSetting> request) {
  if (!request) return;
  const std::string path = HeaderFileName(request->Subject);
  // The private temporary folder is ours alone; still, a link or anything but a plain file
  // under that name is never written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) throw EOSError("Cannot create file \"" + path + "\". " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
    int error = errno;
    ::close(fd);
    throw EOSError("Cannot create file \"" + path + "\". " + std::strerror(error ? error : EINVAL));
  }
  const std::string text = request->Header + "\r\n";
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      throw EOSError("Cannot write file \"" + path + "\". " + std::strerror(error));
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw EOSError("Cannot write file \"" + path + "\". " + std::strerror(errno));
  TKXShellOpen::Open(path);
}
