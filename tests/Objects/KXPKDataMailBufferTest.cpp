/*
 * Runs TdmMailBuffer with real anti-spam lists in a temporary folder and follows a header through
 * its life: added and judged, handed to block-list workers, corrected by the user, then bounced,
 * deleted and renumbered. Headers go in through AddHeader, and a Recorder acting as the controller
 * window collects the messages the buffer sends, so tests can compare stored rows with what was
 * announced. The MailBuffer fixture holds the shared objects and a fixed clock; Classification
 * adds lists and filters, Processing adds rows with chosen verdicts. Code that reads cdsMailBuffer
 * directly takes BufferLock first, and messages from a worker show up only after the main thread
 * has processed its queue.
 */
#include "Objects/KXPKDataMailBuffer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Objects/BufferTestSupport.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKMessage.h"
#include "data/KXPKSync.h"
#include "fixtures/KXTestHashcash.h"
#include "fixtures/KXTestQtApp.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXDateTime.h"
#include "platform/KXMessages.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlStream.h"

namespace {

// Registered during static initialization, because googletest expects its environments before the
// tests are started.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXPKDataMailBufferTest"));

using kxbuffertest::Filter;
using kxbuffertest::Recorder;

// Serves as the account's address, as the To line of the headers and as the default resource of
// the stamps. These have to agree, as a stamp for another address is passed over.
constexpr const char* kAccount = "me@account.test";
// 2007-01-06, the received day of the headers below.
const double kReceived = kx::EncodeDate(2007, 1, 6);

std::unique_ptr<TMlMessage> Parse(const std::string& header) {
  // The extra line break gives the blank line that ends a header. A parse error is swallowed, so a
  // malformed sender still yields a message with whatever was read up to then.
  auto message = std::make_unique<TMlMessage>();
  TMlStringLineSource source(header + "\r\n");
  try {
    MlReceiveHeader(source, *message);
  } catch (const EMlEmailParseError&) {
  }
  return message;
}

// The Received line is folded, with the date on its second line, so every header built here also
// goes through unfolding. Text in extra needs its own line end. The day stands in the Received
// line before it stands in the Date line, which matters to tests that replace its first
// occurrence.
std::string Header(const std::string& from, const std::string& subject, const std::string& extra = {}) {
  return "Received: from relay.test (relay.test [203.0.113.9]) by mx.test;\r\n"
         "\tSat, 6 Jan 2007 10:00:00 +0100\r\n"
         "From: " + from + "\r\n"
         "To: " + std::string(kAccount) + "\r\n"
         "Subject: " + subject + "\r\n"
         "Date: Sat, 6 Jan 2007 09:59:00 +0100\r\n"
         "Message-ID: <1@test>\r\n" + extra;
}

// A block-list worker's loop: takes the unverified rows one at a time and answers each,
// until none is left once the account worker has added every header.
void AnswerUnverified(TdmMailBuffer& buffer, const std::atomic<bool>& added, const std::function<void(int32_t)>& answer) {
  for (;;) {
    // Read the flag before asking: a header added after an empty answer but before the
    // flag was read would otherwise never be answered.
    const bool allAdded = added;
    // NextUnverified looks for a row only when it is given -1, so the variable starts afresh in
    // each round.
    int32_t id = -1;
    std::string header;
    buffer.NextUnverified(id, header);
    if (id != -1) {
      answer(id);
    } else if (allAdded) {
      return;
    } else {
      // Nothing is waiting at the moment but more headers may come, so the loop gives up its time
      // slice and asks again.
      std::this_thread::yield();
    }
  }
}

// Connects a buffer to its account, options and lists, and to a recorder in place of the main
// window. The buffer keeps pointers to these objects, so a test can change settings or account
// between two calls and the next call sees the change.
class MailBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ends a message shutdown that an earlier test in the same process may have begun; otherwise
    // messages would not be delivered here.
    kx::EndMessageShutdown();
    antiSpam = std::make_unique<TdmAntiSpam>(folder.Path());
    // Ten bits are demanded, with 2 days of grace and 28 days of validity. The dates of the
    // futuristic and expired stamps are worked out from these numbers.
    antiSpam->SetHashCashOptions({10, 2, 28});
    account.SetName("Work");
    account.SetEmail(kAccount);
    account.SetHost("pop.account.test");
    account.SetUserName("me");
    account.SetSMTPHost("smtp.account.test");
    buffer.SetCurrentAccount(&account);
    buffer.SetSettings(&settings);
    buffer.SetAntiSpam(antiSpam.get());
    // Counts how often a worker was told that no header is waiting.
    buffer.OnRBLPhaseOff = [this] { ++phaseOff; };
    buffer.AutoProcessMode = [this] { return autoMode; };
    // The fixed clock makes 5 March 2024 the fallback day for headers without a usable Received
    // date and gives the letter a known time.
    buffer.Now = [] { return kx::EncodeDateTime(2024, 3, 5, 14, 7, 9); };  // a Tuesday
    SetControllerWindow(recorder.Handle());
  }
  // Takes the recorder's handle away before the recorder is destroyed, so that no later message is
  // sent to it.
  void TearDown() override { SetControllerWindow(0); }

  // Adds one header and answers the message the controller window got for it.
  TKXMessageHeader Add(const std::string& header, int32_t msgNum = 1, int64_t size = 0,
                       const std::string& folder = {}) {
    auto message = Parse(header);
    // Tests call this on the main thread, where the message is handled before AddHeader returns.
    // The count must therefore have grown by exactly one, and the last entry is the header just
    // added.
    size_t before = recorder.Headers().size();
    buffer.AddHeader(msgNum, 9, folder, size, *message);
    EXPECT_EQ(recorder.Headers().size(), before + 1);
    return recorder.Headers().back();
  }

  kxtest::TempDir folder{"buffer-test"};
  std::unique_ptr<TdmAntiSpam> antiSpam;
  TKXPKOptionValues settings = kxbuffertest::DefaultOptions();
  TKXCurrentAccount account;
  Recorder recorder;
  // Declared after the lists, options, account and recorder it refers to, so it is destroyed
  // before them.
  TdmMailBuffer buffer;
  int phaseOff = 0;
  bool autoMode = false;
};

// ---- Classification ----------------------------------------------------------------------------

class Classification : public MailBuffer {
 protected:
  // Gives each stage of the judgement an entry that can decide: filters before the address list
  // (S0), before the domain list (S1) and after it (S2), plus listed addresses and domains. A
  // subject containing a filter's word triggers that filter, so a case can set two stages against
  // each other.
  void SetUp() override {
    MailBuffer::SetUp();
    antiSpam->SetEmail("friend@known.test", "Friend", true);
    antiSpam->SetEmail("bad@known.test", "Bad", false);
    antiSpam->SetEmail("o'brien@x.test", "O'Brien", false);
    uint8_t state = dsFriend;
    antiSpam->SetDomainState("frienddomain.test", state);
    state = dsBlacklisted;
    antiSpam->SetDomainState("baddomain.test", state);
    Filter{"S0Junk", fpBeforeEmailList, fsBlacklisted, "S0JUNK"}.Trusted(true).AutoBounce(true).Colours(255, 65280,
1).AddTo(*antiSpam);
    Filter{"S0Friend", fpBeforeEmailList, fsFriend, "S0FRIEND"}.AddTo(*antiSpam);
    // Matches its word but is switched off, so the subject OFFFILTER must stay undecided.
    Filter{"S0Off", fpBeforeEmailList, fsBlacklisted, "OFFFILTER"}.InUse(false).AddTo(*antiSpam);
    Filter{"S1Junk", fpBeforeDomainList, fsBlacklisted, "S1JUNK"}.AddTo(*antiSpam);
    // Both filters match the same word with opposite verdicts, and the one added first has the
    // lower place in the usage order.
    Filter{"S1First", fpBeforeDomainList, fsFriend, "TWOMATCH"}.AddTo(*antiSpam);
    Filter{"S1Second", fpBeforeDomainList, fsBlacklisted, "TWOMATCH"}.AddTo(*antiSpam);
    Filter{"S2Friend", fpAfterDomainList, fsFriend, "S2FRIEND"}.AddTo(*antiSpam);
  }

  // Mints a real stamp, so its hash does have the requested zero bits. The date is in the form
  // yymmdd and is compared with the received day, not with the fixed clock.
  std::string Stamp(int bits, const std::string& date, const std::string& resource = kAccount) {
    kxtest::HashcashMint mint;
    mint.Bits = bits;
    mint.Resource = resource;
    mint.Date = date;
    return kxtest::MintHashcashStamp(mint);
  }
};

