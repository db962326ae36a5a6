/*
 * Drives a line-based TCP client against a scripted server on the loopback address. A script
 * decides what the server sends, awaits or withholds; the test connects, reads or writes, and
 * compares the data or the type of the exception. The server is declared before the connection, so
 * the connection is destroyed first, and scripts that end by waiting for the client to hang up can
 * finish. Timing tests check both a lower and an upper bound where a wait must be neither cut
 * short nor stretched, with slack for slow machines.
 */
#include "platform/KXLineConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <thread>

#include "fixtures/KXLineConnectionChecks.h"
#include "fixtures/KXScriptedServer.h"
#include "platform/KXException.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A server that sends `text` and then waits for the client to hang up.
KXScriptedServer::Script Sends(std::string text) {
  // The text is copied into the script because the script runs after this function has returned.
  // Waiting for the close keeps the stream open, so a client that wants more data sees silence and
  // not an end of stream.
  return [text](KXTestPeer& peer) {
    peer.Send(text);
    peer.WaitForClose();
  };
}

void ConnectTo(TKXLineConnection& connection, const KXScriptedServer& server) {
  connection.SetHost("127.0.0.1");
  connection.SetPort(server.Port());
  connection.Connect(5000);
}

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

TEST(KXLineConnection, ReadsLinesEndedByCrLfOrBareLf) {
  // Only the CR directly before the LF belongs to the ending. "cr kept" is followed by two of
  // them, so one stays in the line.
  KXScriptedServer server(Sends("crlf\r\nbare\ncr kept\r\r\n\r\n\nlast\r\n"));
  TKXLineConnection connection;
  ConnectTo(connection, server);
  for (const char* expected : {"crlf", "bare", "cr kept\r", "", "", "last"}) {
    EXPECT_EQ(connection.ReadLn(), expected);
  }
}

TEST(KXLineConnection, LineLengthLimit) {
  // The limit counts the characters of the line without its ending. A line of exactly the limit
  // passes even with CR LF, so the reader has to hold one character more before it can tell
  // whether that CR is part of the ending.
  const size_t limit = TKXLineConnection::kDefaultMaxLineLength;
  struct Case {
    std::string line;
    const char* ending;
    bool accepted;
  } cases[] = {
      {std::string(limit, 'x'), "\r\n", true},
      {std::string(limit, 'x'), "\n", true},
      {std::string(limit + 1, 'x'), "\r\n", false},
      {std::string(limit + 1, 'x'), "\n", false},
      {std::string(limit - 1, 'x') + "\r", "\r\n", true},  // a CR inside the line counts
  };
  for (const auto& c : cases) {
    KXScriptedServer server(Sends(c.line + c.ending + "next\r\n"));
    TKXLineConnection connection;
    ConnectTo(connection, server);
    if (c.accepted) {
      EXPECT_EQ(connection.ReadLn(), c.line);
      // The following line must come back whole, which shows that exactly one ending was consumed.
      EXPECT_EQ(connection.ReadLn(), "next");
    } else {
      try {
        connection.ReadLn();
        ADD_FAILURE() << "line of " << c.line.size() << " accepted";
      } catch (const EMlReadLnMaxLineLengthExceeded& error) {
        EXPECT_STREQ(error.what(), "Max line length exceeded.");
      }
    }
  }
}

TEST(KXLineConnection, EndlessLineFailsWithoutWaitingForItsEnd) {
  // The server never ends the line and never closes: the limit must trip on what has
  // arrived, not after an LF that never comes.
  KXScriptedServer server([](KXTestPeer& peer) {
    peer.Send(std::string(200000, 'y'));
    peer.WaitForClose();
  });
  TKXLineConnection connection;
  // The time-out is twice the bound checked below, so a read that merely waited for it would fail
  // on time as well as on the exception type.
  connection.SetReadTimeout(10000);
  ConnectTo(connection, server);
  auto start = Clock::now();
  EXPECT_THROW(connection.ReadLn(), EMlReadLnMaxLineLengthExceeded);
  EXPECT_LT(MillisecondsSince(start), 5000);
}

