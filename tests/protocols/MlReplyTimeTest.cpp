// The mail clients against servers that send an answer a byte at a time: every byte is
// progress, so only the time bound of a whole line or reply ends the exchange, and it ends
// it with the read time-out's error whatever the protocol.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/KXScriptedServer.h"
#include "platform/KXException.h"
#include "protocols/MlIMAP4.h"
#include "protocols/MlMessage.h"
#include "protocols/MlPOP3.h"
#include "protocols/MlSMTP.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kBound = 400;  // milliseconds for a line and for a reply

// Greets and answers the commands in order: the answer at `dripped` (0 the greeting, 1 the
// first command's) goes a byte every 10 ms, the others at once. Commands beyond the list
// get nothing.
KXScriptedServer::Script DripsAnswer(std::vector<std::string> answers, size_t dripped, std::atomic<bool>& stop) {
  return [answers, dripped, &stop](KXTestPeer& peer) {
    for (size_t i = 0; i < answers.size(); ++i) {
      std::string command;
      if (i > 0 && !peer.ReadLine(command)) return;
      if (i != dripped) {
        peer.Send(answers[i]);
        continue;
      }
      for (char c : answers[i]) {
        if (stop || !peer.Send(std::string(1, c))) return;
        std::this_thread::sleep_for(10ms);
      }
    }
    peer.WaitForClose();
  };
}

template <typename Client>
void Prepare(Client& client, int port) {
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  client.SetReadTimeout(5000);
  client.SetLineTimeout(kBound);
  client.SetReplyTimeout(kBound);
}

std::string Lines(const std::string& prefix, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += prefix + std::to_string(i) + "\r\n";
  return text;
}

}  // namespace

TEST(MlReplyTime, ADripFedAnswerEndsTheExchangeByItsTimeBound) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    size_t dripped;
    std::function<void(int port)> exchange;
  } cases[] = {
      {"POP3 greeting", {"+OK " + std::string(100, 'g') + "\r\n"}, 0,
       [](int port) {
         TMlPOP3 pop;
         Prepare(pop, port);
         pop.SetUsername("alice");
         pop.SetPassword("secret");
         pop.Connect();
       }},
      {"POP3 TOP reply",
       {"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "+OK\r\n" + Lines("X-Drip: ", 20) + ".\r\n"}, 3,
       [](int port) {
         TMlPOP3 pop;
         Prepare(pop, port);
         pop.SetUsername("alice");
         pop.SetPassword("secret");
         pop.Connect();
         TMlMessage message;
         pop.RetrieveHeader(1, message);
       }},
      {"SMTP EHLO reply", {"220 ready\r\n", Lines("250-ext", 20) + "250 last\r\n"}, 1,
       [](int port) {
         TMlSMTP smtp;
         Prepare(smtp, port);
         smtp.Connect();
       }},
      {"IMAP greeting", {"* OK " + std::string(100, 'g') + "\r\n"}, 0,
       [](int port) {
         TMlIMAP4 imap;
         Prepare(imap, port);
         imap.SetUsername("alice");
         imap.SetPassword("secret");
         imap.Connect();
       }},
      {"IMAP header fetch",
       {"* OK ready\r\n", "C1 OK in\r\n", "* 1 EXISTS\r\nC2 OK [READ-WRITE] done\r\n",
        "* 1 FETCH (RFC822.HEADER {200}\r\n" + std::string(198, 'h') + "\r\n)\r\nC3 OK done\r\n"},
       3,
       [](int port) {
         TMlIMAP4 imap;
         Prepare(imap, port);
         imap.SetUsername("alice");
         imap.SetPassword("secret");
         imap.Connect();
         ASSERT_TRUE(imap.SelectMailBox("INBOX"));
         TMlMessage message;
         imap.RetrieveHeader(1, message);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    KXScriptedServer server(DripsAnswer(c.answers, c.dripped, stop));
    const auto start = Clock::now();
    EXPECT_THROW(c.exchange(server.Port()), EMlReadTimeout);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(elapsed, kBound - 10);
    EXPECT_LT(elapsed, kBound + 1500);
    stop = true;
  }
}
