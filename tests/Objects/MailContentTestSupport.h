#pragma once
// Helpers for the content-viewing tests: a viewer that records what it was given, a
// stand-in controller window that opens viewers as the real one does and collects error
// lines, and a wait that keeps the main thread's event loop turning.

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Objects/BufferTestSupport.h"
#include "Objects/KXPKDataMailBuffer.h"
#include "Objects/KXPKMailContent.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "fixtures/KXTestSupport.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlStream.h"
#include "data/KXPKMessage.h"
#include "platform/KXMessages.h"
#include "platform/KXThread.h"
#include "protocols/MlMessage.h"

namespace kxcontenttest {

// Turns the main thread's event loop (posted and sent messages alike) until `done` holds
// or `timeout` passes; answers `done()`.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    kx::ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// What one attachment of a shown message was.
struct ShownAttachment {
  std::string FileName;
  long long Bytes = 0;
};

// A viewer window without widgets: keeps the opener's fields and the shown message.
class TestViewer : public TKXMailContentViewer {
 public:
  explicit TestViewer(std::set<TestViewer*>& alive) : alive_(alive) { alive_.insert(this); }
  ~TestViewer() override { alive_.erase(this); }

  void Show() override { Shown = true; }
  void ShowContent(TMlMessage& message) override {
    ++ContentCount;
    Subject = message.Subject;
    ContentType = message.ContentType;
    Body = message.Body;
    for (size_t i = 0; i < message.MessageParts.Count(); ++i) {
      TMlMessagePart& part = message.MessageParts.Items(i);
      if (auto* text = dynamic_cast<TMlText*>(&part)) {
        for (const std::string& line : text->Body) TextParts += line + "\n";
      } else if (auto* attachment = dynamic_cast<TMlAttachment*>(&part)) {
        ShownAttachment shown{attachment->FileName, 0};
        if (FILE* f = std::fopen(attachment->StoredPathName.c_str(), "rb")) {
          std::fseek(f, 0, SEEK_END);
          shown.Bytes = std::ftell(f);
          std::fclose(f);
        }
        Attachments.push_back(shown);
      }
    }
  }

  bool Shown = false;
  int ContentCount = 0;
  std::string Subject;
  std::string ContentType;
  std::vector<std::string> Body;
  std::string TextParts;
  std::vector<ShownAttachment> Attachments;

 private:
  std::set<TestViewer*>& alive_;
};

// The controller window's part in viewing: opens a viewer for WM_PK_OPENCONTENT, keeps
// header requests and error lines. Installs itself as the controller window and the
// viewer factory for its lifetime.
class ContentDesk {
 public:
  ContentDesk()
      : window_([this](TKXMessage& m) {
          if (m.Msg == WM_PK_ERROR) {
            if (auto* error = m.ObjectAs<TKXMessageError>()) Errors.push_back(error->Text);
          } else if (m.Msg == WM_PK_OPENCONTENT) {
            std::unique_ptr<TKXMessageMailSetting> request(m.ObjectAs<TKXMessageMailSetting>());
            if (request) m.Object.release();
            if (request) Requests.push_back(*request);
            OpenMailContent(std::move(request));
          } else if (m.Msg == WM_PK_OPENHEADER) {
            if (auto* request = m.ObjectAs<TKXMessageMailSetting>()) HeaderRequests.push_back(*request);
          }
        }) {
    kx::EndMessageShutdown();
    SetControllerWindow(window_.Handle());
    TKXMailContentViewer::SetFactory([this]() -> TKXMailContentViewer* {
      auto* viewer = new TestViewer(Alive);
      Viewers.push_back(viewer);
      return viewer;
    });
  }
  ~ContentDesk() {
    for (TestViewer* viewer : std::set<TestViewer*>(Alive)) delete viewer;
    TKXThread::WaitForFreeThreads(std::chrono::seconds(30));
    TKXMailContentViewer::SetFactory({});
    SetControllerWindow(0);
  }

  // The n-th viewer opened, nullptr when it was closed (or never opened).
  TestViewer* Viewer(size_t n) const {
    if (n >= Viewers.size() || !Alive.count(Viewers[n])) return nullptr;
    return Viewers[n];
  }
  bool ViewerDone(size_t n) const {
    TestViewer* viewer = Viewer(n);
    return viewer && viewer->FetchDone();
  }

  std::set<TestViewer*> Alive;
  std::vector<TestViewer*> Viewers;  // in opening order; closed ones dangle (see Viewer)
  std::vector<std::string> Errors;
  std::vector<TKXMessageMailSetting> Requests;
  std::vector<TKXMessageMailSetting> HeaderRequests;

 private:
  TKXMessageWindow window_;
};

// A header buffer of the process (dmMailBuffer) holding the rows a test adds, as a check
// would have left them.
class BufferedRows {
 public:
  BufferedRows() {
    antiSpam_ = std::make_unique<TdmAntiSpam>(folder_.Path());
    account_.SetName("Work");
    account_.SetEmail("me@account.test");
    account_.SetHost("127.0.0.1");
    account_.SetUserName("me");
    buffer_.SetCurrentAccount(&account_);
    buffer_.SetSettings(&options_);
    buffer_.SetAntiSpam(antiSpam_.get());
    buffer_.AutoProcessMode = [] { return false; };
    dmMailBuffer = &buffer_;
  }
  ~BufferedRows() { dmMailBuffer = nullptr; }

  // Buffers a header as message `msgNum` (of `folder`, empty for POP3); answers its MailID.
  int32_t Add(const std::string& header, int32_t msgNum, const std::string& folder = {}) {
    TMlMessage message;
    TMlStringLineSource source(header + "\r\n");
    MlReceiveHeader(source, message);
    int32_t before = gNextMailID.load();
    buffer_.AddHeader(msgNum, msgNum, folder, 0, message);
    return before;
  }

 private:
  kxtest::TempDir folder_{"content-test"};
  std::unique_ptr<TdmAntiSpam> antiSpam_;
  TKXPKOptionValues options_ = kxbuffertest::DefaultOptions();
  TKXCurrentAccount account_;
  TdmMailBuffer buffer_;
};

}  // namespace kxcontenttest