TEST(KXLineConnection, ReadsExactByteCounts) {
  std::string big(1 << 20, '\0');
  // Since 7 is odd, the low byte runs through all 256 values, among them zero, CR and LF. A
  // counted read must pass them through untouched.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  KXScriptedServer server(Sends("0123456789\r\n" + big + "tail\r\n"));
  TKXLineConnection connection;
  ConnectTo(connection, server);
  // The first twelve bytes are taken as 4, 0 and 8, so the second part crosses the line ending and
  // returns it as data. Counted reads and line reads share one stream position, which the final
  // ReadLn confirms.
  EXPECT_EQ(connection.ReadBytes(4), "0123");
  EXPECT_EQ(connection.ReadBytes(0), "");
  EXPECT_EQ(connection.ReadBytes(8), "456789\r\n");
  EXPECT_EQ(connection.ReadBytes(big.size()), big);
  EXPECT_EQ(connection.ReadLn(), "tail");
}

TEST(KXLineConnection, CaptureUndoesDotStuffing) {
  KXScriptedServer server(Sends("Subject: x\r\n\r\n..\r\n...two\r\n.one\r\n..x\r\n.\r\nafter\r\n"));
  TKXLineConnection connection;
  ConnectTo(connection, server);
  // A line that starts with two dots loses one of them: ".." becomes "." and does not end the
  // capture, "...two" becomes "..two". The line ".one" has a single dot and is kept as it is. Only
  // a line that is exactly one dot ends the capture, and it is not returned.
  std::vector<std::string> expected = {"Subject: x", "", ".", "..two", ".one", ".x"};
  EXPECT_EQ(connection.Capture(), expected);
  EXPECT_EQ(connection.ReadLn(), "after");
}

TEST(KXLineConnection, CaptureWithOtherDelimiter) {
  KXScriptedServer server(Sends("a\r\n.\r\n)\r\nrest\r\n"));
  TKXLineConnection connection;
  ConnectTo(connection, server);
  // With another delimiter a lone dot is ordinary data.
  std::vector<std::string> expected = {"a", "."};
  EXPECT_EQ(connection.Capture(")"), expected);
  EXPECT_EQ(connection.ReadLn(), "rest");
}

TEST(KXLineConnection, CaptureIsBounded) {
  std::string flood;
  // This makes 1000 lines of 60 characters, 60000 without their endings, six times the limit set
  // below. The terminator is sent too, so it is the size that must end the capture.
  for (int i = 0; i < 1000; ++i) flood += std::string(60, 'z') + "\r\n";
  KXScriptedServer server(Sends(flood + ".\r\n"));
  TKXLineConnection connection;
  connection.SetMaxCaptureSize(10000);
  ConnectTo(connection, server);
  EXPECT_THROW(connection.Capture(), EMlCaptureLimitExceeded);
}

TEST(KXLineConnection, ReadsRepliesAndChecksCodes) {
  // Empty and blank lines before a reply are skipped, and blanks around a reply line are trimmed.
  // The code is followed by one separator character: a hyphen there means more lines follow, so
  // the 250 reply runs up to "250 last".
  KXScriptedServer server(Sends(
      "\r\n   \r\n  250-first line  \r\n250-AUTH LOGIN\r\n250 last\r\n"
      "+OK 2 320\r\n"
      "-ERR no such message\r\n"
      "+OK\r\n"
      "550 5.1.1 unknown user\r\n"
      "220-a\r\n22\r\n"));
  TKXLineConnection connection;
  ConnectTo(connection, server);

  EXPECT_EQ(connection.GetResponse({250}), 250);
  const TMlReply& reply = connection.LastReply();
  EXPECT_EQ(reply.CodeText, "250");
  EXPECT_EQ(reply.TextLines, (std::vector<std::string>{"first line", "AUTH LOGIN", "last"}));
  EXPECT_EQ(reply.Text(), "first line\r\nAUTH LOGIN\r\nlast\r\n");

  TMlReply pop = connection.ReadReply();
  EXPECT_EQ(pop.CodeText, "+OK");
  // A code that is not a number leaves the numeric field at 0; the text form tells the two POP3
  // answers apart.
  EXPECT_EQ(pop.NumericCode, 0);
  EXPECT_EQ(pop.TextLines, std::vector<std::string>{"2 320"});

  pop = connection.ReadReply();
  EXPECT_EQ(pop.CodeText, "-ERR");
  EXPECT_EQ(pop.TextLines, std::vector<std::string>{" no such message"});  // from the fifth character on

  pop = connection.ReadReply();
  EXPECT_EQ(pop.CodeText, "+OK");
  EXPECT_EQ(pop.TextLines, std::vector<std::string>{""});

  try {
    // The rejected reply has still been read in full. The exception carries its code and text, and
    // the next call starts cleanly at the 220 reply.
    connection.GetResponse({250, 251});
    ADD_FAILURE() << "550 accepted";
  } catch (const EMlProtocolReplyError& error) {
    EXPECT_EQ(error.ReplyCode(), 550);
    EXPECT_EQ(error.Message(), "5.1.1 unknown user\r\n");
  }

  // A continuation ends at a line shorter than four characters.
  EXPECT_EQ(connection.GetResponse(), 220);
  // The line "22" is too short to hold a code and a separator, so it ends the reply, adds an empty
  // text and leaves the code at 220.
  EXPECT_EQ(connection.LastReply().TextLines, (std::vector<std::string>{"a", ""}));
}