// The rows depend on their order: the stamp that is valid in one row counts as spent in a later
// one because the buffer's lists remember it. Moving or removing the first row changes the second.
TEST_F(Classification, FirstMatchWinsInTheFixedOrder) {
  const std::string valid = Stamp(10, "070106");
  // Received on 6 January with 2 days of grace, a stamp may be dated up to the 8th; the 9th is the
  // first day that is too late.
  const std::string futuristic = Stamp(10, "070109");      // R + G + 1
  // 28 days of validity and 2 of grace reach back 30 days from 6 January, to 7 December; 6
  // December is the first day that is too old.
  const std::string expired = Stamp(10, "061206");         // R - V - G - 1
  std::string weak;                                         // fewer than 10 zero bits
  // The stamp claims 10 bits without having been minted for them. Roughly one text in a thousand
  // has ten leading zero bits by chance, so the loop tries counters until one has fewer, nearly
  // always the first.
  for (int i = 0; weak.empty(); ++i) {
    std::string s = "1:10:070106:" + std::string(kAccount) + "::weak" + std::to_string(i) + ":0";
    if (kxtest::HashcashZeroBits(s) < 10) weak = s;
  }
  // The source column is the filter's name when a filter decided and is empty for a verdict from
  // an address, a domain or a stamp.
  struct Case {
    const char* name;
    std::string from, subject, extra;
    bool verified;
    int state;
    const char* source;
  } cases[] = {
      {"slot 0 junk filter beats a friend address", "friend@known.test", "S0JUNK offer", "", true, msBlacklistFilter,
"S0Junk"},
      {"slot 0 friend filter beats a blacklisted address", "bad@known.test", "s0friend", "", true, msFriendFilter,
"S0Friend"},
      {"friend address beats a slot 1 filter", "friend@known.test", "S1JUNK", "", true, msFriendEmail, ""},
      {"blacklisted address", "bad@known.test", "hello", "", true, msBlacklistEmail, ""},
      {"address compared without case", "BAD@Known.TEST", "hello", "", true, msBlacklistEmail, ""},
      {"apostrophe kept: listed as written", "o'brien@x.test", "hello", "", true, msBlacklistEmail, ""},
      {"apostrophe kept: not another address", "obrien@x.test", "hello", "", false, msNormal, ""},
      {"slot 1 filter beats a blacklisted domain", "someone@baddomain.test", "S1JUNK", "", true, msBlacklistFilter,
"S1Junk"},
      {"slot 1: the lower usage order wins", "x@unknown.test", "TWOMATCH", "", true, msFriendFilter, "S1First"},
      {"friend domain", "x@frienddomain.test", "hello", "", true, msFriendDomain, ""},
      {"blacklisted domain beats a slot 2 filter", "x@baddomain.test", "S2FRIEND", "", true, msBlacklistDomain, ""},
      {"slot 2 filter", "x@unknown.test", "S2FRIEND", "", true, msFriendFilter, "S2Friend"},
      {"a filter not in use never decides", "x@unknown.test", "OFFFILTER", "", false, msNormal, ""},
      {"neutral domain goes to the block lists", "x@gmail.com", "hello", "", false, msNormal, ""},
      {"valid stamp", "x@unknown.test", "hello", "X-Hashcash: " + valid + "\r\n", true, msHashCashValid, ""},
      {"futuristic stamp", "x@unknown.test", "hello", "X-Hashcash: " + futuristic + "\r\n", true, msHashCashFuturistic,
""},
      {"expired stamp", "x@unknown.test", "hello", "X-Hashcash: " + expired + "\r\n", true, msHashCashExpired, ""},
      {"spent stamp (the valid one, another received day)", "x@unknown.test", "hello",
       "X-Hashcash: " + valid + "\r\n", true, msHashCashSpent, ""},
      {"invalid stamp", "x@unknown.test", "hello", "X-Hashcash: " + weak + "\r\n", true, msHashCashInvalid, ""},
      {"stamp for another address", "x@unknown.test", "hello",
       "X-Hashcash: " + Stamp(10, "070106", "other@account.test") + "\r\n", false, msNormal, ""},
      {"a domain verdict comes before a stamp", "x@baddomain.test", "hello",
       "X-Hashcash: " + valid + "\r\n", true, msBlacklistDomain, ""},
      {"nothing decides", "x@unknown.test", "hello", "", false, msNormal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string header = Header(c.from, c.subject, c.extra);
    // The word "spent" in a case's name is what moves its received day to the 7th, so renaming
    // such a case changes what it checks. The stamp of the 6th is still within its validity on the
    // 7th, which leaves the earlier use as the reason for the verdict.
    if (std::string(c.name).find("spent") != std::string::npos)
      header.replace(header.find("Sat, 6 Jan"), 10, "Sun, 7 Jan");
    TKXMessageHeader h = Add(header);
    EXPECT_EQ(h.Verified, c.verified);
    EXPECT_EQ(h.MailState, c.state);
    EXPECT_EQ(h.VeficationSource, c.source);
  }
}

TEST_F(Classification, HashCashOffLeavesAValidStampUnverified) {
  // The stamp is the kind that is accepted in the table above; with the option off it is not
  // looked at, and the header is left for the block lists.
  settings.HashCashUseHashCash = false;
  TKXMessageHeader h = Add(Header("x@unknown.test", "hello", "X-Hashcash: " + Stamp(10, "070106") + "\r\n"));
  EXPECT_FALSE(h.Verified);
  EXPECT_EQ(h.MailState, msNormal);
}

TEST_F(Classification, FilterDetailsReachTheMainThreadOnlyFromAFilter) {
  // The colours 255 and 65280, the font style 1 and the trusted flag are those given to S0Junk in
  // SetUp, carried along with the header message.
  TKXMessageHeader junk = Add(Header("x@unknown.test", "S0JUNK"));
  EXPECT_EQ(junk.ForegroundColor, 255);
  EXPECT_EQ(junk.BackgroundColor, 65280);
  EXPECT_EQ(junk.FontStyle, 1);
  EXPECT_TRUE(junk.TrustedSource);
  EXPECT_TRUE(junk.Bounce);   // the filter's AutoBounce
  EXPECT_FALSE(junk.Delete);  // and no AutoDelete

  // Decided by the address list, so the fields that describe a filter keep their empty defaults.
  TKXMessageHeader listed = Add(Header("bad@known.test", "hello"));
  EXPECT_EQ(listed.VeficationSource, "");
  EXPECT_EQ(listed.ForegroundColor, 0);
  EXPECT_FALSE(listed.TrustedSource);
}

// ---- Marks ---------------------------------------------------------------------------------------

TEST_F(Classification, BounceMarksOnlyForSendersThatMayBeAnswered) {
  // Every sender in the table is put on the blacklist, wildcard and half addresses included. All
  // cases then reach the same verdict, and a difference in the bounce mark can come only from the
  // form of the address.
  antiSpam->SetEmail("*@wild.test", "", false);
  antiSpam->SetEmail("@nolocal.test", "", false);
  antiSpam->SetEmail("nodomain@", "", false);
  antiSpam->SetEmail(kAccount, "Me", false);
  struct Case {
    const char* from;
    bool bounce;
  } cases[] = {
      {"bad@known.test", true},
      {"*@wild.test", false},
      {"<@nolocal.test>", false},
      {"<nodomain@>", false},
      {"me@account.test", false},
      {"ME@Account.Test", false},  // the account's own address in other letters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    TKXMessageHeader h = Add(Header(c.from, "hello"));
    // Checked first because a case that missed the blacklist would have no bounce mark either and
    // would seem to pass.
    EXPECT_EQ(h.MailState, msBlacklistEmail);
    EXPECT_EQ(h.Bounce, c.bounce);
    EXPECT_TRUE(h.Delete);  // deleting needs no reply address
  }
}

TEST_F(Classification, MarksFollowTheOptions) {
  // The two email options govern a verdict by address. The domain options below are separate, so
  // switching off the bounce there leaves the delete mark in place.
  settings.BLEmailAutoBounce = false;
  settings.BLEmailAutoDelete = false;
  TKXMessageHeader h = Add(Header("bad@known.test", "hello"));
  EXPECT_FALSE(h.Bounce);
  EXPECT_FALSE(h.Delete);

  settings.BLDomainAutoBounce = false;
  h = Add(Header("x@baddomain.test", "hello"));
  EXPECT_FALSE(h.Bounce);
  EXPECT_TRUE(h.Delete);

  // A futuristic stamp counts as a bad one.
  settings.HashCashInvalidAutoBounce = true;
  // The stamp is dated 20 January, 14 days after the received day and well past the 2 days of
  // grace.
  h = Add(Header("x@unknown.test", "hello", "X-Hashcash: " + Stamp(10, "070120") + "\r\n"));
  EXPECT_EQ(h.MailState, msHashCashFuturistic);
  EXPECT_TRUE(h.Bounce);
  EXPECT_TRUE(h.Delete);

  // An unverified message never gets a mark, whatever the options.
  settings.SpamAutoBounce = settings.SpamAutoDelete = true;
  h = Add(Header("x@unknown.test", "hello"));
  EXPECT_FALSE(h.Verified);
  EXPECT_FALSE(h.Bounce);
  EXPECT_FALSE(h.Delete);
}

TEST_F(MailBuffer, HeaderMessageCarriesTheMessageFields) {
  // The message carries number 7 and a size of 1536 bytes and lies in a folder; the message count
  // of 9 is the fixed one that Add passes.
  TKXMessageHeader h = Add(Header("\"Pat O'Hara\" <pat.o'hara@sender.test>", "Quarterly",
                                  "Sender: Desk <desk@sender.test>\r\nCc: c@x.test\r\n"
                                  "Content-Type: Multipart/MIXED; boundary=\"b\"\r\nX-Priority: 1\r\n"),
                           7, 1536, "Archive/2007");
  EXPECT_EQ(h.AccountName, "Work");
  EXPECT_EQ(h.MsgNum, 7);
  EXPECT_EQ(h.MsgCount, 9);
  EXPECT_EQ(h.FromName, "Pat O'Hara");
  EXPECT_EQ(h.FromAddress, "pat.o'hara@sender.test");  // as written
  EXPECT_NE(h.From.find("pat.o'hara@sender.test"), std::string::npos);
  EXPECT_EQ(h.To, kAccount);
  EXPECT_EQ(h.Sender, "Desk <desk@sender.test>");
  EXPECT_EQ(h.Subject, "Quarterly");
  EXPECT_EQ(h.ActualReceived, kReceived);
  EXPECT_TRUE(h.HasAttachment);  // the MIME type in any letter case
  // The size is sent as a whole number of ten-thousandths of a kilobyte: 1536 / 1024 = 1.5, times
  // 10000 gives 15000.
  EXPECT_EQ(h.Size, 15000);      // 1.5 KB
  // Priorities count from zero in the message, so X-Priority 1 arrives as 0.
  EXPECT_EQ(h.Priority, 0);
  EXPECT_EQ(h.IMAPFolder, "Archive/2007");
  EXPECT_GT(h.Date, 0);

  // 1000 / 1024 = 0.9765625 gives 9765.625 ten-thousandths, which becomes 9766.
  EXPECT_EQ(Add(Header("a@b.test", "x"), 1, 1000).Size, 9766);  // 0.9765625 rounds up
  EXPECT_EQ(Add(Header("a@b.test", "x"), 1, -1).Size, 0);       // size unknown
}

TEST_F(MailBuffer, MailIDsCountUpAndSurviveClearing) {
  int32_t first = Add(Header("a@b.test", "x")).MailID;
  int32_t second = Add(Header("a@b.test", "x")).MailID;
  EXPECT_EQ(second, first + 1);
  // Clearing empties the rows but leaves the counter running. A number still held by a worker or
  // by a waiting message can therefore not come to mean a newer header.
  buffer.ClearBuffer();
  EXPECT_EQ(buffer.Count(), 0u);
  EXPECT_EQ(Add(Header("a@b.test", "x")).MailID, second + 1);
}

TEST_F(MailBuffer, ARowThatCannotBeStoredLeavesNothingBehind) {
  // Without the lists AddHeader fails while it judges the header. The exception must reach the
  // caller, with the half-filled row taken out again and no message sent for it.
  buffer.SetAntiSpam(nullptr);
  auto message = Parse(Header("a@b.test", "x"));
  EXPECT_THROW(buffer.AddHeader(1, 1, "", 0, *message), Exception);
  EXPECT_EQ(buffer.Count(), 0u);
  EXPECT_TRUE(recorder.Records().empty());
}

// A worker's header is queued for the main thread, which handles it on its own thread;
// the worker does not wait for that.
TEST_F(MailBuffer, AddHeaderFromAWorkerIsHandedToTheMainThread) {
  std::thread worker([&] {
    auto message = Parse(Header("a@b.test", "from a worker"));
    buffer.AddHeader(3, 3, "", 0, *message);
  });
  // After the join the row is stored and its message queued, but the recorder hears nothing until
  // this thread processes its messages.
  worker.join();
  EXPECT_EQ(recorder.Headers().size(), 0u);  // queued, not handled yet
  kx::ProcessMessages();
  ASSERT_EQ(recorder.Headers().size(), 1u);
  EXPECT_EQ(recorder.Headers()[0].Subject, "from a worker");
  // The header was added on the worker, so this shows that the handling itself has moved to the
  // main thread.
  EXPECT_TRUE(recorder.AllOnMainThread());
}

// Headers and verdicts reach the main thread in the order they were handed over, every
// header before its verdict, however the workers interleave.
TEST_F(MailBuffer, HeadersAndVerdictsArriveInOrderFromWorkers) {
  constexpr int kHeaders = 200;
  std::atomic<bool> added{false};
  std::thread account([&] {
    for (int i = 1; i <= kHeaders; ++i) {
      auto message = Parse(Header("s" + std::to_string(i) + "@x.test", "n" + std::to_string(i)));
      buffer.AddHeader(i, kHeaders, "", 0, *message);
    }
    // Set after the last AddHeader has returned, so a worker that sees it and then finds nothing
    // waiting can be sure that no header is still to come.
    added = true;
  });
  // Answers rows while others are still being added, so verdicts and headers are mixed in the
  // queue.
  std::thread checker([&] { AnswerUnverified(buffer, added, [&](int32_t id) { buffer.SetRBLResult(id, false, "", false); }); });
  // The main thread takes what arrives meanwhile (a worker far ahead waits for it).
  std::atomic<bool> checked{false};
  // A thread of its own does the joining, because a worker may be waiting for the main thread to
  // take messages. Joining from the main thread could leave each waiting for the other.
  std::thread joiner([&] {
    account.join();
    checker.join();
    checked = true;
    kx::WakeMessageWaiters();
  });
  while (!checked) {
    kx::WaitServingMessages([&] { return checked.load(); }, std::chrono::milliseconds(10));
    kx::ProcessMessages();
  }
  joiner.join();
  // Messages queued between the last round of the loop and the end of the workers are still
  // waiting and have to be taken before anything is counted.
  kx::ProcessMessages();
  const auto headers = recorder.Headers();
  ASSERT_EQ(headers.size(), size_t(kHeaders));
  // Header i was given the subject n followed by i + 1, so equal positions prove that none was
  // lost, doubled or overtaken.
  for (int i = 0; i < kHeaders; ++i) EXPECT_EQ(headers[i].Subject, "n" + std::to_string(i + 1));
  // Walk the messages in the order handled: each verdict names a row whose header came.
  const auto verdicts = recorder.Verdicts();
  ASSERT_EQ(verdicts.size(), size_t(kHeaders));
  // Records holds both kinds of message in the order they were handled, whereas headers and
  // verdicts each hold one kind. The two indexes move on as their kind comes by, which finds the
  // details belonging to each record.
  std::set<int32_t> seen;
  size_t nextHeader = 0, nextVerdict = 0;
  for (const auto& record : recorder.Records()) {
    if (record.Msg == WM_PK_HEADER) seen.insert(headers[nextHeader++].MailID);
    if (record.Msg == WM_PK_RBLRESULT) {
      const int32_t id = verdicts[nextVerdict++].MailID;
      EXPECT_TRUE(seen.count(id)) << "verdict before its header: " << id;
    }
  }
}

// ---- Received date and relay address -------------------------------------------------------------

TEST_F(MailBuffer, ReceivedDate) {
  // The day of the fixed clock is the answer whenever no date can be read, so an expected value of
  // today means that the text was rejected.
  const double today = kx::EncodeDate(2024, 3, 5);
  struct Case {
    const char* received;
    double expected;
  } cases[] = {
      {"from a by b; Sat, 6 Jan 2007 10:00:00 +0100", kReceived},
      {"from a by b;\r\n\tSat, 6 Jan 2007 10:00:00 +0100", kReceived},  // folded
      {"from a (Mon, 1 Jan 2007) by b; Sun, 7 Jan 2007 10:00:00 +0100", kx::EncodeDate(2007, 1, 7)},
      {"from a; Mon, 1 Jan 2007 10:00:00 +0100; Sun, 31 Dec 2006", kx::EncodeDate(2006, 12, 31)},
      {"from a by b with id 7", today},              // no weekday marker
      {"from a; Sat, 6 Jan 07 10:00:00 +0100", today},  // two-digit year
      {"from a; Sat, 32 Jan 2007 10:00:00", today},  // no such day
      {"from a; Sat, x Jan 2007 10:00:00", today},
      {"from a; Sat, 6 jan 2007 10:00:00", today},   // month names are case-sensitive
      {"from a; Sat,", today},                        // nothing after the marker
      {"from a; Wed, 29 Feb 2012 23:59:59 -1200", kx::EncodeDate(2012, 2, 29)},
  };
  // The Sunday in the fourth case wins although a Monday stands before it, because the weekday
  // markers are tried in a fixed order that begins with Sunday and ends with Monday.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    // A second Received line dated 5 January follows in each case. No case expects that day, so
    // falling back to a later relay line when the first cannot be read would be noticed.
    auto message = Parse(std::string("Received: ") + c.received + "\r\nReceived: by z; Fri, 5 Jan 2007 1:00:00\r\n");
    EXPECT_EQ(buffer.ParseReceivedDate(*message), c.expected);
  }
  // With no Received line at all the Date field is not consulted either; the answer is the current
  // day.
  EXPECT_EQ(buffer.ParseReceivedDate(*Parse("Subject: no relay\r\n")), today);
}

