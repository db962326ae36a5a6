/*
 * Shows one local HTML page at a time and reads it and its pictures or style sheets from the work
 * folder. StartViewer comes first, because it sets the work folder that installation, path checks
 * and clean-up depend on. Page paths and the URLs inside a page both end in
 * ResolveInsideWorkFolder, and a page that cannot be read leads to the fallback page. Link clicks
 * take a separate way, to a thread of their own. When the current run ends, HandleUpdateDone shows
 * its page, rereads the record if new pages came, raises the events and clears the service's run
 * flags.
 */
#include "update/KXTdwlUpdateViewer.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QDir>
#include <QPalette>
#include <QStringConverter>
#include <QStringDecoder>
#include <QTextDocument>

#include "lib/KXResourcesEmbedded.h"
#include "platform/KXFileUtil.h"
#include "platform/KXRegistry.h"
#include "platform/KXThread.h"
#include "platform/desktop/KXShellOpen.h"
#include "protocols/MlUtils.h"
#include "update/KXTdwlLib.h"
#include "update/KXTdwlUpdateService.h"

namespace {

// Pages and the files they use are small; anything bigger is not shown.
constexpr qint64 kMaxResourceBytes = 8 * 1024 * 1024;

// Opens one link with the desktop and frees itself.
class TKXTdwlUpdateShellExec : public TKXThread {
 public:
  explicit TKXTdwlUpdateShellExec(std::string address) : address_(std::move(address)) {}

 protected:
  void Execute() override { TKXShellOpen::Open(address_); }

 private:
  std::string address_;
};

// Resolves symbolic links and dots. The result has no trailing slash, and a path that does not
// exist gives "".
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return {};
  return buffer;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder entry of `folder` named `name`, exactly or else without letter case.
std::string FindFolderNoCase(const std::string& folder, const std::string& name) {
  // `folder` must end in "/", as the name is simply appended, and the result ends in "/" for the
  // same reason. An exact match wins over one that differs in case.
  if (IsFolder(folder + name)) return folder + name + "/";
  QDir dir(QString::fromStdString(folder));
  for (const QString& entry : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
    std::string candidate = entry.toStdString();
    if (ml::SameText(candidate, name)) return folder + candidate + "/";
  }
  return {};
}

bool ReadLimited(const std::string& file, QByteArray& data) {
  QFile f(QString::fromStdString(file));
  if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxResourceBytes) return false;
  // Reads one byte past the limit, so a file that grew after the size check is still refused. On
  // that refusal `data` holds the bytes read, so callers must ignore or clear it.
  data = f.read(kMaxResourceBytes + 1);
  return data.size() <= kMaxResourceBytes;
}

QString DecodePage(const QByteArray& data) {
  auto encoding = QStringConverter::encodingForHtml(data);
  // A page whose encoding cannot be determined is read as UTF-8.
  QStringDecoder decoder(encoding.value_or(QStringConverter::Utf8));
  return decoder.decode(data);
}

}  // namespace

TKXTdwlUpdateViewer::TKXTdwlUpdateViewer(QWidget* parent) : QTextBrowser(parent) {
  setObjectName("KXTdwlUpdateViewer");
  // With link opening off, the browser only emits anchorClicked, so the handler connected below
  // decides what happens to a click.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setReadOnly(true);
  QPalette colours = palette();
  colours.setColor(QPalette::Base, Qt::white);
  setPalette(colours);
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) { OnHotSpotClickHandler(link); });
  Content.DefaultHTMLPageCode = {
      "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">",
      "<title>Tolvane Update</title></head>",
      "<body style=\"font-family: sans-serif; color: #1e3f6e\">",
      "<h2>Tolvane Update</h2>",
      "<p>News and updates for Tolvane Letterbell appear here when they are available.</p>",
      "</body></html>",
  };
}

TKXTdwlUpdateViewer::~TKXTdwlUpdateViewer() {
  // Clean-up reads KXMainPageResEmb, so the built-in pages must outlive the viewer.
  CleanUpFiles();
  SetKXTdwlUpdateServiceRef(nullptr);
}

void TKXTdwlUpdateViewer::SetKXTdwlUpdateServiceRef(TKXTdwlUpdateService* service) {
  if (service) {
    // service_ is not assigned here: the service's setter keeps both ends of the link in step.
    // Unlinking when nothing is linked does nothing.
    service->SetKXTdwlUpdateViewerRef(this);
  } else if (service_) {
    service_->SetKXTdwlUpdateViewerRef(nullptr);
  }
}