TEST(KXLineConnection, WritesLinesWithCrLf) {
  std::promise<std::string> received;
  KXScriptedServer server([&](KXTestPeer& peer) {
    std::string bytes;
    // The server answers only after exactly 18 bytes: 6 for NOOP, 7 for the raw part joined with
    // "a", 3 for "b" and 2 for the empty line. Write adds no ending of its own, WriteLines adds
    // one to each entry.
    peer.ReadBytes(std::string("NOOP\r\nraw|a\r\nb\r\n\r\n").size(), bytes);
    peer.Send("250 ok\r\n");
    received.set_value(bytes);
    peer.WaitForClose();
  });
  TKXLineConnection connection;
  ConnectTo(connection, server);
  connection.WriteLn("NOOP");
  connection.Write("raw|");
  connection.WriteLines({"a", "b", ""});
  EXPECT_EQ(connection.GetResponse({250}), 250);
  EXPECT_EQ(received.get_future().get(), "NOOP\r\nraw|a\r\nb\r\n\r\n");
}

TEST(KXLineConnection, CommandLinesCannotCarryLineBreaks) {
  std::promise<std::string> received;
  KXScriptedServer server([&](KXTestPeer& peer) {
    std::string line;
    peer.ReadLine(line);
    received.set_value(line);
    peer.WaitForClose();
  });
  TKXLineConnection connection;
  ConnectTo(connection, server);
  // Sent as they stand, the first two would reach the server as two lines. A lone CR is refused as
  // well.
  for (const char* injected : {"USER me\r\nDELE 1", "RCPT TO:<a@b>\nDATA", "PASS x\ry"}) {
    EXPECT_THROW(connection.WriteLn(injected), EMlException) << injected;
  }
  connection.WriteLn("USER me");
  // The first line the server sees is the valid one, so nothing of the refused lines was sent, not
  // even their harmless beginnings.
  EXPECT_EQ(received.get_future().get(), "USER me");
}

TEST(KXLineConnection, ReportsStatusTexts) {
  KXScriptedServer server(Sends(""));
  TKXLineConnection connection;
  std::vector<std::string> texts;
  connection.SetOnStatus([&](const std::string& text) { texts.push_back(text); });
  ConnectTo(connection, server);
  EXPECT_TRUE(connection.Connected());
  // A second connect on an open connection is refused without a status text and without closing
  // it: the expected list holds one set of connect texts, followed by those of the disconnect.
  EXPECT_THROW(connection.Connect(1000), EMlException);
  connection.Disconnect();
  EXPECT_FALSE(connection.Connected());
  connection.Disconnect();  // nothing open: no texts
  std::vector<std::string> expected = {"Resolving hostname 127.0.0.1.", "Connecting to 127.0.0.1.", "Connected.",
                                       "Disconnecting.", "Disconnected."};
  EXPECT_EQ(texts, expected);
}