// The received day read off random Received headers (folded, with blank pieces, markers
// split over lines) agrees with reading the unfolded value the header list gives.
TEST_F(MailBuffer, ReceivedDateReadsTheValueAsTheHeaderListUnfoldsIt) {
  const double today = kx::EncodeDate(2024, 3, 5);
  // A slow but simple reading to compare with: it unfolds the value through the header list, then
  // searches it. It shares ParseDayMonthYear with the buffer, so what is compared is the finding
  // of the marker and the cutting of the text.
  auto plain = [&](const TMlMessage& m) {
    // The order decides between several markers in one value: the first entry found is used,
    // wherever the marker stands in the text.
    static const char* const kMarkers[7] = {"; Sun,", "; Sat,", "; Fri,", "; Thu,", "; Wed,", "; Tue,", "; Mon,"};
    const std::string value = m.Headers.Values("Received");
    for (const char* marker : kMarkers) {
      const size_t at = value.find(marker);
      if (at == std::string::npos) continue;
      // A marker has six characters and a space follows, hence 7. The next 20 hold a day, month,
      // year and time such as "6 Jan 2007 10:00:00". The length is checked first because substr
      // throws when it starts beyond the end, as it would for a marker that closes the value.
      const std::string text = at + 7 < value.size() ? value.substr(at + 7, 20) : std::string();
      // The first marker found is final. If its text holds no date the answer is today, and no
      // further marker is tried.
      return TdmMailBuffer::ParseDayMonthYear(text, today);
    }
    return today;
  };
  // The fixed seed makes the same 3000 headers in each run, so a failure can be repeated.
  std::mt19937 random(41);
  const char* const pieces[] = {"from a", ";", " ", "\t", "Sat,", "Sun,", " 6", " Jan", " 2007", "10:00", "x",
                                "; Sat, 6 Jan 2007", "; Sun, 7 Jan 2007 1:00", "Sat, 6 Jan 2007", "\x01"};
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> lines;
    if (random() % 4 == 0) lines.push_back("Subject: s");
    for (int received = 0; received < 2; ++received) {
      // One name in five is written in small letters, as header names are compared without regard
      // to case.
      std::string first = random() % 5 == 0 ? "received:" : "Received:";
      for (size_t n = random() % 5; n > 0; --n) first += pieces[random() % std::size(pieces)];
      lines.push_back(first);
      for (size_t c = random() % 4; c > 0; --c) {
        // Each continuation line starts with white space and may hold nothing else, which gives
        // the blank pieces inside a folded value.
        std::string more = random() % 2 ? " " : "\t";
        for (size_t n = random() % 4; n > 0; --n) more += pieces[random() % std::size(pieces)];
        lines.push_back(more);
      }
    }
    TMlMessage m;
    m.Headers.SetLines(lines);
    // In about one case of four the list is told not to unfold, so both readings must respect that
    // setting as well.
    m.Headers.UnfoldLines = random() % 4 != 0;
    SCOPED_TRACE(m.Headers.Text());
    EXPECT_EQ(buffer.ParseReceivedDate(m), plain(m));
  }
}