void TKXTdwlUpdateViewer::StartViewer() {
  if (!EnabledTKXTdwlUpdateViewer) return;
  if (ml::Trim(KXMainPageResEmbAppCode).empty()) throw EKXTdwlUpdateError(kCodeDiffers);
  record_.SetFolderName(std::string(TKXTdwlFileManager::kDefaultFolderName) + KXMainPageResEmbAppCode + "/");
  TKXFileAttr files;
  record_.WorkFolder = files.GetTempFolder() + record_.FolderName;
  files.ForceFolderPath(record_.WorkFolder);
  if (!KXMainPageResEmb) throw EKXTdwlUpdateError(kNoEmbeddedPages);
  if (service_ && service_->ApplicationCode != KXMainPageResEmbAppCode) throw EKXTdwlUpdateError(kCodeDiffers);
  record_.ApplicationCode = KXMainPageResEmbAppCode;
  // Must run before the page is shown, since it loads or replaces the record that names the page.
  PrepareEmbeddedPages();
  ShowCurrentPage();
}

void TKXTdwlUpdateViewer::PrepareEmbeddedPages() {
  TKXFileAttr files;
  const std::string& wf = record_.WorkFolder;
  if (wf.empty() || !files.ForceFolderPath(wf)) return;
  const std::string ini = wf + TKXTdwlFileManager::kDescriptionFile;
  if (!kx::FileExists(ini)) TKXTdwlFileManager::CreateEmptyDescription(ini);
  record_.ReadDescription(ini);
  // Without a service there is no page version to compare, so the record stays as read from disk.
  if (!service_ || !KXMainPageResEmb) return;
  const int pageVersion = service_->ApplicationPageVersion;
  // Equal versions do not return here, so the built-in files are written again at each start with
  // the same version.
  if (pageVersion < record_.PageVer) return;  // the fetched pages are newer

  const auto& items = KXMainPageResEmb->Resources();
  record_.DownLoadName.clear();
  record_.DownLoadSuccess.clear();
  record_.Page.clear();
  record_.PageVer = pageVersion;
  record_.PageInterval = service_->ApplicationNormalInterval;
  record_.OverAll = 1;
  record_.Critical = false;
  record_.DownLoadNum = items.Count();
  const double date = record_.Date;
  for (int i = 0; i < items.Count(); ++i) {
    const auto& item = items.GetItem(i);
    const std::string& name = item.ResourcePath();
    files.DeleteFileForced(wf + name);
    item.SaveToFile(wf + name);
    // The first file becomes the main page and stays out of the name lists, though DownLoadNum
    // counts it. Files a, b and c give Page "a", both lists "b|c|" and DownLoadNum 3.
    if (i == 0) {
      record_.Page = name;
    } else {
      record_.DownLoadName += name + "|";
      record_.DownLoadSuccess += name + "|";
    }
  }
  record_.WriteDescription(ini, pageVersion, 0);
  // The built-in pages do not count as an update from the server.
  TKXTdwlFileManager::WriteDescriptionDate(ini, date);
  record_.ReadDescription(ini);
}

void TKXTdwlUpdateViewer::ShowCurrentPage() {
  std::string page =
      record_.Page.empty() ? std::string() : kx::update::FindFileNoCase(record_.WorkFolder, record_.Page);
  if (page.empty()) {
    ShowFallbackPage();
    return;
  }
  mainPage_ = page;
  ShowPage(page);
}

void TKXTdwlUpdateViewer::ShowFallbackPage() {
  TKXFileAttr files;
  const std::string& wf = record_.WorkFolder;
  if (wf.empty() || !files.ForceFolderPath(wf)) return;
  // Removed before the branch, so no old default page is left behind when built-in pages are used.
  files.DeleteFileForced(wf + "KXDefault/KXDefault.htm");
  try {
    if (KXMainPageResEmb && KXMainPageResEmb->Resources().Count() > 0) {
      const std::string folder = wf + "KXEmbedded/";
      if (!files.ForceFolderPath(folder)) return;
      const auto& items = KXMainPageResEmb->Resources();
      for (int i = 0; i < items.Count(); ++i) {
        const auto& item = items.GetItem(i);
        files.DeleteFileForced(folder + item.ResourcePath());
        item.SaveToFile(folder + item.ResourcePath());
        if (i == 0) mainPage_ = folder + item.ResourcePath();
      }
    } else {
      const std::string folder = wf + "KXDefault/";
      if (!files.ForceFolderPath(folder)) return;
      std::string text;
      for (const auto& line : Content.DefaultHTMLPageCode) text += line + "\n";
      kx::WriteFileAtomic(folder + "KXDefault.htm", text);
      mainPage_ = folder + "KXDefault.htm";
    }
  } catch (const std::exception&) {
    return;  // the view stays as it was
  }
  // Calls ShowPageFile and not ShowPage, which would come back here without end if the fallback
  // page itself could not be read.
  ShowPageFile(mainPage_);
}