TEST(KXLineConnection, ResolvesHostNames) {
  KXScriptedServer server(Sends("hello\r\n"));
  TKXLineConnection connection;
  std::vector<std::string> texts;
  connection.SetOnStatus([&](const std::string& text) { texts.push_back(text); });
  connection.SetHost("localhost");
  connection.SetPort(server.Port());
  // localhost may come first as ::1, where nobody listens; the next address is tried.
  connection.Connect(5000);
  EXPECT_EQ(connection.ReadLn(), "hello");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "Resolving hostname localhost.");
}

TEST(KXLineConnection, UseWithoutConnectionFails) {
  TKXLineConnection connection;
  EXPECT_THROW(connection.ReadLn(), EMlNotConnected);
  EXPECT_THROW(connection.WriteLn("x"), EMlNotConnected);
  EXPECT_FALSE(connection.Connected());
}

TEST(KXLineConnection, RefusedConnectionRaisesSocketError) {
  int port;
  {
    KXScriptedServer server(Sends(""));
    // Taking the port of a server that is then destroyed gives a number that was free to bind a
    // moment ago, with no listener left on it.
    port = server.Port();
  }  // nobody listens there any more
  TKXLineConnection connection;
  connection.SetHost("127.0.0.1");
  connection.SetPort(port);
  EXPECT_THROW(connection.Connect(2000), EMlSocketError);
  EXPECT_FALSE(connection.Connected());
}

TEST(KXLineConnection, ServerClosingMidLine) {
  KXScriptedServer server([](KXTestPeer& peer) {
    peer.Send("whole\r\npart");
    peer.Close();
  });
  TKXLineConnection connection;
  ConnectTo(connection, server);
  EXPECT_EQ(connection.ReadLn(), "whole");
  try {
    // The stream ends after "part" with no LF. Returning it as a line would pass off a cut answer
    // as a complete one, so the read raises the closed error.
    connection.ReadLn();
    ADD_FAILURE() << "a cut line was returned";
  } catch (const EMlClosedSocket& error) {
    EXPECT_STREQ(error.what(), "Connection Closed Gracefully.");
  }
  // The bytes that did arrive stay readable as bytes; then the stream is over.
  EXPECT_TRUE(connection.Connected());
  // Unread bytes keep the connection counted as connected although the peer has closed. Taking the
  // last four empties the buffer, and only then does Connected turn false.
  EXPECT_EQ(connection.ReadBytes(4), "part");
  EXPECT_FALSE(connection.Connected());
  EXPECT_THROW(connection.ReadBytes(1), EMlClosedSocket);
}

TEST(KXLineConnection, ReadTimesOutOnSilentServer) {
  KXScriptedServer server(Sends(""));
  TKXLineConnection connection;
  connection.SetReadTimeout(300);
  ConnectTo(connection, server);
  auto start = Clock::now();
  EXPECT_THROW(connection.ReadLn(), EMlReadTimeout);
  auto elapsed = MillisecondsSince(start);
  // The lower bound is 10 ms under the time-out to allow for rounding in the clock and the wait.
  EXPECT_GE(elapsed, 290);
  EXPECT_LT(elapsed, 3000);
}

TEST(KXLineConnection, SlowButSteadyServerDoesNotTimeOut) {
  // The time-out measures silence, not the length of the whole exchange: the line takes
  // longer than the time-out, each pause a tenth of it (room for a slow machine).
  KXScriptedServer server([](KXTestPeer& peer) {
    // Twelve pauses of 100 ms make 1200 ms, more than the time-out of 1000 ms. A limit on the
    // whole line would fail here; a limit on silence, restarted by each byte, does not.
    for (int i = 0; i < 12; ++i) {
      peer.Send("x");
      std::this_thread::sleep_for(100ms);
    }
    peer.Send("\r\n");
    peer.WaitForClose();
  });
  TKXLineConnection connection;
  connection.SetReadTimeout(1000);
  ConnectTo(connection, server);
  EXPECT_EQ(connection.ReadLn(), "xxxxxxxxxxxx");
}

