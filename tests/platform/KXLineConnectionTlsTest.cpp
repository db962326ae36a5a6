/*
 * Exercises TKXLineConnection over TLS against servers that run a scripted conversation within the
 * same process. A test hands a script to KXScriptedServer, connects a client to the port the
 * server reports, and checks the replies, the exceptions and the time they took. The covered
 * ground is certificate and protocol refusal, bulk transfer, and ending blocked reads, writes and
 * handshakes by time-out or from another thread. Flags shared with a script are atomic and
 * declared before the server, so they outlive it.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixtures/KXLineConnectionChecks.h"
#include "fixtures/KXScriptedServer.h"
#include "fixtures/KXTestCA.h"
#include "platform/KXException.h"
#include "platform/KXLineConnection.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

KXTlsServerOptions WithCert(const std::string& cert, const std::string& key) {
  KXTlsServerOptions options;
  options.CertFile = cert;
  options.KeyFile = key;
  return options;
}

KXTlsServerOptions GoodServer() { return WithCert(kxtest::TestCA().ServerCert, kxtest::TestCA().ServerKey); }

long long MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// An echo server: answers every line with "echo: " and the line, until "QUIT".
void Echo(KXTestPeer& peer) {
  // The greeting goes out before anything is read, so a client has to take it with GetResponse
  // before its first command, or each reply would be matched to the wrong command.
  peer.Send("+OK ready\r\n");
  std::string line;
  while (peer.ReadLine(line) && line != "QUIT") peer.Send("+OK echo: " + line + "\r\n");
}

class KXLineConnectionTls : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the trust is in place before any connection
  // is opened.
  static void SetUpTestSuite() { kxtest::TrustTestCA(); }

  // Exceptions from Connect pass through to the caller, which the refusal tests depend on.
  static void Open(TKXLineConnection& connection, const KXScriptedServer& server, const char* host = "localhost") {
    connection.SetHost(host);
    connection.SetPort(server.Port());
    connection.SetUseTls(true);
    connection.Connect(5000);
  }
};

}  // namespace

TEST_F(KXLineConnectionTls, TalksToATrustedServerByNameAndByAddress) {
  // Certificate matching treats a DNS name and an IP address as different kinds of entry, so both
  // are tried.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    KXScriptedServer server(Echo, GoodServer());
    TKXLineConnection connection;
    Open(connection, server, host);
    EXPECT_TRUE(connection.TlsVersion() == "TLSv1.3" || connection.TlsVersion() == "TLSv1.2")
        << connection.TlsVersion();
    EXPECT_EQ(connection.GetResponse(), 0);
    EXPECT_EQ(connection.LastReply().CodeText, "+OK");
    connection.SendCmd("hello " + std::string(host));
    EXPECT_EQ(connection.LastReply().TextLines.front(), "echo: hello " + std::string(host));
    // WriteLn, not SendCmd: the script ends on QUIT without a reply, so there is nothing to read
    // back.
    connection.WriteLn("QUIT");
    connection.Disconnect();
    EXPECT_EQ(server.LastError(), "");
  }
}

TEST_F(KXLineConnectionTls, BulkDataAndCaptureOverTls) {
  std::string body;
  for (int i = 0; i < 20000; ++i) body += (i % 7 == 0 ? ".." : "") + std::string("line ") + std::to_string(i) + "\r\n";
  std::string blob(300000, 'b');
  KXScriptedServer server(
      [&](KXTestPeer& peer) {
        // Listing, terminator, blob and last line leave in one Send, so bytes after the lone dot
        // may already have been received when Capture ends; ReadBytes must continue from exactly
        // there. At no more than 16384 bytes per TLS record, the blob alone needs at least 19
        // records.
        peer.Send(body + ".\r\n" + blob + "end\r\n");
        std::string line;
        peer.ReadLine(line);
        peer.Send("got " + std::to_string(line.size()) + "\r\n");
        peer.WaitForClose();
      },
      GoodServer());
  TKXLineConnection connection;
  Open(connection, server);
  auto lines = connection.Capture();
  // Stops the test here on a short list, since the indexes below would run past its end.
  ASSERT_EQ(lines.size(), 20000u);
  EXPECT_EQ(lines[0], ".line 0");
  EXPECT_EQ(lines[1], "line 1");
  EXPECT_EQ(lines[19998], "line 19998");
  EXPECT_EQ(connection.ReadBytes(blob.size()), blob);
  EXPECT_EQ(connection.ReadLn(), "end");
  connection.WriteLn(std::string(100000, 'w'));
  EXPECT_EQ(connection.ReadLn(), "got 100000");
}

TEST_F(KXLineConnectionTls, RefusesUntrustedCertificatesBeforeSendingAnything) {
  const auto& ca = kxtest::TestCA();
  struct Case {
    const char* name;
    KXTlsServerOptions options;
    const char* host;
  } cases[] = {
      {"unknown CA", WithCert(ca.UnknownCaCert, ca.UnknownCaKey), "localhost"},
      {"wrong host name", WithCert(ca.WrongHostCert, ca.WrongHostKey), "localhost"},
      {"wrong host name, by address", WithCert(ca.WrongHostCert, ca.WrongHostKey), "127.0.0.1"},
      {"expired", WithCert(ca.ExpiredCert, ca.ExpiredKey), "localhost"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> scriptRan{false};
    KXScriptedServer server([&](KXTestPeer&) { scriptRan = true; }, c.options);
    {
      // The inner scope destroys the connection before the server's findings are read.
      TKXLineConnection connection;
      try {
        Open(connection, server, c.host);
        // Reached only if Connect wrongly succeeds; the failure is then recorded on the next line.
        connection.WriteLn("USER secret");
        ADD_FAILURE() << c.name << ": connection accepted";
      } catch (const EMlTlsError& error) {
        // The text ties the error to the handshake, so a TLS error from a later step would not
        // pass.
        EXPECT_NE(std::string(error.what()).find("TLS handshake with"), std::string::npos) << error.what();
      }
      EXPECT_FALSE(connection.Connected()) << c.name;
    }
    // The server notes the failed handshake once the client has gone.
    EXPECT_TRUE(server.WaitUntilIdle()) << c.name;
    EXPECT_NE(server.LastError(), "") << c.name;
    EXPECT_EQ(server.BytesAfterFailedHandshake(), 0u) << c.name;
    EXPECT_FALSE(scriptRan) << c.name;
  }
}

TEST_F(KXLineConnectionTls, RefusesServersThatOnlySpeakTls11) {
  KXTlsServerOptions options = GoodServer();
  options.MinVersion = TLS1_VERSION;
  options.MaxVersion = TLS1_1_VERSION;
  // OpenSSL 3 permits TLS 1.1 only at security level 0, so the control client below lowers its
  // level too.
  options.CipherList = "DEFAULT:@SECLEVEL=0";
  KXScriptedServer server([](KXTestPeer& peer) { peer.Send("+OK old\r\n"); }, options);

  {
    // The server does speak TLS 1.1 to a client that allows it, so the refusal below is ours.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
    SSL_CTX_set_cipher_list(context, "DEFAULT:@SECLEVEL=0");
    BIO* bio = BIO_new_connect(("127.0.0.1:" + std::to_string(server.Port())).c_str());
    SSL* ssl = SSL_new(context);
    // The SSL object takes ownership of the BIO, and SSL_free releases both. The TCP connection
    // itself is made inside SSL_connect.
    SSL_set_bio(ssl, bio, bio);
    ASSERT_EQ(SSL_connect(ssl), 1) << ERR_error_string(ERR_get_error(), nullptr);
    EXPECT_STREQ(SSL_get_version(ssl), "TLSv1.1");
    SSL_free(ssl);
    SSL_CTX_free(context);
  }

  TKXLineConnection connection;
  EXPECT_THROW(Open(connection, server), EMlTlsError);
}

TEST_F(KXLineConnectionTls, TimeOutAndAbortWorkOverTls) {
  KXScriptedServer server([](KXTestPeer& peer) { peer.WaitForClose(); }, GoodServer());
  {
    TKXLineConnection connection;
    connection.SetReadTimeout(300);
    Open(connection, server);
    auto start = Clock::now();
    EXPECT_THROW(connection.ReadLn(), EMlReadTimeout);
    EXPECT_LT(MillisecondsSince(start), 3000);
  }
  {
    TKXLineConnection connection;
    connection.SetReadTimeout(30000);
    Open(connection, server);
    auto start = Clock::now();
    // The exception type tells the two endings apart: a time-out gives EMlReadTimeout, an abort
    // EMlNotConnected. The thread uses the connection by reference, so it is joined before the
    // scope ends.
    std::thread aborter([&] {
      std::this_thread::sleep_for(200ms);
      connection.Abort();
    });
    EXPECT_THROW(connection.ReadLn(), EMlNotConnected);
    aborter.join();
    EXPECT_LT(MillisecondsSince(start), 10000);  // against a 30 s time-out
    connection.Disconnect();
  }
}

TEST_F(KXLineConnectionTls, ADripFedLineEndsByItsTimeOverTls) {
  // One byte per record: every record is progress, only the line's own bound ends it.
  std::atomic<bool> stop{false};
  KXScriptedServer server(
      [&stop](KXTestPeer& peer) {
        for (int i = 0; i < 300 && !stop; ++i) {
          if (!peer.Send("x")) return;
          std::this_thread::sleep_for(10ms);
        }
        peer.WaitForClose();
      },
      GoodServer());
  TKXLineConnection connection;
  connection.SetReadTimeout(5000);
  // Bytes arrive about every 10 ms, so the 5000 ms read time-out has no silence to measure. An end
  // before 2000 ms can come neither from it nor from the drip running out, which takes at least
  // 300 x 10 ms = 3 s.
  connection.SetLineTimeout(300);
  Open(connection, server);
  auto start = Clock::now();
  EXPECT_THROW(connection.ReadLn(), EMlReadTimeout);
  EXPECT_GE(MillisecondsSince(start), 290);
  EXPECT_LT(MillisecondsSince(start), 2000);
  // Lets the script leave its loop early instead of sending the remaining bytes.
  stop = true;
  connection.Disconnect();
}

TEST_F(KXLineConnectionTls, HandshakeWithASilentServerTimesOutOrAborts) {
  // A plain server that never answers the TLS hello.
  KXScriptedServer server([](KXTestPeer& peer) { peer.WaitForClose(); });
  {
    TKXLineConnection connection;
    // Set up by hand because Open fixes the connect time-out at 5000 ms, and this test needs its
    // own.
    connection.SetHost("localhost");
    connection.SetPort(server.Port());
    connection.SetUseTls(true);
    auto start = Clock::now();
    EXPECT_THROW(connection.Connect(400), EMlSocketError);
    EXPECT_LT(MillisecondsSince(start), 3000);
    EXPECT_FALSE(connection.Connected());
  }
  {
    TKXLineConnection connection;
    connection.SetHost("localhost");
    connection.SetPort(server.Port());
    connection.SetUseTls(true);
    auto start = Clock::now();
    std::thread aborter([&] {
      std::this_thread::sleep_for(200ms);
      connection.Abort();
    });
    EXPECT_THROW(connection.Connect(30000), EMlNotConnected);
    aborter.join();
    EXPECT_LT(MillisecondsSince(start), 10000);  // against a 30 s time-out
  }
}

TEST_F(KXLineConnectionTls, AbortEndsReadsWhileDataFlowsAndBlockedWrites) {
  {
    KXScriptedServer server(kxtest::FloodsLines("a line of a long listing that keeps coming\r\n"), GoodServer());
    TKXLineConnection connection;
    connection.SetReadTimeout(30000);
    Open(connection, server);
    kxtest::ExpectAbortEndsFlowingReads(connection);
    connection.Disconnect();
  }
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "time-out");
    std::atomic<bool> release{false};
    KXScriptedServer server(kxtest::TakesNothingUntil(release), GoodServer());
    TKXLineConnection connection;
    // With 30 s allowed, only the abort can end the blocked write soon; in the other round the 300
    // ms limit has to do it.
    connection.SetReadTimeout(abort ? 30000 : 300);
    Open(connection, server);
    kxtest::ExpectBlockedWriteGivesUp(connection, abort);
    // The close must not wait for a peer that takes nothing.
    auto start = Clock::now();
    connection.Disconnect();
    EXPECT_LT(MillisecondsSince(start), 1000);
    // Set only after the close was timed, so the peer is still taking nothing while Disconnect
    // runs.
    release = true;
  }
}
