#pragma once
// Opening a message of the mail list: its content, fetched from the server on demand, or
// its buffered header.
//
// The grid shows headers only; the raw header and the message number live in the header
// buffer, whose lock the main thread must never wait for (a worker may hold it while it
// waits for the main thread). So View Mail and View Header start a short-lived lookup
// thread (TKXGetMailInfo) that reads both under the buffer's lock and sends the completed
// request to the controller window. For content, the main thread then opens a viewer and
// starts a fetch thread (TKXMailContent) with its own connection, which reads the one
// message and posts it to that viewer.
//
// A viewer may close while its fetch still runs. Viewer and fetch share a small link
// object: closing marks the link (the fetch then reports no error and touches the viewer
// no more) and aborts the fetch's connection, so a blocked exchange ends at once. A
// message posted to a viewer that has gone is simply freed.
//
// A fetched message keeps its attachments in files of the private temporary folder. They
// belong to the fetch's result, which hands them to its viewer: they go when the viewer
// closes, or with the result when no viewer takes it (and with a fetch that failed).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "data/KXPKMessage.h"
#include "platform/KXException.h"
#include "platform/KXMessages.h"
#include "platform/KXTempFiles.h"
#include "platform/KXThread.h"

class TMlIMAP4;
class TMlMessage;
class TMlMessageClient;
class TMlPOP3;
class TKXMailContent;

// A request that cannot be served without asking the server something meaningless (the
// row is no longer buffered, so its message number is unknown).
KX_DECLARE_EXCEPTION(EKXMailContentError, Exception)

// The fetched message on its way to its viewer (WM_PK_CONTENT).
class TKXMessageContent : public TKXMessageObject {
 public:
  std::unique_ptr<TMlMessage> Message;
  // The message's attachment files, removed with this object unless a viewer took them.
  TKXOwnedFiles Files;
};

// The files of a message's attachments (StoredPathName of every attachment part).
TKXOwnedFiles AttachmentFiles(const TMlMessage& message);

// What a fetch and its viewer share; see the top of this file.
struct TKXMailContentLink;

// The engine's side of a message-content window: the receiver of WM_PK_CONTENT, the
// fields the opener fills, the force-HTML and fetch-done flags and the link to its
// fetch. The window derives from it; lives on the main thread. Destroying it is closing
// the window.
class TKXMailContentViewer {
 public:
  TKXMailContentViewer();
  // Closing: the fetch is told that its viewer is gone and, unless it is done, its
  // connection is aborted.
  virtual ~TKXMailContentViewer();
  TKXMailContentViewer(const TKXMailContentViewer&) = delete;
  TKXMailContentViewer& operator=(const TKXMailContentViewer&) = delete;

  // Where the fetch posts WM_PK_CONTENT.
  KXHandle Handle() const noexcept { return window_.Handle(); }

  // The body is shown as HTML whatever its type (IMAP fetches deliver a bare body text).
  void SetForceHTML(bool on) { forceHTML_ = on; }
  bool ForceHTML() const { return forceHTML_; }
  // Set when the fetch has ended, one way or the other.
  void SetFetchDone(bool done) { fetchDone_ = done; }
  bool FetchDone() const { return fetchDone_; }

  // Filled by the opener before Show.
  std::string Caption;
  std::string FromText;
  std::string ToText;
  std::string SubjectText;
  std::string DateText;
  std::string HeaderText;

  // The opener has filled the fields: show the window.
  virtual void Show() {}
  // WM_PK_CONTENT: the fetched message, freed when this returns (also when it throws).
  virtual void ShowContent(TMlMessage& message) { (void)message; }

  // Aborts the fetch's exchange at once (nothing when it has ended). Main thread.
  void DisconnectFetch() noexcept;

  // The attachment files of the content shown, kept until the viewer closes.
  const TKXOwnedFiles& Files() const { return files_; }

  // Where OpenMailContent gets its viewers from. The windows install the real window;
  // without a factory no viewer is opened.
  using Factory = std::function<TKXMailContentViewer*()>;
  static void SetFactory(Factory factory);
  static TKXMailContentViewer* Create();

 private:
  friend class TKXMailContent;
  void Attach(std::shared_ptr<TKXMailContentLink> link);

  bool forceHTML_ = false;
  bool fetchDone_ = false;
  std::shared_ptr<TKXMailContentLink> link_;
  TKXOwnedFiles files_;
  TKXMessageWindow window_;
};

// The lookup thread: reads the row's message number and raw header under the buffer's
// lock, then sends the request to the controller window (WM_PK_OPENCONTENT or
// WM_PK_OPENHEADER). Frees itself when it ends.
class TKXGetMailInfo : public TKXThread {
 public:
  TKXGetMailInfo(int32_t mailID, std::unique_ptr<TKXMessageMailSetting> request, bool headerMode);

 protected:
  void Execute() override;

 private:
  int32_t mailID_;
  std::unique_ptr<TKXMessageMailSetting> request_;
  bool headerMode_;
};

// The fetch thread of one viewer: connects to the account's incoming server with its own
// client, reads the one message and posts it to the viewer. Lowest priority; frees itself
// when it ends.
class TKXMailContent : public TKXThread {
 public:
  TKXMailContent();
  ~TKXMailContent() override;

  // Sets the fetch up before it starts: the IMAP client when a folder is given, the POP3
  // client otherwise, with the server, port, user, password and TLS. Ties it to `viewer`.
  void Prepare(bool ssl, const std::string& server, bool noDecode, TKXMailContentViewer* viewer,
               const std::string& folder, int32_t msgNum, int port, const std::string& password,
               const std::string& user);
  // Aborts the client's exchange, errors ignored. Any thread, while the fetch runs.
  void DisconnectClient() noexcept;

  // Connection time-outs of the fetch (milliseconds; 0 keeps the client's default).
  void SetTimeouts(int connectTimeout, int readTimeout);

 protected:
  void Execute() override;

 private:
  void Fetch(TMlMessage& message);
  void Finish() noexcept;

  std::unique_ptr<TMlPOP3> pop3_;
  std::unique_ptr<TMlIMAP4> imap_;
  bool imapMode_ = false;
  std::string folder_;
  int32_t msgNum_ = 0;
  bool noDecode_ = false;
  std::shared_ptr<TKXMailContentLink> link_;
};

// Starts a lookup thread in content mode with a request built from the given values.
void RequestMailContent(bool incomingSSL, const std::string& host, const std::string& user, bool noDecode,
                        const std::string& imapFolder, int32_t mailID, double date, const std::string& subject,
                        const std::string& to, const std::string& from, int port, const std::string& password);
// Starts a lookup thread in header mode.
void RequestMailHeader(int32_t mailID, const std::string& subject);

// WM_PK_OPENCONTENT (main thread): opens a new viewer, starts its fetch, fills and shows
// it. The request is freed in every case.
void OpenMailContent(std::unique_ptr<TKXMessageMailSetting> request);

// The viewer's date line: "dddd, mmmm dd, yyyy hh:nn ampm", e.g.
// "Tuesday, March 05, 2024 02:07 PM".
std::string FormatViewerDate(double dateTime);

// The end of the program: every running fetch stops reporting and its exchange is aborted,
// so that the fetches end promptly and can be waited for.
void AbortMailContentFetches() noexcept;