TEST(KXLineConnection, AbortFromAnotherThreadWakesBlockedRead) {
  KXScriptedServer server(Sends(""));
  TKXLineConnection connection;
  connection.SetReadTimeout(30000);
  ConnectTo(connection, server);
  auto start = Clock::now();
  std::thread aborter([&] {
    // The delay gives ReadLn time to block first, so the abort has to wake it. The lower bound of
    // 150 ms below confirms that the read did wait.
    std::this_thread::sleep_for(200ms);
    connection.Abort();
  });
  EXPECT_THROW(connection.ReadLn(), EMlNotConnected);
  auto elapsed = MillisecondsSince(start);
  // The thread uses the connection by reference, so it is joined before the object is used again
  // or destroyed.
  aborter.join();
  EXPECT_GE(elapsed, 150);
  EXPECT_LT(elapsed, 10000);  // far below the 30 s time-out, with room for a slow machine
  EXPECT_FALSE(connection.Connected());
  // After an abort a write reports a missing connection too, not a socket error.
  EXPECT_THROW(connection.WriteLn("QUIT"), EMlNotConnected);
  connection.Disconnect();

  // The same object connects again afterwards.
  ConnectTo(connection, server);
  EXPECT_TRUE(connection.Connected());
}

TEST(KXLineConnection, AbortWakesBlockedConnect) {
  // A listener that never accepts and has a full queue: the kernel drops further
  // handshakes, so a connect there waits.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still zero, so the kernel picks a free one; getsockname below reads
  // back which.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking sockets return from connect at once. Blocking ones would hang this loop as soon
    // as the queue is full.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(fd);
  }
  // The loopback handshakes get time to settle, so that the queue is full before the real attempts
  // begin.
  std::this_thread::sleep_for(100ms);

  TKXLineConnection connection;
  connection.SetHost("127.0.0.1");
  connection.SetPort(ntohs(address.sin_port));
  auto start = Clock::now();
  // A plain time-out is tried first. It shows that a connect here really does wait, and that
  // running out of time is a socket error, while an abort gives EMlNotConnected below.
  EXPECT_THROW(connection.Connect(400), EMlSocketError);
  EXPECT_LT(MillisecondsSince(start), 3000);

  start = Clock::now();
  // The same object is used again, now with 30 s allowed, so an early return can only come from
  // the abort.
  std::thread aborter([&] {
    std::this_thread::sleep_for(200ms);
    connection.Abort();
  });
  EXPECT_THROW(connection.Connect(30000), EMlNotConnected);
  aborter.join();
  EXPECT_LT(MillisecondsSince(start), 10000);
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST(KXLineConnection, WritingToAGoneServerFailsWithoutSignal) {
  KXScriptedServer server([](KXTestPeer& peer) { peer.Close(); });
  TKXLineConnection connection;
  ConnectTo(connection, server);
  // The pause lets the close reach this side before the first write.
  std::this_thread::sleep_for(100ms);
  // The first writes may still be taken by the kernel; soon a write must fail.
  EXPECT_THROW(
      {
        for (int i = 0; i < 1000; ++i) {
          // A peer that has closed answers data with a reset, and a later write then fails. By
          // default such a write also raises SIGPIPE, which would end the whole test program, so
          // the exception shows that the signal is held back. The short sleep gives the reset time
          // to arrive.
          connection.WriteLn(std::string(1000, 'w'));
          std::this_thread::sleep_for(1ms);
        }
      },
      EMlSocketError);
}

TEST(KXLineConnection, AbortWhileDataFlowsEndsTheReadsAtOnce) {
  // The server keeps sending as fast as we read: the reads never wait, yet an abort must
  // still end them.
  KXScriptedServer server(kxtest::FloodsLines("+OK a line of a reply that does not end soon\r\n"));
  TKXLineConnection connection;
  connection.SetReadTimeout(30000);
  ConnectTo(connection, server);
  kxtest::ExpectAbortEndsFlowingReads(connection);
  // The connection stays unusable after the abort: a further read fails although the server still
  // has data to send.
  EXPECT_THROW(connection.ReadBytes(1 << 20), EMlNotConnected);
}

