#include "Objects/KXPKMailContent.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "Objects/KXPKDataMailBuffer.h"
#include "data/KXPKDataFile.h"
#include "platform/KXAppState.h"
#include "platform/KXDateTime.h"
#include "platform/KXText.h"
#include "protocols/MlIMAP4.h"
#include "protocols/MlMessage.h"
#include "protocols/MlPOP3.h"

// Shared by a viewer and its fetch. `viewer` is touched on the main thread only; the rest
// under `mutex`, since the viewer closes on the main thread while the fetch runs on its own.
struct TKXMailContentLink {
  TKXMailContentLink();
  ~TKXMailContentLink();

  std::mutex mutex;
  TKXMailContentViewer* viewer = nullptr;  // main thread only; cleared when the viewer goes
  KXHandle viewerHandle = 0;
  bool closing = false;                 // the viewer closed (or the program ends)
  TMlMessageClient* client = nullptr;   // the fetch's client while it may be talking

  // Marks the link closing and aborts the exchange in progress.
  void Close() noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    closing = true;
    if (client) client->Abort();
  }
  bool Closing() {
    std::lock_guard<std::mutex> lock(mutex);
    return closing;
  }
};

namespace {

// Every link alive, so that the end of the program can abort each running fetch.
std::mutex gLinksMutex;
std::set<TKXMailContentLink*> gLinks;

std::mutex gFactoryMutex;
TKXMailContentViewer::Factory gFactory;

const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// The text of a body part as body lines (CR LF or bare LF ends a line).
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    if (stop > start && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text, start, stop - start);
    start = end + 1;
  }
  return lines;
}

}  // namespace

TKXMailContentLink::TKXMailContentLink() {
  std::lock_guard<std::mutex> lock(gLinksMutex);
  gLinks.insert(this);
}

TKXMailContentLink::~TKXMailContentLink() {
  std::lock_guard<std::mutex> lock(gLinksMutex);
  gLinks.erase(this);
}

TKXOwnedFiles AttachmentFiles(const TMlMessage& message) {
  TKXOwnedFiles files;
  for (size_t i = 0; i < message.MessageParts.Count(); ++i)
    if (const auto* attachment = dynamic_cast<const TMlAttachment*>(&message.MessageParts.Items(i)))
      files.Add(attachment->StoredPathName);
  return files;
}

void AbortMailContentFetches() noexcept {
  std::lock_guard<std::mutex> lock(gLinksMutex);
  for (TKXMailContentLink* link : gLinks) link->Close();
}

// ---- Viewer -------------------------------------------------------------------------------

TKXMailContentViewer::TKXMailContentViewer()
    : window_([this](TKXMessage& message) {
        if (message.Msg != WM_PK_CONTENT) return;
        auto* content = message.ObjectAs<TKXMessageContent>();
        if (!content) return;
        // The attachments stay on disk while this viewer shows them, not longer.
        files_.Adopt(std::move(content->Files));
        if (content->Message) ShowContent(*content->Message);
      }) {}

TKXMailContentViewer::~TKXMailContentViewer() {
  if (!link_) return;
  link_->viewer = nullptr;
  // The fetch stays quiet from now on; unless it is done, its exchange ends at once.
  if (fetchDone_) {
    std::lock_guard<std::mutex> lock(link_->mutex);
    link_->closing = true;
  } else {
    link_->Close();
  }
}

void TKXMailContentViewer::DisconnectFetch() noexcept {
  if (link_) link_->Close();
}

void TKXMailContentViewer::Attach(std::shared_ptr<TKXMailContentLink> link) {
  link_ = std::move(link);
  link_->viewer = this;
  link_->viewerHandle = Handle();
}

void TKXMailContentViewer::SetFactory(Factory factory) {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  gFactory = std::move(factory);
}

TKXMailContentViewer* TKXMailContentViewer::Create() {
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    factory = gFactory;
  }
  return factory ? factory() : nullptr;
}

// ---- Lookup thread --------------------------------------------------------------------------

TKXGetMailInfo::TKXGetMailInfo(int32_t mailID, std::unique_ptr<TKXMessageMailSetting> request, bool headerMode)
    : mailID_(mailID), request_(std::move(request)), headerMode_(headerMode) {}

