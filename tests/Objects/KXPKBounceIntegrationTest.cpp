// Returned-mail letters from the header buffer sent through the SMTP client to a real SMTP
// server (the recording sink), in the loop the bounce pass runs: the envelope names the
// one answerable sender, the letter arrives as built, and a letter the server refuses
// keeps its row marked (so the delete pass leaves it alone).

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <memory>
#include <string>
#include <vector>

#include "Objects/BufferTestSupport.h"
#include "Objects/KXPKDataMailBuffer.h"
#include "data/KXPKCurrentAccount.h"
#include "fixtures/KXTestQtApp.h"
#include "fixtures/KXTestSmtpSink.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXDateTime.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlSMTP.h"
#include "protocols/MlStream.h"

namespace {

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new kxtest::QtApplicationEnvironment("KXPKBounceIntegrationTest"));

class KXPKBounceIntegrationTest : public testing::Test {
 protected:
  void SetUp() override {
    kx::EndMessageShutdown();
    antiSpam = std::make_unique<TdmAntiSpam>(folder.Path());
    for (const char* address : {"junk@spam.test", "refused@spam.test", "second@spam.test"})
      antiSpam->SetEmail(address, "", false);
    account.SetName("Work");
    account.SetEmail("me@account.test");
    account.SetHost("pop.account.test");
    account.SetUserName("me");
    account.SetSMTPHost("smtp.account.test");
    buffer.SetCurrentAccount(&account);
    buffer.SetSettings(&options);
    buffer.SetAntiSpam(antiSpam.get());
    buffer.AutoProcessMode = [] { return false; };
    SetControllerWindow(recorder.Handle());
  }
  void TearDown() override { SetControllerWindow(0); }

  int32_t Add(const std::string& from) {
    TMlMessage message;
    TMlStringLineSource source("Received: from r (r [198.51.100.4]) by mx; Sat, 6 Jan 2007 10:00:00 +0100\r\n"
                               "From: " + from + "\r\nTo: me@account.test\r\nSubject: offer\r\n\r\n");
    MlReceiveHeader(source, message);
    buffer.AddHeader(1, 1, "", 0, message);
    return recorder.Headers().back().MailID;
  }

  // The bounce pass: every letter of the account, each marked bounced when it went and
  // marked failed when the server refused it. Answers the MailIDs that went.
  std::vector<int32_t> BouncePass(TMlSMTP& smtp) {
    std::vector<int32_t> sent;
    TMlMessage letter;
    for (int32_t id; (id = buffer.NextToBounce(account.Host, account.UserName, letter)) != -1;) {
      try {
        smtp.Send(letter);
        buffer.MarkBounced(id);
        sent.push_back(id);
      } catch (const EMlProtocolReplyError&) {
        buffer.MarkBounceFailed(id);
      }
    }
    return sent;
  }

  kxtest::TempDir folder{"bounce-it"};
  std::unique_ptr<TdmAntiSpam> antiSpam;
  TKXPKOptionValues options = kxbuffertest::DefaultOptions();
  TKXCurrentAccount account;
  kxbuffertest::Recorder recorder;
  TdmMailBuffer buffer;
};

TEST_F(KXPKBounceIntegrationTest, LettersReachTheOneSenderAndRefusedOnesStayMarked) {
  kxtest::TestSmtpSink::Options sinkOptions;
  sinkOptions.RefusedRecipients = {"refused@spam.test"};
  kxtest::TestSmtpSink sink(sinkOptions);
  sink.Start();

  const int32_t junk = Add("\"Junk, Sender\" <junk@spam.test>");
  const int32_t refused = Add("refused@spam.test");
  const int32_t list = Add("second@spam.test, third@spam.test");  // several senders: never answered

  TMlSMTP smtp;
  smtp.SetHost(sink.Host());
  smtp.SetPort(sink.Port());
  smtp.Connect();
  EXPECT_EQ(BouncePass(smtp), std::vector<int32_t>{junk});
  smtp.Disconnect();

  ASSERT_TRUE(sink.WaitForMessages(1));
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].MailFrom, "MAILER-DAEMON@smtp.account.test");
  EXPECT_EQ(messages[0].RcptTo, std::vector<std::string>{"junk@spam.test"});
  EXPECT_NE(messages[0].Data.find("Subject: Returned mail: see transcript for details\r\n"), std::string::npos);
  EXPECT_NE(messages[0].Data.find("\r\n... while talking to pop.account.test.:\r\n"), std::string::npos);
  EXPECT_NE(messages[0].Data.find("\r\nfrom [198.51.100.4]\r\n"), std::string::npos);

  // The delete pass takes the answered letter; the refused one and the unanswerable list
  // still carry their Bounce mark and stay on the server.
  std::vector<int32_t> deleted;
  int32_t msgNum;
  std::string imapFolder;
  for (int32_t id; (id = buffer.NextToDelete(account.Host, account.UserName, msgNum, imapFolder)) != -1;) {
    deleted.push_back(id);
    buffer.MarkDeleted(id);
  }
  EXPECT_EQ(deleted, std::vector<int32_t>{junk});
  std::string header;
  EXPECT_NE(buffer.GetHeaderInfo(refused, header), -1);
  EXPECT_NE(buffer.GetHeaderInfo(list, header), -1);
}

}  // namespace