TEST_F(MailBuffer, RelayAddress) {
  struct Case {
    const char* text;
    const char* first;
  } cases[] = {
      {"Received: from a (a [10.0.0.1]) by b\r\nX-Origin: [192.0.2.7]\r\n", "10.0.0.1"},
      {"Received: from a (10.0.0.1) by b; x [192.0.2.7]\r\n", "10.0.0.1"},
      {"X: [1.2.3.4]", "1.2.3.4"},
      {"X: (1.2.3.4)", "1.2.3.4"},
      {"X: 1.2.3.4 ", "1.2.3.4"},
      {"X: [1.2.3.4)", "1.2.3.4"},
      {"X: 1.2.3.4:25 ", ""},       // a quad followed by a colon
      {"1.2.3.4 start", ""},        // no delimiter in front
      {"end 1.2.3.4", ""},          // none behind
      {"X: (1234.1.1.1)", ""},
      {"X: (1.2.3.1234)", ""},
      {"X: (1.2.3) [5.6.7.8]", "5.6.7.8"},
      {"X: [999.999.999.999]", "999.999.999.999"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TdmMailBuffer::FindRelayIP(c.text), c.first);
  }
  EXPECT_EQ(TdmMailBuffer::FindRelayIPs("[1.2.3.4] (5.6.7.8) x 1.2.3.4 "),
            (std::vector<std::string>{"1.2.3.4", "5.6.7.8", "1.2.3.4"}));
  // A match ends with its closing delimiter, which cannot open the next one.
  EXPECT_EQ(TdmMailBuffer::FindRelayIPs("(1.2.3.4 5.6.7.8)"), (std::vector<std::string>{"1.2.3.4"}));

  // Shows that the stored header text still has the relay address in it, which is needed later
  // when the letter is written.
  Add(Header("a@b.test", "x"));
  std::string header;
  buffer.GetHeaderInfo(recorder.Headers().back().MailID, header);
  EXPECT_NE(header.find("[203.0.113.9]"), std::string::npos);
}

// A worker hands a header over while the main thread is far behind, just as the user clears
// the list (the check was stopped a moment before). The worker waits for the main thread
// only after letting go of the buffer's lock: clearing takes the lock without waiting for
// the worker, the header was queued before the list was emptied, and the worker goes on once
// the main thread took it.
TEST_F(MailBuffer, ClearingWhileAWorkerHandsAHeaderOverToABusyMainThreadEndsForBoth) {
  // So many messages wait that the worker's hand-over has to wait for this thread.
  for (size_t i = 0; i < kx::kHandOverLimit; ++i) kx::PostMessage(recorder.Handle(), WM_PK_STATUS);
  auto message = Parse(Header("a@x.test", "late"));
  std::atomic<bool> added{false};
  // The hand-over puts the header's message in the queue and then blocks, because more messages
  // are waiting than the limit allows. The flag is therefore not set until the main thread has
  // caught up.
  std::thread worker([&] {
    buffer.AddHeader(1, 1, {}, 0, *message);
    added = true;
  });
  // The count passes the limit by one as soon as the header's message is queued, which tells that
  // the worker has reached its wait. The loop gives up after 20 seconds.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       kx::PendingMessageCount() == kx::kHandOverLimit && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(kx::PendingMessageCount(), kx::kHandOverLimit);
  // Should the two wait for each other after all, ending the messages releases the worker
  // (its header then goes undelivered), so that the test fails rather than hangs.
  std::mutex watchLock;
  std::condition_variable watchChanged;
  bool cleared = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(watchLock);
    if (!watchChanged.wait_for(lock, std::chrono::seconds(20), [&] { return cleared; })) kx::BeginMessageShutdown();
  });
  // Returns although the worker is still inside AddHeader, which is possible only if the worker
  // does not hold the buffer's lock while it waits.
  buffer.ClearBuffer();
  EXPECT_FALSE(added.load());  // still waiting for the main thread
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !added && std::chrono::steady_clock::now() < until;) {
    // Taking the waiting messages brings the queue below the limit and lets the worker go on. The
    // loop is bounded, so a worker that stays blocked shows up as a failure.
    kx::ProcessMessages();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(added.load());
  {
    // Changed under the lock so that the watchdog cannot test the flag and then miss the
    // notification before it starts to wait.
    std::lock_guard<std::mutex> lock(watchLock);
    cleared = true;
  }
  watchChanged.notify_all();
  watchdog.join();
  worker.join();
  EXPECT_EQ(recorder.Headers().size(), 1u);  // handed over before the list was emptied
  EXPECT_EQ(buffer.Count(), 0u);
}