void TKXGetMailInfo::Execute() {
  std::string header;
  int32_t msgNum = -1;
  if (dmMailBuffer) msgNum = dmMailBuffer->GetHeaderInfo(mailID_, header);
  if (msgNum < 0) header.clear();
  request_->MsgNum = msgNum;
  request_->Header = std::move(header);
  // The buffer's lock is released by now: the main thread may hold up a worker that waits
  // for it, never this send.
  kx::SendMessage(ControllerWindow(), headerMode_ ? WM_PK_OPENHEADER : WM_PK_OPENCONTENT, std::move(request_));
}

// ---- Fetch thread -----------------------------------------------------------------------------

TKXMailContent::TKXMailContent() : link_(std::make_shared<TKXMailContentLink>()) {}

TKXMailContent::~TKXMailContent() = default;

void TKXMailContent::Prepare(bool ssl, const std::string& server, bool noDecode, TKXMailContentViewer* viewer,
                             const std::string& folder, int32_t msgNum, int port, const std::string& password,
                             const std::string& user) {
  folder_ = folder;
  msgNum_ = msgNum;
  noDecode_ = noDecode;
  imapMode_ = !folder.empty();
  TMlMessageClient* client;
  if (imapMode_) {
    imap_ = std::make_unique<TMlIMAP4>();
    imap_->SetUsername(user);
    imap_->SetPassword(password);
    client = imap_.get();
  } else {
    pop3_ = std::make_unique<TMlPOP3>();
    pop3_->SetUsername(user);
    pop3_->SetPassword(password);
    client = pop3_.get();
  }
  client->SetHost(server);
  client->SetPort(port);
  client->SetUseTls(ssl);
  // An abort that came before the connection opened would be forgotten by the connect;
  // the first status of the connect sees the closing mark and aborts again.
  client->SetOnStatus([link = link_.get(), client](const std::string&) {
    if (link->Closing()) client->Abort();
  });
  if (viewer) viewer->Attach(link_);
}

void TKXMailContent::SetTimeouts(int connectTimeout, int readTimeout) {
  TMlMessageClient* client = imapMode_ ? static_cast<TMlMessageClient*>(imap_.get()) : pop3_.get();
  if (!client) return;
  if (connectTimeout > 0) client->SetConnectTimeout(connectTimeout);
  if (readTimeout > 0) client->SetReadTimeout(readTimeout);
}

void TKXMailContent::DisconnectClient() noexcept { link_->Close(); }

void TKXMailContent::Fetch(TMlMessage& message) {
  // A row that left the buffer has no message number: asking the server for message -1
  // could only fail, or on a lenient server show another message.
  if (msgNum_ < 1) throw EKXMailContentError("The message is no longer in the mail list.");
  TMlMessageClient* client = imapMode_ ? static_cast<TMlMessageClient*>(imap_.get()) : pop3_.get();
  {
    std::lock_guard<std::mutex> lock(link_->mutex);
    if (link_->closing) return;
    link_->client = client;
  }
  if (imapMode_) {
    imap_->Connect();
    // A folder that cannot be selected or a text that cannot be read gives an empty message.
    std::string text;
    if (imap_->SelectMailBox(folder_) && imap_->RetrieveTextPeek2(msgNum_, text)) message.Body = SplitLines(text);
    imap_->Disconnect();
  } else {
    message.NoDecode = noDecode_;
    pop3_->Connect();
    if (!pop3_->Retrieve(msgNum_, message)) {
      // The server refused the message: an empty viewer would pass the refusal off as an
      // empty message.
      std::string text = pop3_->LastReply().Text();
      pop3_->Disconnect();
      throw EMlProtocolReplyError(TMlPOP3::kErr, text);
    }
    pop3_->Disconnect();
  }
}

void TKXMailContent::Execute() {
  auto message = std::make_unique<TMlMessage>();
  try {
    try {
      Fetch(*message);
    } catch (...) {
      // What arrived before the failure goes with it, files included.
      TKXOwnedFiles partial = AttachmentFiles(*message);
      throw;
    }
    auto content = std::make_unique<TKXMessageContent>();
    content->Files = AttachmentFiles(*message);
    content->Message = std::move(message);
    KXHandle to = 0;
    {
      std::lock_guard<std::mutex> lock(link_->mutex);
      if (!link_->closing) to = link_->viewerHandle;
    }
    // To a viewer that closed meanwhile the message is freed and nothing else happens.
    kx::PostMessage(to, WM_PK_CONTENT, std::move(content));
  } catch (const std::exception& error) {
    message.reset();
    if (!Terminated() && !link_->Closing() && !kx::ApplicationTerminating()) PostError(ExceptionLine(error));
  }
  Finish();
}

