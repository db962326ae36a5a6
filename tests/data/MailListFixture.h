#pragma once
// A mail store with its anti-spam lists, settings and correction queue in a private data
// folder, and a stand-in main window, for the tests of the user's corrections and of the
// history. Rows go into the mail list as the list's own handlers leave them (the change
// rules detached); a "tick" edits a check box the way the grid does.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data/KXPKAppSettings.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataFile.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKMailWindow.h"
#include "data/KXPKMessage.h"
#include "data/KXPKSync.h"
#include "fixtures/KXTestQtApp.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXRegistry.h"
#include "platform/desktop/KXDesktop.h"
#include "platform/desktop/KXMessageBox.h"

namespace kxmailtest {

class QtEnvironment : public kxtest::QtApplicationEnvironment {
 public:
  QtEnvironment() : QtApplicationEnvironment("letterbell-mail-test") {}
};

// What the store asked of the main window.
class FakeMailWindow : public TKXMailWindow {
 public:
  void SaveMailGridFocus() override { Calls.push_back("save"); }
  void RestoreMailGridFocus() override { Calls.push_back("restore"); }
  void ShowInfoMessage(const std::string& text) override { Messages.push_back(text); }
  void ClearMarkEditor(const std::string& fieldName) override { ClearedEditors.push_back(fieldName); }
  void RefreshTimeBankIfActive() override { ++TimeBankRefreshes; }

  std::vector<std::string> Calls, Messages, ClearedEditors;
  int TimeBankRefreshes = 0;
};

// One correction as the header buffer receives it.
struct HandOff {
  int32_t MailID;
  int MailState;
  bool Bounce, Delete, Verified;
  bool operator==(const HandOff&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const HandOff& h) {
  return os << "{id " << h.MailID << " state " << h.MailState << (h.Bounce ? " B" : "") << (h.Delete ? " D" : "")
            << (h.Verified ? " V" : "") << "}";
}

// A mail-list row as the list's handlers would have left it; written with designated
// initializers, e.g. {.MailID = 2, .FromAddress = "x@ex.com", .MailState = msSpam, .Verified = true}.
struct Row {
  int32_t MailID = 0;
  std::string FromAddress{};
  int MailState = msNormal;
  bool Verified = false, Spam = false, Bounce = false, Delete = false, FromMyAccount = false;
  std::string From{};  // empty: "Name <address>"
};

// The name of a mail state, for tables and messages that read better with names than numbers.
inline std::string MailStateName(int state) {
  static const char* const names[] = {"msNormal",          "msFriendEmail",      "msBlacklistEmail",
                                      "msFriendDomain",    "msBlacklistDomain",  "msFriendFilter",
                                      "msBlacklistFilter", "msSpam",             "msHashCashValid",
                                      "msHashCashFuturistic", "msHashCashExpired", "msHashCashSpent",
                                      "msHashCashInvalid"};
  return state >= 0 && state < static_cast<int>(std::size(names)) ? names[state] : std::to_string(state);
}

class MailListTest : public testing::Test {
 protected:
  void SetUp() override {
    kx::desktop::SetTestMode(true);
    TKXMessageBox::ClearShown();
    kx::SetProgramEnding(false);
    kx::SetRegistryFile(dir_.File("registry.txt"));
    kxtest::MakeDirectory(dir_.File("data"), 0700);
    store_ = std::make_unique<TdmMail>(dir_.File("data"));
    antiSpam_ = std::make_unique<TdmAntiSpam>(dir_.File("data"));
    settings_ = std::make_unique<TKXPKAppSettings>(store_->cdsOptions, store_->cdsOptionsEx);
    settings_->Load();
    // Automatic marks off unless a test switches them on.
    settings_->BLEmailAutoBounce = settings_->BLEmailAutoDelete = false;
    settings_->BLDomainAutoBounce = settings_->BLDomainAutoDelete = false;
    settings_->SpamAutoBounce = settings_->SpamAutoDelete = false;
    dmAntiSpam = antiSpam_.get();
    AppSettings = settings_.get();
    sync_ = std::make_unique<TKXSync>([this](std::unique_ptr<TKXMessageAction> a) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        handed_.push_back({a->MailID, a->MailState, a->Bounce, a->Delete, a->Verified});
      }
      if (forward_) forward_(std::move(a));
    });
    TKXSync::SetInstance(sync_.get());
    TKXMailWindow::SetInstance(&window_);
  }

  void TearDown() override {
    TKXMailWindow::SetInstance(nullptr);
    TKXSync::SetInstance(nullptr);
    sync_.reset();
    AppSettings = nullptr;
    dmAntiSpam = nullptr;
    settings_.reset();
    antiSpam_.reset();
    store_.reset();
    kx::SetRegistryFile("");
  }