// A mark set and cleared at once, while a worker holds the buffer's lock: the main thread
// never waits for that lock, and the buffer ends up with the mark cleared.
TEST_F(MailBuffer, MarkSetAndClearedEndsClearedWithoutTheMainThreadWaiting) {
  const int32_t id = Add(Header("a@x.test", "x")).MailID;
  // The queue applies the actions on a thread of its own, so that thread is the one that has to
  // wait for the buffer's lock.
  TKXSync sync([&](std::unique_ptr<TKXMessageAction> a) { buffer.ApplyAction(std::move(a)); });
  // The first promise reports that the lock is held, the second tells the worker to let it go.
  // Without the first, corrections might be queued before the lock is taken and the test would
  // prove nothing.
  std::promise<void> locked, release;
  std::thread worker([&] {
    TKXLockGuard guard(buffer.BufferLock);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  auto start = std::chrono::steady_clock::now();
  // Each round sets the marks and takes them back at once. The last correction queued is a cleared
  // one, so any other final state means that the order was lost.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(sync.Queue(id, msBlacklistEmail, true, true, true));
    ASSERT_TRUE(sync.Queue(id, msNormal, false, false, true));
  }
  // Queueing on a thread that had to wait for the lock would never get this far, as the lock is
  // released only below.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The lock is still held by the worker, so the queue cannot have finished its work.
  EXPECT_GT(sync.Pending(), 0u);
  release.set_value();
  worker.join();
  // The wait ends before the lock is taken again, since the queue needs that lock to apply what is
  // left.
  ASSERT_TRUE(sync.WaitIdle(std::chrono::seconds(10)));
  TKXLockGuard guard(buffer.BufferLock);
  TKXRowView row = buffer.cdsMailBuffer.Row(buffer.cdsMailBuffer.Lookup("MailID", TKXValue(id)));
  EXPECT_FALSE(row.AsBoolean("Bounce"));
  EXPECT_FALSE(row.AsBoolean("Delete"));
  EXPECT_EQ(row.AsInteger("MailState"), msNormal);
}

// ---- Block lists ---------------------------------------------------------------------------------

TEST_F(MailBuffer, NextUnverifiedHandsOutEachWaitingHeaderOnce) {
  int32_t a = Add(Header("a@x.test", "one")).MailID;
  int32_t b = Add(Header("b@x.test", "two")).MailID;
  // The argument works in both directions: -1 asks for a row, and the call replaces it with the
  // number of the header handed out or leaves it at -1.
  int32_t id = -1;
  std::string header;
  buffer.NextUnverified(id, header);
  EXPECT_EQ(id, a);
  EXPECT_NE(header.find("Subject: one"), std::string::npos);
  int32_t same = a;
  buffer.NextUnverified(same, header);  // not -1: nothing happens
  EXPECT_EQ(same, a);
  // The first row has no verdict yet but has been handed out, so asking again gives the second.
  // Two workers thus do not check the same header.
  id = -1;
  buffer.NextUnverified(id, header);
  EXPECT_EQ(id, b);
  // Handing out a header does not report the end of the phase; only the call that finds nothing
  // does, as the count of 1 below shows.
  EXPECT_EQ(phaseOff, 0);
  id = -1;
  buffer.NextUnverified(id, header);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(phaseOff, 1);
}

TEST_F(MailBuffer, BlockListVerdicts) {
  // Both marks are switched on, so that the row without a bounce mark below can be explained only
  // by its sender.
  settings.SpamAutoBounce = true;
  settings.SpamAutoDelete = true;
  int32_t listed = Add(Header("Spammer <s@spam.test>", "x")).MailID;
  int32_t clean = Add(Header("c@clean.test", "x")).MailID;
  int32_t mine = Add(Header("me@ACCOUNT.test", "x")).MailID;

  buffer.SetRBLResult(listed, true, "Example List", true);
  // The name and the trusted flag are passed for a sender that is not listed, and the verdict must
  // arrive without them: they describe a listing that does not exist.
  buffer.SetRBLResult(clean, false, "Example List", true);
  buffer.SetRBLResult(mine, true, "Other", false);
  const auto verdicts = recorder.Verdicts();
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_EQ(verdicts[0].MailID, listed);
  EXPECT_TRUE(verdicts[0].Listed);
  EXPECT_EQ(verdicts[0].Server, "Example List");
  EXPECT_TRUE(verdicts[0].TrustedSource);
  EXPECT_FALSE(verdicts[1].Listed);
  EXPECT_EQ(verdicts[1].Server, "");
  EXPECT_FALSE(verdicts[1].TrustedSource);

  auto row = [&](int32_t id) {
    TKXLockGuard guard(buffer.BufferLock);
    return buffer.cdsMailBuffer.Row(buffer.cdsMailBuffer.Lookup("MailID", TKXValue(id)));
  };
  EXPECT_EQ(row(listed).AsInteger("MailState"), msSpam);
  EXPECT_TRUE(row(listed).AsBoolean("Spam"));
  EXPECT_EQ(row(listed).AsString("BlacklistOrigin"), "Example List");
  EXPECT_TRUE(row(listed).AsBoolean("Bounce"));
  EXPECT_TRUE(row(listed).AsBoolean("Delete"));
  // Not being listed is a verdict too. The row becomes verified and normal, which takes it out of
  // the work that remains.
  EXPECT_TRUE(row(clean).AsBoolean("Verified"));
  EXPECT_EQ(row(clean).AsInteger("MailState"), msNormal);
  EXPECT_FALSE(row(clean).AsBoolean("Delete"));
  EXPECT_FALSE(row(mine).AsBoolean("Bounce"));  // never to the account itself
  EXPECT_TRUE(row(mine).AsBoolean("Delete"));

  // A second verdict, or one for a row that is gone, sends nothing.
  buffer.SetRBLResult(listed, false, "", false);
  // This number was never given out, so it plays the part of a row removed while its check was
  // still running.
  buffer.SetRBLResult(999999, true, "x", false);
  EXPECT_EQ(recorder.Verdicts().size(), 3u);
}

TEST_F(MailBuffer, AFailedCheckStillGivesAVerdict) {
  int32_t id = Add(Header("a@x.test", "x")).MailID;
  int32_t taken = -1;
  std::string header;
  buffer.NextUnverified(taken, header);
  ASSERT_EQ(taken, id);
  // A check that could not be made ends like one that found nothing: the list gets its verdict and
  // the row is not handed out again, so a check cannot go round in circles over one header.
  buffer.SetRBLFailed(taken);
  ASSERT_EQ(recorder.Verdicts().size(), 1u);
  EXPECT_FALSE(recorder.Verdicts()[0].Listed);
  taken = -1;
  buffer.NextUnverified(taken, header);
  EXPECT_EQ(taken, -1);
}

TEST_F(MailBuffer, AVerdictForARowTheUserDecidedIsDropped) {
  int32_t id = Add(Header("a@x.test", "x")).MailID;
  // Stands for a correction made by the user while a block-list worker is still asking about the
  // same header.
  auto action = std::make_unique<TKXMessageAction>();
  action->MailID = id;
  action->MailState = msFriendEmail;
  action->Verified = true;
  buffer.ApplyAction(std::move(action));
  // The row is verified by now, so the late answer sends no message and the user's choice is not
  // overruled.
  buffer.SetRBLResult(id, true, "List", false);
  EXPECT_TRUE(recorder.Verdicts().empty());
}

// The threads as a check runs them: the account worker adds headers, four block-list
// workers take and answer them, the user's corrections come through the queue, and the
// main thread serves every send. Each header gets exactly one verdict and nothing hangs.
TEST_F(MailBuffer, ACheckWithItsThreadsVerifiesEveryHeaderOnce) {
  constexpr int kHeaders = 300;
  std::atomic<bool> added{false};
  std::atomic<int> workersDone{0};
  // Brings the corrections in on a further thread, so adding, answering and correcting all compete
  // for the buffer's lock.
  TKXSync sync([&](std::unique_ptr<TKXMessageAction> a) { buffer.ApplyAction(std::move(a)); });
  std::thread account([&] {
    for (int i = 1; i <= kHeaders; ++i) {
      auto message = Parse(Header("s" + std::to_string(i) + "@x.test", "n"));
      buffer.AddHeader(i, kHeaders, "", 0, *message);
    }
    added = true;
  });
  std::vector<std::thread> checkers;
  for (int w = 0; w < 4; ++w)
    checkers.emplace_back([&, w] {
      AnswerUnverified(buffer, added, [&](int32_t id) {
        // One number in five is reported as a failed check; of the rest the even ones are listed
        // and the odd ones are not. This sends the rows down each of the three ways to a verdict.
        if (id % 5 == 0) buffer.SetRBLFailed(id);
        else buffer.SetRBLResult(id, id % 2 == 0, "List " + std::to_string(w), false);
      });
      // Counted before the main thread is woken, so that the condition it then evaluates already
      // includes this worker.
      ++workersDone;
      kx::WakeMessageWaiters();
    });
  // Meanwhile the main thread takes what has arrived, and the user marks rows as they
  // arrive.
  ASSERT_TRUE(kx::WaitServingMessages(
      [&] {
        // The condition does the work as well: each time it is evaluated it serves the queue and
        // then marks rows. All headers are gone over again each time, so the same correction may
        // be queued more than once, which changes nothing in the result.
        kx::ProcessMessages();
        for (const auto& h : recorder.Headers())
          if (h.MailID % 7 == 0) sync.Queue(h.MailID, 2, true, true, true);
        return workersDone == 4;
      },
      std::chrono::seconds(60)));
  account.join();
  for (std::thread& t : checkers) t.join();
  // Ends the queue before the rows are examined, so no correction changes them during the checks.
  sync.Stop(true);
  // The last verdicts may still wait in the queue.
  kx::ProcessMessages();

  const auto headers = recorder.Headers();
  const auto verdicts = recorder.Verdicts();
  ASSERT_EQ(headers.size(), size_t(kHeaders));
  // A header without a verdict is not in the map; looking it up below adds it with a count of 0.
  std::map<int32_t, int> answered;
  for (const auto& v : verdicts) ++answered[v.MailID];
  for (const auto& h : headers) {
    // Either a block-list verdict or the user's correction can come first, so none or one is
    // right, and two would mean that a row was answered twice.
    EXPECT_LE(answered[h.MailID], 1) << h.MailID;
    std::string text;
    ASSERT_NE(buffer.GetHeaderInfo(h.MailID, text), -1);
    TKXLockGuard guard(buffer.BufferLock);
    TKXRowView row = buffer.cdsMailBuffer.Row(buffer.cdsMailBuffer.Lookup("MailID", TKXValue(h.MailID)));
    EXPECT_TRUE(row.AsBoolean("Verified")) << h.MailID;
    // A user's verdict that came first leaves no block-list verdict behind.
    if (answered[h.MailID] == 0) {
      EXPECT_EQ(row.AsInteger("MailState"), msBlacklistEmail) << h.MailID;
    }
  }
  EXPECT_TRUE(recorder.AllOnMainThread());
  // Each of the four workers leaves its loop after an empty answer, and each empty answer makes
  // one call. Workers that came too early may have added more.
  EXPECT_GE(phaseOff, 4);
}

// ---- Corrections, look-ups, dropping ------------------------------------------------------------

TEST_F(MailBuffer, AHeaderMadeUnverifiedAgainIsHandedOutAgainAfterLaterOnes) {
  // A listed friend is verified as soon as it is added, so the first row is skipped when waiting
  // headers are handed out.
  antiSpam->AddEmail("known@x.test", "Known", true);
  int32_t known = Add(Header("known@x.test", "judged")).MailID;  // verified at once
  int32_t waiting = Add(Header("b@x.test", "waiting")).MailID;
  int32_t id = -1;
  std::string header;
  buffer.NextUnverified(id, header);
  EXPECT_EQ(id, waiting);
  id = -1;
  buffer.NextUnverified(id, header);
  EXPECT_EQ(id, -1);
  // The user clears the verdict of the first row; a new header arrives after it.
  auto action = std::make_unique<TKXMessageAction>();
  action->MailID = known;
  action->Verified = false;
  // The row lies before the point that the search had already passed, so clearing its verdict has
  // to bring the search back to it.
  buffer.ApplyAction(std::move(action));
  int32_t later = Add(Header("c@x.test", "later")).MailID;
  id = -1;
  buffer.NextUnverified(id, header);
  // The reopened row was added before the new header and is handed out first. It must not be lost
  // behind the rows already dealt with, nor hold up the later one.
  EXPECT_EQ(id, known);
  id = -1;
  buffer.NextUnverified(id, header);
  EXPECT_EQ(id, later);
}

TEST_F(MailBuffer, ApplyActionOverwritesTheMarks) {
  int32_t id = Add(Header("a@x.test", "x")).MailID;
  // The header was added without marks and unverified, so each of the four fields changes and none
  // can be right by accident.
  auto action = std::make_unique<TKXMessageAction>();
  action->MailID = id;
  action->Bounce = true;
  action->Delete = true;
  action->MailState = msBlacklistEmail;
  action->Verified = true;
  buffer.ApplyAction(std::move(action));
  {
    TKXLockGuard guard(buffer.BufferLock);
    TKXRowView row = buffer.cdsMailBuffer.Row(buffer.cdsMailBuffer.Lookup("MailID", TKXValue(id)));
    EXPECT_TRUE(row.AsBoolean("Bounce"));
    EXPECT_TRUE(row.AsBoolean("Delete"));
    EXPECT_EQ(row.AsInteger("MailState"), msBlacklistEmail);
    EXPECT_TRUE(row.AsBoolean("Verified"));
  }
  // A row that went meanwhile: dropped silently.
  auto late = std::make_unique<TKXMessageAction>();
  late->MailID = id + 1000;
  EXPECT_NO_THROW(buffer.ApplyAction(std::move(late)));
}

TEST_F(MailBuffer, GetHeaderInfo) {
  int32_t id = Add(Header("a@x.test", "Look here"), 4).MailID;
  std::string header = "untouched";
  // The answer is the message's number on the server, 4 as given to Add, and the header text comes
  // back through the argument.
  EXPECT_EQ(buffer.GetHeaderInfo(id, header), 4);
  EXPECT_NE(header.find("Subject: Look here\r\n"), std::string::npos);
  header = "untouched";
  // An unknown row gives -1 and leaves the text alone, so a caller has to look at the result and
  // not at the string.
  EXPECT_EQ(buffer.GetHeaderInfo(id + 1000, header), -1);
  EXPECT_EQ(header, "untouched");
}

TEST_F(MailBuffer, DropAccountRemovesOnlyThatAccountsRows) {
  int32_t a = Add(Header("a@x.test", "x")).MailID;
  int32_t b = Add(Header("b@x.test", "x")).MailID;
  // The buffer reads the account when a header is added, so changing the object is enough to give
  // the third row to another server.
  account.SetHost("pop.other.test");
  int32_t other = Add(Header("c@x.test", "x")).MailID;
  account.SetHost("POP.Account.Test");  // the same server in other letters
  account.SetUserName("ME");
  // Drops the three header messages, so that the records below begin with those of DropAccount.
  recorder.Clear();
  buffer.DropAccount();
  const auto& r = recorder.Records();
  // Four messages for two rows: the list is frozen with 0, each row is announced as removed in the
  // order it was added, and the list is released with 1.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].Msg, WM_PK_GRIDFREEZE);
  EXPECT_EQ(r[0].WParam, 0);
  EXPECT_EQ(r[1].Msg, WM_PK_REMOVED);
  EXPECT_EQ(r[1].WParam, a);
  // Zero tells a row that was merely dropped from one deleted on the server, for which MarkDeleted
  // sends 1.
  EXPECT_EQ(r[1].LParam, 0);
  EXPECT_EQ(r[2].WParam, b);
  EXPECT_EQ(r[3].Msg, WM_PK_GRIDFREEZE);
  EXPECT_EQ(r[3].WParam, 1);
  std::string header;
  EXPECT_EQ(buffer.GetHeaderInfo(a, header), -1);
  EXPECT_NE(buffer.GetHeaderInfo(other, header), -1);
}

// ---- Processing ----------------------------------------------------------------------------------

class Processing : public MailBuffer {
 protected:
  // A verified row's verdict and marks, and where the message lies on the server.
  struct Verdict {
    // The defaults describe a plain message without marks, so a test names just the fields that
    // matter to it.
    int state = msNormal;
    bool bounce = false, del = false, trusted = false;
    int32_t msgNum = 1;
    std::string folder{};
  };
  int32_t Row(const std::string& from, const Verdict& v) {
    // The header goes through the normal judgement first and its verdict is then overwritten. Add
    // has to come before the guard, since AddHeader takes the buffer's lock itself.
    int32_t id = Add(Header(from, "x"), v.msgNum, 0, v.folder).MailID;
    TKXLockGuard guard(buffer.BufferLock);
    TKXDataSet& t = buffer.cdsMailBuffer;
    t.GotoRow(t.Lookup("MailID", TKXValue(id)));
    t.Edit();
    t.FieldByName("MailState").SetAsInteger(v.state);
    t.FieldByName("Verified").SetAsBoolean(true);
    t.FieldByName("Bounce").SetAsBoolean(v.bounce);
    t.FieldByName("Delete").SetAsBoolean(v.del);
    t.FieldByName("TrustedSource").SetAsBoolean(v.trusted);
    t.Post();
    return id;
  }
  // Adds `message` as the user's verdict left it: junk, verified, marked for a letter.
  int32_t AddMarkedForBounce(TMlMessage& message) {
    // AddHeader is called directly because the caller may have altered the parsed message, which
    // Add could not pass on: it parses from text.
    buffer.AddHeader(1, 1, "", 0, message);
    int32_t id = recorder.Headers().back().MailID;
    auto action = std::make_unique<TKXMessageAction>();
    action->MailID = id;
    action->Bounce = true;
    action->MailState = msBlacklistEmail;
    action->Verified = true;
    buffer.ApplyAction(std::move(action));
    return id;
  }
  // Fills letter as a side effect when a row is found; the tests read the letter from there.
  int32_t NextBounce() { return buffer.NextToBounce(account.Host, account.UserName, letter); }
  // Asking does not use the row up. Until MarkDeleted is called the same number comes back, which
  // is why a loop may ask once in its condition and again in its body.
  int32_t NextDelete() {
    int32_t msgNum = 0;
    std::string folder;
    return buffer.NextToDelete(account.Host, account.UserName, msgNum, folder);
  }
  std::vector<int> MsgNums() {
    // The numbers come in the order of the rows, so the expected lists show both which rows are
    // left and what each is called now.
    std::vector<int> nums;
    TKXLockGuard guard(buffer.BufferLock);
    for (size_t i = 0; i < buffer.cdsMailBuffer.RowCount(); ++i)
      nums.push_back(static_cast<int>(buffer.cdsMailBuffer.RowAt(i).AsInteger("MsgNum")));
    return nums;
  }
  TMlMessage letter;
};

TEST_F(Processing, ManualModeBouncesThenDeletes) {
  int32_t id = Row("junk@spam.test", {.state = msBlacklistEmail, .bounce = true, .del = true});
  EXPECT_EQ(NextDelete(), -1);  // still to be bounced
  ASSERT_EQ(NextBounce(), id);
  EXPECT_EQ(letter.Recipients.Count(), 1u);
  // Clears what held the row back: with the bounce done, the delete mark takes effect and the next
  // question finds the row.
  buffer.MarkBounced(id);
  EXPECT_EQ(NextBounce(), -1);
  ASSERT_EQ(NextDelete(), id);
  buffer.MarkDeleted(id);
  EXPECT_EQ(NextDelete(), -1);
  const auto& r = recorder.Records();
  ASSERT_GE(r.size(), 3u);
  // Counted from the end, because the header's own message comes before these two.
  EXPECT_EQ(r[r.size() - 2].Msg, WM_PK_BOUNCED);
  EXPECT_EQ(r[r.size() - 2].WParam, id);
  EXPECT_EQ(r.back().Msg, WM_PK_REMOVED);
  EXPECT_EQ(r.back().WParam, id);
  EXPECT_EQ(r.back().LParam, 1);
  // Reports for rows that are gone send nothing.
  size_t before = r.size();
  buffer.MarkBounced(id);
  buffer.MarkDeleted(id);
  EXPECT_EQ(recorder.Records().size(), before);
}

TEST_F(Processing, AFailedLetterKeepsItsMarkAndIsNotDeleted) {
  int32_t id = Row("junk@spam.test", {.state = msBlacklistEmail, .bounce = true, .del = true});
  int32_t next = Row("more@spam.test", {.state = msBlacklistEmail, .bounce = true, .del = true});
  ASSERT_EQ(NextBounce(), id);
  // The mark stays, and the row is passed over for the rest of this pass. The -1 that ends the
  // pass also makes the row available to the next one.
  buffer.MarkBounceFailed(id);
  ASSERT_EQ(NextBounce(), next);  // the pass goes on with the next letter
  buffer.MarkBounced(next);
  EXPECT_EQ(NextBounce(), -1);
  EXPECT_EQ(NextDelete(), next);  // the failed one is not deleted as if answered
  buffer.MarkDeleted(next);
  EXPECT_EQ(NextDelete(), -1);
  // The next processing run tries the letter again.
  EXPECT_EQ(NextBounce(), id);
}

TEST_F(Processing, AutomaticSelection) {
  int32_t email = Row("a@spam.test", {.state = msBlacklistEmail, .bounce = true, .del = true});
  int32_t domain = Row("b@spam.test", {.state = msBlacklistDomain, .bounce = true, .del = true});
  // The two spam rows differ only in the trusted flag, and so do the two filter rows, so each
  // option can be seen to pick one row of its pair.
  int32_t trustedSpam = Row("c@spam.test", {.state = msSpam, .del = true, .trusted = true});
  int32_t untrustedSpam = Row("d@spam.test", {.state = msSpam, .del = true});
  int32_t filterTrusted = Row("e@spam.test", {.state = msBlacklistFilter, .del = true, .trusted = true});
  int32_t filterPlain = Row("f@spam.test", {.state = msBlacklistFilter, .del = true});
  int32_t friendRow = Row("g@friend.test", {.state = msFriendEmail, .del = true});
  // Marks each row it finds as deleted, since the loop would otherwise get the same one for ever.
  // Rows taken by one expectation are thus gone for the next.
  auto deletable = [&] {
    std::vector<int32_t> ids;
    int32_t msgNum;
    std::string folder;
    for (int32_t id; (id = buffer.NextToDelete(account.Host, account.UserName, msgNum, folder)) != -1;) {
      ids.push_back(id);
      buffer.MarkDeleted(id);
    }
    return ids;
  };
  autoMode = true;
  // With all four kinds switched off the marks alone are not enough in automatic mode.
  settings.ProcessBLEmail = settings.ProcessBLDomain = settings.ProcessSpam = settings.ProcessBLFilter = false;
  EXPECT_EQ(NextBounce(), -1);
  EXPECT_EQ(NextDelete(), -1);

  settings.ProcessSpam = true;
  settings.ProcessTrustedRBL = true;
  settings.ProcessBLFilter = true;
  settings.ProcessTrustedFilter = true;
  // With the trusted options on, the rows without a trusted source stay where they are, even
  // though their kinds are being processed.
  EXPECT_EQ(deletable(), (std::vector<int32_t>{trustedSpam, filterTrusted}));
  settings.ProcessTrustedRBL = settings.ProcessTrustedFilter = false;
  // Taken once the trusted options are off. The email and domain rows still wait, as their kinds
  // are not processed yet.
  EXPECT_EQ(deletable(), (std::vector<int32_t>{untrustedSpam, filterPlain}));
  settings.ProcessBLEmail = true;
  EXPECT_EQ(NextBounce(), email);
  buffer.MarkBounced(email);
  EXPECT_EQ(NextBounce(), -1);  // ProcessBLDomain is off
  settings.ProcessBLDomain = true;
  EXPECT_EQ(NextBounce(), domain);
  buffer.MarkBounced(domain);
  // Both rows have had their letters by now, so their delete marks count at last, and both kinds
  // are switched on.
  EXPECT_EQ(deletable(), (std::vector<int32_t>{email, domain}));
  // A friend the user marked for deletion goes only by hand.
  EXPECT_EQ(NextDelete(), -1);
  // In manual mode the mark is enough whatever the state, so the friend's row is found.
  autoMode = false;
  EXPECT_EQ(NextDelete(), friendRow);
}

TEST_F(Processing, RowsBelongToTheirAccount) {
  // The apostrophe has to be compared as plain text; a name put between quotes in an expression
  // would end too early.
  account.SetUserName("o'neil");
  int32_t mine = Row("a@spam.test", {.state = msBlacklistEmail, .bounce = true, .del = true});
  account.SetUserName("someone else");
  Row("b@spam.test", {.state = msBlacklistEmail, .bounce = true, .del = true});
  account.SetUserName("o'neil");
  EXPECT_EQ(NextBounce(), mine);
  // Case counts here, unlike in DropAccount, which finds the rows of the same account written in
  // other letters.
  EXPECT_EQ(buffer.NextToBounce(account.Host, "O'NEIL", letter), -1);  // compared as written
}

TEST_F(Processing, RenumberingFollowsTheServer) {
  std::vector<int32_t> ids;
  for (int n = 1; n <= 5; ++n)
    ids.push_back(Row("a@spam.test", {.state = msBlacklistEmail, .del = n == 2 || n == 4, .msgNum = n}));
  while (NextDelete() != -1) buffer.MarkDeleted(NextDelete());
  // Messages 2 and 4 are gone. Each remaining number falls by the number of deleted ones below it:
  // 1 stays, 3 becomes 2 and 5 becomes 3.
  buffer.RenumberMessages(account.Host, account.UserName);
  EXPECT_EQ(MsgNums(), (std::vector<int>{1, 2, 3}));
}

TEST_F(Processing, RenumberingKeepsMessagesTheCheckMissed) {
  // Message 2 of the folder never reached the buffer; message 3 is deleted.
  for (int n : {1, 3, 4, 5}) Row("a@spam.test", {.state = msBlacklistEmail, .del = n == 3, .msgNum = n});
  buffer.MarkDeleted(NextDelete());
  buffer.RenumberMessages(account.Host, account.UserName);
  // Just one deletion, number 3, is known, so 4 and 5 each fall by one and 1 stays. Counting the
  // rows from 1 would give 1, 2, 3 and point at the wrong messages, since number 2 is still on the
  // server.
  EXPECT_EQ(MsgNums(), (std::vector<int>{1, 3, 4}));
}

TEST_F(Processing, RenumberingIsPerFolder) {
  Row("a@spam.test", {.state = msBlacklistEmail, .del = true, .msgNum = 1, .folder = "INBOX"});
  Row("a@spam.test", {.state = msBlacklistEmail, .msgNum = 2, .folder = "INBOX"});
  Row("a@spam.test", {.state = msBlacklistEmail, .msgNum = 1, .folder = "Junk"});
  Row("a@spam.test", {.state = msBlacklistEmail, .del = true, .msgNum = 2, .folder = "Junk"});
  Row("a@spam.test", {.state = msBlacklistEmail, .msgNum = 3, .folder = "Junk"});
  while (NextDelete() != -1) buffer.MarkDeleted(NextDelete());
  buffer.RenumberMessages(account.Host, account.UserName);
  // In INBOX message 1 went, so 2 becomes 1. In Junk message 2 went, so 1 stays and 3 becomes 2.
  // Counting deletions over both folders would lower the numbers too far.
  EXPECT_EQ(MsgNums(), (std::vector<int>{1, 1, 2}));
  // Nothing deleted since: nothing changes.
  buffer.RenumberMessages(account.Host, account.UserName);
  // The first call has used up the recorded deletions; applying them twice would shift the numbers
  // again.
  EXPECT_EQ(MsgNums(), (std::vector<int>{1, 1, 2}));
}

// ---- The returned-mail letter -----------------------------------------------------------------------

TEST_F(Processing, LetterFollowsTheTemplate) {
  int32_t id = Row("\"Junk Sender\" <junk@spam.test>", {.state = msBlacklistEmail, .bounce = true});
  ASSERT_EQ(NextBounce(), id);
  EXPECT_EQ(letter.From.Name, "Mail Delivery Subsystem");
  // The host part comes from the account's SMTP server, while the body names the POP3 server as
  // the one that refused the message.
  EXPECT_EQ(letter.From.Address, "MAILER-DAEMON@smtp.account.test");
  ASSERT_EQ(letter.Recipients.Count(), 1u);
  EXPECT_EQ(letter.Recipients[0].Address, "junk@spam.test");
  EXPECT_EQ(letter.Recipients[0].Name, "Junk Sender");
  EXPECT_EQ(letter.Subject, "Returned mail: see transcript for details");
  // The letter's date is the day alone, without the 14:07:09 that the first body line shows.
  EXPECT_EQ(letter.Date, kx::EncodeDate(2024, 3, 5));
  std::string body;
  // Line ends go between the lines and not after the last, so the comparison also shows a missing
  // or extra line.
  for (size_t i = 0; i < letter.Body.size(); ++i) body += (i ? "\r\n" : "") + letter.Body[i];
  // Taken from the helper and not written out, because the short month name can depend on the
  // language settings.
  const std::string month = kxbuffertest::ShortMonthName(3);
  EXPECT_EQ(body,
            "The original message was received at Tue, 05 " + month + " 2024 14:07:09\r\n"
            "from [203.0.113.9]\r\n"
            "\r\n"
            "   ----- The following addresses had permanent fatal errors -----\r\n"
            "<me@account.test>\r\n"
            "    (reason: 550 unknown user <me@account.test>)\r\n"
            "\r\n"
            "   ----- Transcript of session follows -----\r\n"
            "... while talking to pop.account.test.:\r\n"
            ">>> RCPT To:<me@account.test>\r\n"
            "<<< 550 unknown user <me@account.test>\r\n"
            "550 5.1.1 <me@account.test>... User unknown");
}

TEST_F(Processing, LetterWithoutRelayAddressAndWeekdays) {
  // No Received line means no relay address, and the letter is written with empty brackets.
  auto message = Parse("From: junk@spam.test\r\nSubject: x\r\n");
  int32_t id = AddMarkedForBounce(*message);
  const char* const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int d = 0; d < 7; ++d) {
    // Adding d to 3 runs through 3 to 9 March, one full week starting on a Sunday, so each name is
    // met once.
    buffer.Now = [d] { return kx::EncodeDateTime(2024, 3, 3 + d, 0, 0, 1); };  // 3 March 2024 was a Sunday
    EXPECT_EQ(buffer.WeekdayName(), names[d]);
  }
  ASSERT_EQ(NextBounce(), id);
  ASSERT_GE(letter.Body.size(), 2u);
  EXPECT_EQ(letter.Body[1], "from []");
}