TEST(KXLineConnection, WriteToAServerThatTakesNothingTimesOutOrAborts) {
  // The read time-out also bounds a blocked write. With 300 ms the write gives up by itself; with
  // 30 s only the abort can end it soon.
  struct Case {
    int timeout;
    bool abort;
  } cases[] = {{300, false}, {30000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abort ? "abort" : "time-out");
    // The script keeps a reference to this flag, so the flag is declared before the server and
    // outlives it.
    std::atomic<bool> release{false};
    KXScriptedServer server(kxtest::TakesNothingUntil(release));
    TKXLineConnection connection;
    connection.SetReadTimeout(c.timeout);
    ConnectTo(connection, server);
    kxtest::ExpectBlockedWriteGivesUp(connection, c.abort);
    connection.Disconnect();
    release = true;
  }
}

namespace {
// An empty handler is needed: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt a blocked call.
void IgnoreSignal(int) {}
}  // namespace

TEST(KXLineConnection, SignalsNeitherBreakNorStretchAWait) {
  // A signal ends a blocked recv early; the read must go on waiting for what is left of
  // its time-out, no more and no less.
  struct sigaction action {}, previous{};
  // The flags stay zero, so there is no SA_RESTART and an interrupted call returns early with an
  // error. That is the situation the read has to handle.
  action.sa_handler = IgnoreSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // A signal arrives about every 15 ms, so some 40 hit the late answer and some 26 the silent
  // wait. Giving up at the first one would lose the answer. Starting the full 400 ms again after
  // each one would never end while signals keep coming.
  struct Case {
    const char* name;
    int timeout;
    std::chrono::milliseconds answerAfter;  // 0: the server stays silent
  } cases[] = {{"late answer", 3000, 600ms}, {"silence", 400, 0ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answerAfter = c.answerAfter;
    KXScriptedServer server([answerAfter](KXTestPeer& peer) {
      if (answerAfter.count() > 0) {
        std::this_thread::sleep_for(answerAfter);
        peer.Send("late\r\n");
      }
      peer.WaitForClose();
    });
    TKXLineConnection connection;
    connection.SetReadTimeout(c.timeout);
    ConnectTo(connection, server);
    std::atomic<bool> done{false};
    // The handle is taken on the test thread, which does the reading. Taken inside the lambda it
    // would name the signalling thread, and the read would never be interrupted.
    pthread_t reader = pthread_self();
    std::thread signaller([&] {
      while (!done) {
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(15ms);
      }
    });
    auto start = Clock::now();
    if (answerAfter.count() > 0) {
      EXPECT_EQ(connection.ReadLn(), "late");
    } else {
      EXPECT_THROW(connection.ReadLn(), EMlReadTimeout);
      EXPECT_GE(MillisecondsSince(start), c.timeout - 10);
    }
    EXPECT_LT(MillisecondsSince(start), 3000);
    // The flag has to be set before the join, or the loop in the thread would never end.
    done = true;
    signaller.join();
  }
  // The old action returns only after the signalling thread has stopped, since one more signal
  // under the default action would end the process.
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(KXLineConnection, ATimeOutChangedWhileOpenHolds) {
  KXScriptedServer server(Sends("first\r\n"));
  TKXLineConnection connection;
  ConnectTo(connection, server);
  EXPECT_EQ(connection.ReadLn(), "first");
  // The first read ran under the earlier setting. The new value must apply to the next read
  // without a reconnect.
  connection.SetReadTimeout(300);
  auto start = Clock::now();
  EXPECT_THROW(connection.ReadLn(), EMlReadTimeout);
  EXPECT_GE(MillisecondsSince(start), 290);
  EXPECT_LT(MillisecondsSince(start), 3000);
}

TEST(KXLineConnection, ADripFedAnswerEndsByTheTimeOfTheWholeLineOrReply) {
  // Every byte is progress, so the read time-out alone never ends a server that drips its
  // answer; the line and the reply have bounds of their own. An answer that comes at an
  // honest rate earns more time with every byte and is read whole.
  using Read = std::function<void(TKXLineConnection&)>;
  const Read readLine = [](TKXLineConnection& c) { c.ReadLn(); };
  const Read readReply = [](TKXLineConnection& c) { c.ReadReply(); };
  const Read capture = [](TKXLineConnection& c) { c.Capture(); };
  const Read readBytes = [](TKXLineConnection& c) { c.ReadBytes(100000); };
  // Each dripping case sets one bound low and the other to 60 s, so the text of the error shows
  // which one fired. One dripped line is 206 bytes at 10 ms each, about 2 s against 300 ms. The
  // large reply is about 134000 bytes in 17 chunks, some 680 ms against the same 300 ms: it passes
  // because arriving bytes earn time, and fails when the rate is 0 and they earn none.
  struct Case {
    const char* name;
    std::string answer;                // sent in chunks of `chunk` bytes, one every `pause`
    size_t chunk;
    std::chrono::milliseconds pause;
    int lineTimeout, replyTimeout;
    size_t rate;
    Read read;
    const char* timedOut;  // the error's text, nullptr when the answer must be read whole
  } cases[] = {
      {"one dripped line", "+OK " + std::string(200, 'x') + "\r\n", 1, 10ms, 300, 60000, 8192, readLine,
       "Read timed out: the server sent one line too slowly."},
      {"a reply of short lines", "250-a\r\n250-b\r\n250-c\r\n250-d\r\n250-e\r\n250-f\r\n250 g\r\n", 1, 30ms, 60000, 400,
       8192, readReply, "Read timed out: the server sent one reply too slowly."},
      {"a capture of short lines", "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\nl6\r\nl7\r\nl8\r\nl9\r\n.\r\n", 1, 20ms, 60000, 300, 8192,
       capture, "Read timed out: the server sent one reply too slowly."},
      {"counted bytes", std::string(100000, 'b'), 1, 10ms, 60000, 300, 8192, readBytes,
       "Read timed out: the server sent one reply too slowly."},
      {"a large reply at an honest rate", [] {
         std::string text;
         for (int i = 0; i < 2000; ++i) text += "line " + std::string(60, 'm') + "\r\n";
         return text + ".\r\n";
       }(),
       8192, 40ms, 60000, 300, 8192, capture, nullptr},
      {"the same without the allowance for what came", [] {
         std::string text;
         for (int i = 0; i < 2000; ++i) text += "line " + std::string(60, 'm') + "\r\n";
         return text + ".\r\n";
       }(),
       8192, 40ms, 60000, 300, 0, capture, "Read timed out: the server sent one reply too slowly."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this flag the counted case would go on dripping for 100000 steps of 10 ms, about
    // 1000 s. It is declared before the server because the script refers to it.
    std::atomic<bool> stop{false};
    KXScriptedServer server([&c, &stop](KXTestPeer& peer) {
      for (size_t at = 0; at < c.answer.size() && !stop; at += c.chunk) {
        if (!peer.Send(c.answer.substr(at, c.chunk))) return;
        std::this_thread::sleep_for(c.pause);
      }
      peer.WaitForClose();
    });
    TKXLineConnection connection;
    // The longest pause is 40 ms, so the limit on silence never fires and what ends a read is one
    // of the two bounds under test.
    connection.SetReadTimeout(5000);
    connection.SetLineTimeout(c.lineTimeout);
    connection.SetReplyTimeout(c.replyTimeout);
    connection.SetTransferRate(c.rate);
    ConnectTo(connection, server);
    const auto start = Clock::now();
    if (c.timedOut) {
      try {
        c.read(connection);
        ADD_FAILURE() << "read whole";
      } catch (const EMlReadTimeout& error) {
        EXPECT_EQ(error.Message(), c.timedOut);
      }
      // The bound that is not under test is 60 s, so the smaller one is the one expected to fire.
      // The slack above it covers the little time that the dripped bytes earn.
      const int bound = std::min(c.lineTimeout, c.replyTimeout);
      EXPECT_GE(MillisecondsSince(start), bound - 10);
      EXPECT_LT(MillisecondsSince(start), bound + 1500);
    } else {
      EXPECT_NO_THROW(c.read(connection));
    }
    // The script is told to stop before the disconnect, so it leaves its sending loop and can see
    // the close.
    stop = true;
    connection.Disconnect();
  }
}
