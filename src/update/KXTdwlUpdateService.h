#pragma once
// The update service: keeps the update pages of one application current. A run starts
// when the program starts, on a repeat timer and at the user's request; each run is a
// worker thread that tests the connection to the update host, fetches the server's index
// file, the application's update description and, when the server holds a newer page set
// or the local set is incomplete, the page files, and keeps "update.ini" and the work
// folder in step. At the end the thread hands its result, its copy of the local record and
// the page to show back to the main thread in its message; the update viewer shows the
// page and raises the update events.
//
// The thread works on copies of the records, so the main thread and the thread never share
// one. Shutdown (destroying the service) ends a run at once: its downloads are abandoned
// and it never touches the work folder, the service or the viewer again.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/KXException.h"
#include "platform/KXMessages.h"
#include "platform/KXThread.h"
#include "update/KXTdwlFileManager.h"

class TKXTdwlUpdateViewer;
class TKXTimer;

// Settings that make the service unusable; the text says which.
KX_DECLARE_EXCEPTION(EKXTdwlUpdateError, Exception)

// The end-of-run message: wParam the run's thread identifier, lParam -1.
inline constexpr unsigned WM_KX_UPDATEDONE = WM_USER + 1008;

// Days, 0 to 260.
using TKXApplicationTimerInterval = int;

// Results of a run.
enum TKXTdwlUpdateResult : int {
  urNone = 0,  // the run ended before it reached the server
  urNewUpdates = 1,  // a newer page set was fetched completely
  urNoUpdates = 10,  // never produced by the thread; kept for the viewer's event
  urFailed = 11,  // the run failed, or some files could not be fetched
  urComplete = 12,  // the page set is complete (nothing newer, or the missing files came)
};

// What a finished run hands to the main thread.
class TKXTdwlUpdateDone : public TKXMessageObject {
 public:
  std::int64_t ThreadId = 0;
  int Result = urNone;
  std::string PageToShow;  // full path
  TKXTdwlFileManager Local;  // the thread's copy of the local record at the end
};

// Handlers the thread calls on itself and waits for (copies, so they outlive the window
// that set them only as long as the run needs them).
struct TKXTdwlThreadEvents {
  std::function<void(bool& response)> NoInternetConnection;
  std::function<void(int days, bool& response)> AppUpdateDaysExpires;
  std::function<void(const std::exception& error)> Exception;
};

// Shared by a run and its service: the abort flag, and the lock every write to the work
// folder takes, so that once the owner has set the flag under it no write happens.
struct TKXTdwlRunControl {
  std::atomic<bool> Abort{false};
  std::mutex FileLock;
};

class TKXTdwlUpdateServiceThread : public TKXThread {
 public:
  struct Setup {
    std::shared_ptr<TKXTdwlRunControl> Control;
    KXHandle Receiver = 0;  // where WM_KX_UPDATEDONE goes
    std::int64_t ThreadId = 0;
    bool Automatic = false;  // a viewer and no direct update: an unreachable host ends quietly
    TKXTdwlFileManager Local;
    TKXTdwlFileManager Remote;
    std::string Host;  // bare host[:port]
    int UpdateDays = 30;
    std::string IndexPath;  // "KXUpdates\new.zip"
    std::string TempFile;  // WorkFolder + "new.ini"
    TKXTdwlThreadEvents Events;
  };
  explicit TKXTdwlUpdateServiceThread(Setup setup) : s_(std::move(setup)) {}

  // The caps on what a server may send.
  static constexpr int kMaxNames = 200;

 protected:
  void Execute() override;

 private:
  int Run(std::string& pageToShow);
  bool Connect();
  bool Aborted() const { return s_.Control->Abort.load(); }
  // Runs `work` on the work folder unless the run was aborted; false when it was.
  template <class Work>
  bool Guarded(Work&& work);
  // GET base + name into the work folder; false on any failure.
  bool Fetch(const std::string& address, const std::string& file);

  Setup s_;
};

class TKXTdwlUpdateService {
 public:
  // The value of an unset update host: a reserved name that never resolves, so the
  // service fails quietly without sending anything.
  static constexpr const char* kPlaceholderHost = "update.letterbell.invalid";
  // Where the update host is kept: this key (+ the application code) of the settings
  // store, value "Host".
  static constexpr const char* kSettingsKey = "\\Software\\Tolvane\\Tolvane Tidewell\\Tolvane Update\\";
  // The update host for `applicationCode`: the stored value, or the placeholder.
  static std::string ReadHostSetting(const std::string& applicationCode);

  TKXTdwlUpdateService();  // on the main thread
  ~TKXTdwlUpdateService();
  TKXTdwlUpdateService(const TKXTdwlUpdateService&) = delete;
  TKXTdwlUpdateService& operator=(const TKXTdwlUpdateService&) = delete;

  // Links the viewer (and the viewer back to this service); nullptr unlinks.
  void SetKXTdwlUpdateViewerRef(TKXTdwlUpdateViewer* viewer);
  TKXTdwlUpdateViewer* KXTdwlUpdateViewerRef() const { return viewer_; }

  std::string Host;
  bool Enabled = true;
  std::string ApplicationCode;
  std::string ApplicationName;
  std::string DefaultContentDirectory;
  int ApplicationUpdateDays = 30;
  TKXApplicationTimerInterval ApplicationTimerInterval = 0;
  TKXApplicationTimerInterval ApplicationNormalInterval = 1;
  TKXApplicationTimerInterval ApplicationPageVersion = 0;

  // Prepares the work folder, checks the settings (EKXTdwlUpdateError), loads the local
  // description, starts a run when one is due and none is going, and starts the timer.
  void StartService();
  // A run at the user's request.
  void DirectUpdate();

  // The run state: a direct update is pending or running; a run was started (and its
  // message has not come yet); the direct run has started.
  bool DirectPending() const { return direct_; }
  bool Running() const { return running_; }
  bool DirectStarted() const { return directStarted_; }
  std::int64_t CurrentThreadId() const { return threadId_; }
  int LastResult() const { return result_; }

  const TKXTdwlFileManager& LocalRecord() const { return local_; }
  const TKXTdwlFileManager& RemoteRecord() const { return remote_; }
  // The repeat timer's interval in ms, 0 when there is none.
  std::uint32_t TimerInterval() const;

  // Shows the progress page in the viewer.
  void ShowProgressPage();

 private:
  friend class TKXTdwlUpdateViewer;
  void PrepareWorkFolder();
  void ValidateSettings();
  void LoadLocalDescription();
  bool RunIfDue();
  void StartRun();
  void StartTimer();
  void OnUpdateDone(TKXMessage& message);
  void AbortRun();
  void ClearRunFlags() { direct_ = running_ = directStarted_ = false; }

  TKXTdwlUpdateViewer* viewer_ = nullptr;
  TKXTdwlFileManager local_;
  TKXTdwlFileManager remote_;
  std::string host_;
  std::unique_ptr<TKXTimer> timer_;
  std::unique_ptr<TKXMessageWindow> window_;
  std::shared_ptr<TKXTdwlRunControl> control_;
  bool direct_ = false;
  bool running_ = false;
  bool directStarted_ = false;
  std::int64_t threadId_ = 0;
  int result_ = urNone;
};