TEST_F(Processing, LetterGoesToTheOneApprovedAddressOnly) {
  struct Case {
    const char* from;
    const char* to;  // "" when no letter may go
  } cases[] = {
      {"first@spam.test, second@spam.test, third@spam.test", ""},
      {"<first@spam.test>, <second@spam.test>", ""},
      {"group: a@spam.test, b@spam.test;", ""},
      {"\"Smuggler\" <one@spam.test>", "one@spam.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    auto message = Parse(Header(c.from, "x"));
    // The user's verdict sets the bounce mark without regard to the sender, so what stops the
    // letter in the first three cases is the check made when it is about to be built.
    int32_t id = AddMarkedForBounce(*message);
    int32_t next = NextBounce();
    if (*c.to == 0) {
      // The row keeps its mark and stays in the buffer. Later cases would run into it, were it not
      // refused each time.
      EXPECT_EQ(next, -1);
      continue;
    }
    ASSERT_EQ(next, id);
    // Takes the row out of the bounce pass, so the next call would not return it again.
    buffer.MarkBounced(id);
    ASSERT_EQ(letter.Recipients.Count(), 1u);
    EXPECT_EQ(letter.Recipients[0].Address, c.to);
  }
}

TEST_F(Processing, LetterHeadersCarryNoLineBreakFromTheMessage) {
  auto message = Parse(Header("one@spam.test", "x"));
  // Put in after parsing, so the name reaches the letter as it is. The length of 30 covers the NUL
  // in the middle, the x after it and the literal's closing NUL; without a length the text would
  // stop at the first NUL.
  message->From.Name = std::string("Evil\r\nBcc: victim@else.test\0x", 30);
  int32_t id = AddMarkedForBounce(*message);
  ASSERT_EQ(NextBounce(), id);
  const std::string wire = kxbuffertest::WireText(letter);
  // The cut is made two characters after the start of the blank line's mark, so the last header
  // line keeps its line end and each CR has a character behind it to look at.
  const std::string head = wire.substr(0, wire.find("\r\n\r\n") + 2);
  EXPECT_EQ(head.find("\nBcc"), std::string::npos) << head;
  EXPECT_EQ(head.find('\0'), std::string::npos);
  for (size_t at = head.find('\r'); at != std::string::npos; at = head.find('\r', at + 1))
    EXPECT_EQ(head[at + 1], '\n');
  // The line break and both NULs are taken out and the rest is joined up, so the would-be Bcc line
  // ends as harmless text within the name.
  EXPECT_EQ(letter.Recipients[0].Name, "EvilBcc: victim@else.testx");
}

TEST_F(Processing, LetterIsNotBuiltForASenderThatMayNotBeAnswered) {
  // The account's own address in other letters must be recognised as its own, or the user would be
  // sent a letter about himself.
  int32_t own = Row("me@Account.Test", {.state = msBlacklistEmail, .bounce = true, .del = true});
  int32_t wild = Row("*@spam.test", {.state = msBlacklistEmail, .bounce = true, .del = true});
  EXPECT_EQ(NextBounce(), -1);
  EXPECT_EQ(NextDelete(), -1);  // still marked for bounce: not deleted either
  (void)own;
  (void)wild;
}

TEST_F(Processing, LetterReadsBackWithPythonsEmailPackage) {
  int32_t id = Row("\"Junk, Sender\" <junk@spam.test>", {.state = msBlacklistEmail, .bounce = true});
  ASSERT_EQ(NextBounce(), id);
  // What the server keeps of the data phase: every line's added leading dot taken off.
  std::string wire = kxbuffertest::WireText(letter);
  // Moving past the line break before erasing leaves the search behind the dot just taken off, so
  // a line loses one dot and no more. The body line starting with three dots travels with four.
  for (size_t at = 0; (at = wire.find("\r\n..", at)) != std::string::npos;) wire.erase(at += 2, 1);
  kxtest::CommandResult r = kxtest::RunCommand(
      {"python3", "-c",
       "import sys, email, email.policy, email.utils\n"
       "m = email.message_from_bytes(sys.stdin.buffer.read(), policy=email.policy.default)\n"
       "print(email.utils.parseaddr(m['From'])[1])\n"
       "print('|'.join(a for _, a in email.utils.getaddresses(m.get_all('To'))))\n"
       "print(m['Subject'])\n"
       "print(m.is_multipart(), len(m.defects))\n"
       "sys.stdout.write(m.get_payload())\n"},
      wire);
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  std::string expectedBody;
  // In the message as sent each body line has its line end, the last one too, unlike in the joined
  // text of the template test.
  for (const std::string& line : letter.Body) expectedBody += line + "\r\n";
  // Python must find a single part without defects and one recipient, although the sender's name
  // contains a comma that would split an unquoted list.
  EXPECT_EQ(r.Output,
            "MAILER-DAEMON@smtp.account.test\njunk@spam.test\nReturned mail: see transcript for details\n"
            "False 0\n" + expectedBody);
}

}  // namespace