void TKXTdwlUpdateViewer::ShowPage(const std::string& file) {
  if (!ShowPageFile(file)) ShowFallbackPage();
}

bool TKXTdwlUpdateViewer::ShowPageFile(const std::string& file) {
  std::string resolved = ResolveInsideWorkFolder(file);
  QByteArray data;
  // Both checks come before any member changes, so on failure the old page and currentPage_ stay
  // as they were.
  if (resolved.empty() || !ReadLimited(resolved, data)) return false;
  currentPage_ = resolved;
  // A fresh document: no picture of the previous page stays cached.
  document()->clear();
  setHtml(DecodePage(data));
  return true;
}

void TKXTdwlUpdateViewer::CleanUpFiles() {
  if (!EnabledTKXTdwlUpdateViewer) return;
  const std::string& wf = record_.WorkFolder;
  if (wf.empty()) return;
  TKXFileAttr files;
  if (KXMainPageResEmb) {
    const auto& items = KXMainPageResEmb->Resources();
    for (int i = 0; i < items.Count(); ++i) files.DeleteFileForced(wf + "KXEmbedded/" + items.GetItem(i).ResourcePath());
  } else {
    files.DeleteFileForced(wf + "KXDefault/KXDefault.htm");
  }
  if (kx::DirectoryExists(wf + "KXEmbedded")) files.DeleteFolderTree(wf + "KXEmbedded/");
  if (kx::DirectoryExists(wf + "KXDefault")) files.DeleteFolderTree(wf + "KXDefault/");
}

std::string TKXTdwlUpdateViewer::ResolveInsideWorkFolder(const std::string& path) const {
  const std::string& wf = record_.WorkFolder;
  if (wf.empty() || path.empty() || path[0] != '/') return {};
  // Removes ".." before the prefix test. With the work folder "/t/w/", the path "/t/w/../x.htm"
  // becomes "/t/x.htm" and is refused. The folder itself is refused too, as nothing is left after
  // the prefix.
  std::string clean = QDir::cleanPath(QString::fromStdString(path)).toStdString();
  if (clean.size() <= wf.size() || clean.compare(0, wf.size(), wf) != 0) return {};
  std::vector<std::string> pieces;
  TKXStringManager::StringAttr().SplitTokens(std::string_view(clean).substr(wf.size()), "/", pieces);
  if (pieces.empty()) return {};
  std::string current = wf;
  // Walks the folders one by one, since each may differ in case from the name asked for. The last
  // piece is the file and is looked up separately.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    current = FindFolderNoCase(current, pieces[i]);
    if (current.empty()) return {};
  }
  std::string file = kx::update::FindFileNoCase(current, pieces.back());
  if (file.empty()) return {};
  // No link may lead out of the work folder.
  std::string realFolder = RealPath(wf), realFile = RealPath(file);
  // Both sides are resolved, because the temp folder may itself be reached through a link. The
  // added "/" keeps "/t/w2/a" from passing as part of "/t/w".
  if (realFolder.empty() || realFile.size() <= realFolder.size() ||
      realFile.compare(0, realFolder.size() + 1, realFolder + "/") != 0)
    return {};
  return file;
}