  TdmMail& Store() { return *store_; }
  TKXDataSet& Mail() { return store_->cdsMail; }

  void Add(const Row& r) {
    TKXDataSet& m = Mail();
    TKXFieldChangeGuard detached({&m.FieldByName("Friend"), &m.FieldByName("Blacklist"), &m.FieldByName("Bounce"),
                                  &m.FieldByName("Delete")});
    m.Append();
    m.FieldByName("MailID").SetAsInteger(r.MailID);
    m.FieldByName("Account").SetAsString("Work");
    m.FieldByName("FromAddress").SetAsString(r.FromAddress);
    m.FieldByName("FromName").SetAsString("Name " + std::to_string(r.MailID));
    m.FieldByName("From").SetAsString(r.From.empty() ? "Name <" + r.FromAddress + ">" : r.From);
    m.FieldByName("MailState").SetAsInteger(r.MailState);
    const bool isFriend = r.Verified && (r.MailState == msFriendEmail || r.MailState == msFriendDomain ||
                                          r.MailState == msFriendFilter || r.MailState == msHashCashValid);
    m.FieldByName("Friend").SetAsBoolean(isFriend);
    const bool listed = r.Verified && !isFriend && r.MailState != msNormal && r.MailState != msSpam;
    m.FieldByName("Blacklist").SetAsBoolean(listed);
    m.FieldByName("Verified").SetAsBoolean(r.Verified);
    m.FieldByName("Spam").SetAsBoolean(r.Spam);
    m.FieldByName("Bounce").SetAsBoolean(r.Bounce);
    m.FieldByName("Delete").SetAsBoolean(r.Delete);
    m.FieldByName("FromMyAccount").SetAsBoolean(r.FromMyAccount);
    m.Post();
    ++store_->Received;
    if (r.Verified) ++store_->Verified;
    if (r.Bounce) ++store_->MarkedForBounce;
    if (r.Delete) ++store_->MarkedForDelete;
  }

  void Goto(int32_t mailID) { ASSERT_TRUE(Mail().Locate("MailID", TKXValue(mailID))) << mailID; }

  // The user ticks or clears a check box of a row; the grid posts at once.
  void Tick(int32_t mailID, const char* field, bool value) {
    Goto(mailID);
    Mail().Edit();
    Mail().FieldByName(field).SetAsBoolean(value);
    Mail().CheckBrowseMode();
  }

  TKXRowView RowOf(int32_t mailID) {
    const TKXRowId id = Mail().Lookup("MailID", TKXValue(mailID));
    EXPECT_NE(id, kNoRow) << mailID;
    return Mail().Row(id);
  }
  int StateOf(int32_t mailID) { return static_cast<int>(RowOf(mailID).AsInteger("MailState")); }
  bool Flag(int32_t mailID, const char* field) { return RowOf(mailID).AsBoolean(field); }
  // "F", "B", "b" (bounce), "d" (delete), "V", concatenated: the row's marks at a glance.
  std::string Marks(int32_t mailID) {
    const TKXRowView r = RowOf(mailID);
    std::string s;
    if (r.AsBoolean("Friend")) s += 'F';
    if (r.AsBoolean("Blacklist")) s += 'B';
    if (r.AsBoolean("Bounce")) s += 'b';
    if (r.AsBoolean("Delete")) s += 'd';
    if (r.AsBoolean("Verified")) s += 'V';
    return s;
  }

  // Listed state of an address: 0 not listed, 1 friend, 2 blacklisted.
  int Listed(const std::string& address) {
    uint8_t state = 0;
    if (!antiSpam_->LookupEmail(address, state)) return 0;
    return state == esFriend ? 1 : 2;
  }

  std::vector<HandOff> HandedOver() {
    EXPECT_TRUE(sync_->WaitIdle(std::chrono::seconds(10)));
    std::lock_guard<std::mutex> lock(mutex_);
    return handed_;
  }
  void ForgetHanded() {
    EXPECT_TRUE(sync_->WaitIdle(std::chrono::seconds(10)));
    std::lock_guard<std::mutex> lock(mutex_);
    handed_.clear();
  }

  kxtest::TempDir dir_{"mail-list-test"};
  std::unique_ptr<TdmMail> store_;
  std::unique_ptr<TdmAntiSpam> antiSpam_;
  std::unique_ptr<TKXPKAppSettings> settings_;
  std::unique_ptr<TKXSync> sync_;
  FakeMailWindow window_;
  std::mutex mutex_;
  std::vector<HandOff> handed_;
  // Where the corrections go after being recorded (the header buffer, in some tests); set
  // before the first correction.
  TKXSync::Sink forward_;
};

}  // namespace kxmailtest