void TKXMailContent::Finish() noexcept {
  {
    std::lock_guard<std::mutex> lock(link_->mutex);
    link_->client = nullptr;
  }
  // The connection belongs to this thread: it closes it and frees its TLS state.
  try {
    if (imap_ && imap_->Connected()) imap_->Disconnect();
  } catch (...) {
  }
  if (pop3_) pop3_->Disconnect();
  // The viewer's fetch-done mark is the main thread's to set.
  kx::RunOnMainThread([link = link_] {
    if (link->viewer) link->viewer->SetFetchDone(true);
  });
}

// ---- Requests -------------------------------------------------------------------------------

namespace {

void StartLookup(int32_t mailID, std::unique_ptr<TKXMessageMailSetting> request, bool headerMode) {
  auto* thread = new TKXGetMailInfo(mailID, std::move(request), headerMode);
  thread->SetFreeOnTerminate(true);
  thread->Start();
}

}  // namespace

void RequestMailContent(bool incomingSSL, const std::string& host, const std::string& user, bool noDecode,
                        const std::string& imapFolder, int32_t mailID, double date, const std::string& subject,
                        const std::string& to, const std::string& from, int port, const std::string& password) {
  auto request = std::make_unique<TKXMessageMailSetting>();
  request->IncomingSSL = incomingSSL;
  request->Host = host;
  request->User = user;
  request->NoDecode = noDecode;
  request->IMAPFolder = imapFolder;
  request->Date = date;
  request->Subject = subject;
  request->To = to;
  request->From = from;
  request->Port = port;
  request->Password = password;
  StartLookup(mailID, std::move(request), false);
}

void RequestMailHeader(int32_t mailID, const std::string& subject) {
  auto request = std::make_unique<TKXMessageMailSetting>();
  request->Subject = subject;
  StartLookup(mailID, std::move(request), true);
}

void OpenMailContent(std::unique_ptr<TKXMessageMailSetting> request) {
  if (!request) return;
  TKXMailContentViewer* viewer = TKXMailContentViewer::Create();
  if (!viewer) return;
  try {
    viewer->SetForceHTML(!request->IMAPFolder.empty());
    auto fetch = std::make_unique<TKXMailContent>();
    fetch->SetFreeOnTerminate(true);
    fetch->SetPriority(TKXThreadPriority::tpLowest);
    fetch->Prepare(request->IncomingSSL, request->Host, request->NoDecode, viewer, request->IMAPFolder,
                   request->MsgNum, request->Port, request->Password, request->User);
    fetch.release()->Start();

    viewer->Caption = request->Subject + " - " + kx::kAppTitle;
    viewer->FromText = request->From;
    viewer->ToText = kx::TrimAllOf(" \t\r\n", request->To).empty() ? std::string("Undisclosed-Recipient:") : request->To;
    viewer->SubjectText = request->Subject;
    viewer->DateText = FormatViewerDate(request->Date);
    viewer->HeaderText = request->Header;
    viewer->Show();
  } catch (...) {
    // A viewer that could not be set up is closed again (which ends its fetch).
    delete viewer;
    throw;
  }
}

std::string FormatViewerDate(double dateTime) {
  kx::TKXDateTimeParts parts = kx::DecodeDateTime(dateTime);
  int64_t day = kx::DayNumber(kx::EncodeDate(parts.year, parts.month, parts.day));
  // Day 0, 1899-12-30, was a Saturday.
  int weekday = static_cast<int>(((day % 7) + 7 + 6) % 7);
  int hour = parts.hour % 12;
  if (hour == 0) hour = 12;
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%s, %s %02d, %04d %02d:%02d %s", kDayNames[weekday],
                kMonthNames[(parts.month >= 1 && parts.month <= 12) ? parts.month - 1 : 0], parts.day, parts.year,
                hour, parts.minute, parts.hour < 12 ? "AM" : "PM");
  return buffer;
}