std::string TKXTdwlUpdateViewer::ResolveResource(const QUrl& url) const {
  if (!url.isValid() || currentPage_.empty()) return {};
  QUrl target = url;
  if (url.isRelative()) {
    // A URL such as "//host/a.png" has no scheme and so counts as relative, but it names another
    // machine.
    if (!url.host().isEmpty()) return {};
    // The trailing slash must stay, or resolving would drop the last folder. From
    // "/t/w/news/index.htm", "img/a.png" gives "/t/w/news/img/a.png"; without the slash it would
    // give "/t/w/img/a.png".
    std::string folder = currentPage_.substr(0, currentPage_.rfind('/') + 1);
    target = QUrl::fromLocalFile(QString::fromStdString(folder)).resolved(url);
  }
  if (!target.isLocalFile()) return {};
  return ResolveInsideWorkFolder(target.toLocalFile().toStdString());
}

QVariant TKXTdwlUpdateViewer::loadResource(int /*type*/, const QUrl& name) {
  // Never null: a null answer would let the document load the name by itself.
  QByteArray data;
  std::string file = ResolveResource(name);
  if (!file.empty() && !ReadLimited(file, data)) data.clear();
  return QVariant(data);
}

bool TKXTdwlUpdateViewer::IsOpenableLink(const QUrl& url) {
  if (!url.isValid()) return false;
  const QString scheme = url.scheme().toLower();
  // A mailto link has no host, so its path, the mail address, is tested instead.
  if (scheme == "mailto") return !url.path().isEmpty();
  return (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

void TKXTdwlUpdateViewer::OnHotSpotClickHandler(const QUrl& link) {
  if (!IsOpenableLink(link)) return;
  auto* thread = new TKXTdwlUpdateShellExec(link.toString(QUrl::FullyEncoded).toStdString());
  // Must be set before Start: the thread frees itself when it ends, and the pointer may not be
  // used after Start.
  thread->SetFreeOnTerminate(true);
  thread->SetPriority(TKXThreadPriority::tpHighest);
  thread->Start();
}

void TKXTdwlUpdateViewer::HandleUpdateDone(const TKXTdwlUpdateDone& done, bool current) {
  ShowPage(done.PageToShow);
  // The page of an outdated run is still shown, but such a run raises no events and leaves the
  // flags to the run that owns them.
  if (!current || !service_) return;
  TKXTdwlUpdateService* service = service_;
  // Whatever the handlers do, the run is over afterwards.
  struct ClearFlags {
    TKXTdwlUpdateService* service;
    // Runs on every way out, also when a handler throws, so the service must still exist when this
    // method returns.
    ~ClearFlags() { service->ClearRunFlags(); }
  } clearFlags{service};
  const bool direct = service->DirectPending();
  switch (done.Result) {
    case urNewUpdates: {
      // Raised before the record is reread, so a handler that asks for Record() still sees the
      // previous set.
      if (OnKXUpdateNewUpdates) OnKXUpdateNewUpdates(direct);
      const std::string ini = record_.WorkFolder + TKXTdwlFileManager::kDescriptionFile;
      if (kx::FileExists(ini)) record_.ReadDescription(ini);
      if (record_.Critical && OnKXCriticalUpdate) {
        bool viewed = false;
        try {
          std::string key = kCriticalUpdateKey;
          // The key constant must keep its "%s": without it replace throws, and the update is
          // reported as not viewed.
          key.replace(key.find("%s"), 2, service->ApplicationCode);
          TKXRegistry registry(HKEY_CURRENT_USER);
          if (registry.OpenKey(key, true)) {
            // Only an integer equal to the new page version counts as viewed. With "Shown" 7 and
            // version 8, the event gets false and 8 is stored; the next critical run at version 8
            // gets true.
            viewed = registry.ValueExists("Shown") && registry.GetDataType("Shown") == TKXRegDataType::rdInteger &&
                     registry.ReadInteger("Shown") == record_.PageVer;
            if (!viewed) registry.WriteInteger("Shown", record_.PageVer);
          }
        } catch (const std::exception&) {
          // A registry failure does not hold back the event; the update is then reported as not
          // viewed.
          viewed = false;
        }
        OnKXCriticalUpdate(direct, viewed);
      }
      break;
    }
    case urNoUpdates:
      if (OnKXUpdateNoUpdates) OnKXUpdateNoUpdates(direct);
      break;
    case urFailed:
      if (OnKXUpdateFailed) OnKXUpdateFailed(direct);
      break;
    // urComplete and urNone have no result event of their own and raise just the done event below.
    default:
      break;
  }
  if (direct) {
    if (OnKXDirectUpdateDone) OnKXDirectUpdateDone();
  } else if (OnKXAutoUpdateDone) {
    OnKXAutoUpdateDone();
  }
}
