#pragma once
// The update viewer: the page view of the main window's "Tolvane Update" page. It shows the
// current update page, installs the pages built into the program into the work folder,
// takes the update service's end-of-run message and raises the update events.
//
// The view is a QTextBrowser that runs no script and loads nothing from the network: a page
// and the files it uses (pictures, style sheets) are read only from inside the work folder,
// their names matched without letter case (names from the server are kept in lower case,
// the built-in pages are not). A click on a link never navigates the view; http, https and
// mailto links are handed to the desktop, anything else is ignored.

#include <QTextBrowser>
#include <QUrl>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "update/KXTdwlFileManager.h"

class TKXResourcesEmbedded;
class TKXTdwlUpdateService;
class TKXTdwlUpdateDone;

// The default page's HTML, shown when there are no built-in pages.
struct TKXTdwlUpdateViewerBannerAndContent {
  std::vector<std::string> DefaultHTMLPageCode;
};

class TKXTdwlUpdateViewer : public QTextBrowser {
 public:
  // The critical-update record: this key (with %s the service's application code) holds
  // "Shown", the page version of the last critical set whose event was raised.
  static constexpr const char* kCriticalUpdateKey =
      "\\Software\\Tolvane\\Tolvane Tidewell\\Tolvane Update\\%s\\ViewCriticalUpdate";
  static constexpr const char* kCodeDiffers =
      "TKXTdwlUpdateService Application Code and TKXTdwlUpdateViewer \r\nApplication Code differs resulting in "
      "creating different resources \r\nin different folders.";
  static constexpr const char* kNoEmbeddedPages =
      "TKXTdwlUpdateViewer's KXMainPageResEmb found. Please include a TKXTdwlUpdateViewer's KXMainPageResEmb for a "
      "default page.";

  explicit TKXTdwlUpdateViewer(QWidget* parent = nullptr);
  ~TKXTdwlUpdateViewer() override;

  // Start and end of an automatic or a direct run (main thread).
  std::function<void()> OnKXAutoUpdateStarts;
  std::function<void()> OnKXAutoUpdateDone;
  std::function<void()> OnKXDirectUpdateStarts;
  std::function<void()> OnKXDirectUpdateDone;
  // The result of a run (main thread); the argument tells whether the user asked for it.
  std::function<void(bool directUpdate)> OnKXUpdateNewUpdates;
  std::function<void(bool directUpdate)> OnKXUpdateFailed;
  std::function<void(bool directUpdate)> OnKXUpdateNoUpdates;
  // Called on the update thread, which waits for the answer: the host cannot be reached
  // (response true asks for another try), also when the content is `days` old, and a run
  // that failed with an exception. A handler may only show a message box and answer.
  std::function<void(bool& response)> OnKXNoInternetConnection;
  std::function<void(int days, bool& response)> OnKXAppUpdateDaysExpires;
  std::function<void(const std::exception& error)> OnKXException;
  // The new page set is critical (main thread).
  std::function<void(bool directUpdate, bool updateViewed)> OnKXCriticalUpdate;

  TKXTdwlUpdateViewerBannerAndContent Content;
  bool EnabledTKXTdwlUpdateViewer = true;
  // The built-in pages (the first file is the main page) and their application code.
  TKXResourcesEmbedded* KXMainPageResEmb = nullptr;
  std::string KXMainPageResEmbAppCode;

  // Links the service (and the service back to this viewer); nullptr unlinks.
  void SetKXTdwlUpdateServiceRef(TKXTdwlUpdateService* service);
  TKXTdwlUpdateService* KXTdwlUpdateServiceRef() const { return service_; }

  // Checks the set-up (EKXTdwlUpdateError), creates the work folder, installs the built-in
  // pages when they are current and shows the current page. Once, before the service starts.
  void StartViewer();
  // Writes the built-in pages into the work folder when they are as new as the local ones.
  void PrepareEmbeddedPages();
  void ShowCurrentPage();
  void ShowFallbackPage();
  // Shows the file (inside the work folder); an unreadable file shows the fallback page.
  void ShowPage(const std::string& file);
  // Removes the viewer's own files from the work folder (the fetched pages stay).
  void CleanUpFiles();

  // "Tolvane Updates/" + the code + "/", and the full work folder.
  const std::string& FolderName() const { return record_.FolderName; }
  const std::string& WorkFolder() const { return record_.WorkFolder; }
  const TKXTdwlFileManager& Record() const { return record_; }
  // The file shown now, and the main page to fall back to.
  const std::string& CurrentPage() const { return currentPage_; }
  const std::string& MainPage() const { return mainPage_; }

  // The file a page may use: `url` taken relative to the current page, resolved inside the
  // work folder without letter case. "" when it lies outside or does not exist.
  std::string ResolveResource(const QUrl& url) const;
  // Whether a link goes to the desktop.
  static bool IsOpenableLink(const QUrl& url);

  // The link-click handler: the view never follows a link; http, https and mailto links are
  // opened by the desktop from a short-lived thread.
  void OnHotSpotClickHandler(const QUrl& link);

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  friend class TKXTdwlUpdateService;
  bool ShowPageFile(const std::string& file);
  void HandleUpdateDone(const TKXTdwlUpdateDone& done, bool current);
  std::string ResolveInsideWorkFolder(const std::string& path) const;

  TKXTdwlUpdateService* service_ = nullptr;
  TKXTdwlFileManager record_;
  std::string mainPage_;
  std::string currentPage_;
};
