// Proves the real-server fixtures with the servers' own tools, so that a failing protocol
// test can be blamed on our client and not on its test server.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fixtures/KXTestCA.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestHashcash.h"
#include "fixtures/KXTestRbldnsd.h"
#include "fixtures/KXTestSmtpSink.h"
#include "fixtures/KXTestSupport.h"

using namespace kxtest;

namespace {

// Verifies a certificate file the way our TLS code will: the default verify paths, so the
// trust comes from SSL_CERT_FILE, plus a host-name check.
int VerifyWithDefaultPaths(const std::string& certFile, const std::string& host) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certFile.c_str(), "r"), &std::fclose);
  // -1 marks an unreadable file and cannot be mistaken for X509_V_OK, which is 0.
  if (!file) return -1;
  std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), &X509_free);
  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> store(X509_STORE_new(), &X509_STORE_free);
  // A new store is filled on each call, so SSL_CERT_FILE is looked up again and must be set before
  // this point.
  X509_STORE_set_default_paths(store.get());
  // Declared last so that it is freed first, while the store and the certificate it points to
  // still exist.
  std::unique_ptr<X509_STORE_CTX, void (*)(X509_STORE_CTX*)> ctx(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
  // No intermediate certificates are passed, so the issuer has to come from the store. Otherwise
  // the check ends with the "unable to get local issuer" error.
  X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
  // The host name has to be set after the init call and before the verification, which then checks
  // chain and name together.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), host.c_str(), host.size());
  X509_verify_cert(ctx.get());
  // The result of the verification is read from the context, which tells a wrong name from an
  // expired certificate where the return value would only say that it failed.
  return X509_STORE_CTX_get_error(ctx.get());
}

// An openssl s_server on a free port serving one certificate.
struct TlsEchoServer {
  TempDir dir{"letterbell-sserver"};
  // Member order matters: the process is built from the port and the log folder, so both must come
  // before it. On destruction the process goes first, while its folder still exists.
  uint16_t port = FreeTcpPort();
  ServerProcess process;
  TlsEchoServer(const std::string& cert, const std::string& key)
      : process("s_server",
                {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert, "-key", key,
                 "-quiet"},
                dir.File("s_server.log")) {
    process.Start();
    // Start alone does not mean that the port is open, so the constructor returns only after a TCP
    // connection has succeeded.
    process.WaitReady([&] { return CanConnectTcp(port); });
  }
};

// A scripted exchange over implicit TLS, verified against the test CA; "" when the
// handshake or the verification failed.
std::string TalkTls(uint16_t port, const std::string& script) {
  // With -quiet, s_client does not stop at the end of its input, so the reply to the last command
  // is not lost. The script must therefore make the server hang up, with QUIT or LOGOUT, or the
  // call runs into the 20 second limit.
  CommandResult r = RunCommand({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port),
                                "-servername", "localhost", "-verify_hostname", "localhost", "-verify_return_error",
                                "-CAfile", TestCA().CaCert},
                               script, {}, std::chrono::seconds(20));
  return r.ExitCode == 0 ? r.Output : std::string();
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Returns the exit status of one handshake. Without -verify_return_error, s_client would carry on
// after a failed check and the status would not show it. An empty caFile leaves the trust to the
// default locations.
int ClientVerify(uint16_t port, const std::string& host, const std::string& caFile) {
  std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                   "-servername", host, "-verify_hostname", host, "-verify_return_error"};
  if (!caFile.empty()) argv.insert(argv.end(), {"-CAfile", caFile});
  // Without -quiet, a line starting with Q ends the session, so a successful handshake finishes at
  // once.
  return RunCommand(argv, "Q\n", {}, std::chrono::seconds(20)).ExitCode;
}

// Running and not a zombie waiting for the container's init to reap it.
bool ProcessAlive(pid_t pid) {
  std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets, so the
  // last bracket is the one to look for. In "123 (sh) S" it is at 7 and the state at 9. Empty text
  // has no bracket and counts as not alive.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

TEST(KXTestCA, ChainsVerifyAsIntended) {
  const KXTestCertificates& ca = TestCA();
  // Must run before the loop, because VerifyWithDefaultPaths is given no CA file.
  TrustTestCA();
  struct Case {
    std::string cert;
    std::string host;
    int error;
  } cases[] = {
      {ca.ServerCert, "localhost", X509_V_OK},
      {ca.ServerCert, "127.0.0.1", X509_V_ERR_HOSTNAME_MISMATCH},  // an IP is not a host name
      {ca.WrongHostCert, "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {ca.WrongHostCert, "wrong.example", X509_V_OK},
      {ca.ExpiredCert, "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
      {ca.UnknownCaCert, "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyWithDefaultPaths(c.cert, c.host), c.error) << c.cert << " for " << c.host;

  // The IP address is in the subjectAltName as well.
  EXPECT_EQ(RunCommand({"openssl", "verify", "-CAfile", ca.CaCert, "-verify_ip", "127.0.0.1", ca.ServerCert}).ExitCode, 0);
}

TEST(KXTestCA, TlsHandshakeTrustsOnlyTheTestCA) {
  const KXTestCertificates& ca = TestCA();
  TlsEchoServer good(ca.ServerCert, ca.ServerKey);
  TlsEchoServer unknown(ca.UnknownCaCert, ca.UnknownCaKey);
  // This certificate chains to the test CA and fails only on its name, so its refusal shows that
  // the host check works apart from the trust check.
  TlsEchoServer wrongHost(ca.WrongHostCert, ca.WrongHostKey);

  EXPECT_EQ(ClientVerify(good.port, "localhost", ca.CaCert), 0);
  EXPECT_NE(ClientVerify(unknown.port, "localhost", ca.CaCert), 0);
  EXPECT_NE(ClientVerify(wrongHost.port, "localhost", ca.CaCert), 0);
  // Through SSL_CERT_FILE alone, as a child process inherits it.
  TrustTestCA();
  EXPECT_EQ(ClientVerify(good.port, "localhost", ""), 0);
  EXPECT_NE(ClientVerify(unknown.port, "localhost", ""), 0);
}

TEST(KXTestSupport, RunCommandFeedsInputAndReportsStatus) {
  // cat ends only when its input is closed, so this also shows that RunCommand closes the pipe
  // after "hello". The two output streams must stay apart.
  CommandResult r = RunCommand({"sh", "-c", "cat; echo err >&2; exit 3"}, "hello");
  EXPECT_EQ(r.Output, "hello");
  EXPECT_EQ(r.Errors, "err\n");
  EXPECT_EQ(r.ExitCode, 3);
  // A child that never reads a large input must neither hang us nor kill us with SIGPIPE.
  std::string big(4 << 20, 'x');
  // 4 MiB is far more than a pipe holds, so most of the input is still unwritten when the child
  // exits.
  EXPECT_EQ(RunCommand({"true"}, big).ExitCode, 0);
  EXPECT_TRUE(RunCommand({"sleep", "10"}, {}, {}, std::chrono::milliseconds(200)).TimedOut);
  // A program that cannot be started is a fixture error, not an ordinary exit status that a test
  // might take for the program's own.
  EXPECT_THROW(RunCommand({"no-such-program-letterbell"}), FixtureError);
  EXPECT_EQ(RunCommand({"sh", "-c", "printf %s \"$KX_PROBE\""}, {}, {"KX_PROBE=set"}).Output, "set");
}

TEST(KXTestSupport, ServerProcessIsKilledWithItsHelpers) {
  TempDir dir;
  pid_t helper = 0;
  {
    // The shell starts sleep in the background, writes its pid to a file and waits. The sleep is
    // thus a grandchild, which killing the shell alone would leave running.
    ServerProcess server("sleeper", {"sh", "-c", "sleep 300 & echo $! > " + dir.File("child") + "; wait"},
                         dir.File("log"));
    server.Start();
    // The pid file doubles as the ready signal, so the read that follows finds a number in it.
    server.WaitReady([&] { return !ReadTextFile(dir.File("child")).empty(); });
    helper = std::stoi(ReadTextFile(dir.File("child")));
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(ProcessAlive(helper));
  }
  // The server object has just gone out of scope, and its destructor must have ended the helper
  // too.
  EXPECT_FALSE(ProcessAlive(helper));
  ServerProcess quitter("quitter", {"sh", "-c", "echo giving up; exit 4"}, dir.File("quit.log"));
  quitter.Start();
  try {
    // The probe never succeeds, so the wait can only end in an error. The child's exit should be
    // noticed, and its log output must be part of the message.
    quitter.WaitReady([] { return false; }, std::chrono::seconds(5));
    ADD_FAILURE() << "a server that exits must not count as ready";
  } catch (const FixtureError& e) {
    EXPECT_NE(std::string(e.what()).find("giving up"), std::string::npos) << e.what();
  }
}

TEST(KXTestSupport, FoldersOfKilledTestProgramsAreRemoved) {
  // A child that has exited and been waited for yields a pid with no process behind it. Without
  // the wait it would remain as a zombie and still hold the pid.
  pid_t gone = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test program.
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // A temporary root of its own: every test program that starts sweeps the shared one,
  // and one running alongside would take the planted folder away at any moment.
  TempDir root("sweep-root");
  const char* oldTmp = std::getenv("TMPDIR");
  // Copied because the setenv that follows may invalidate the pointer from getenv.
  const std::string savedTmp = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", root.Path().c_str(), 1);
  // Puts TMPDIR back even when an ASSERT leaves the test early, and keeps unset apart from empty.
  // It is destroyed after the folder "mine" but before the root, so TMPDIR does not outlast the
  // folder it names.
  struct RestoreTmp {
    bool had;
    std::string value;
    ~RestoreTmp() {
      if (had)
        ::setenv("TMPDIR", value.c_str(), 1);
      else
        ::unsetenv("TMPDIR");
    }
  } restoreTmp{oldTmp != nullptr, savedTmp};
  TempDir mine("mine");
  // Shows that the changed TMPDIR took effect. Otherwise the sweep below would work on the shared
  // folder.
  ASSERT_EQ(mine.Path().substr(0, mine.Path().rfind('/')), root.Path());
  // The two planted folders differ in prefix and in the pid within the name: one belongs to the
  // child that has ended, the other to this running program.
  std::string abandoned = root.Path() + "/abandoned.lbt" + std::to_string(gone) + ".Ab12Cd";
  std::string living = root.Path() + "/living.lbt" + std::to_string(::getpid()) + ".Ab12Cd";
  for (const auto& path : {abandoned, living}) {
    MakeDirectory(path, 0700);
    // A file inside makes sure that the sweep can remove a folder that is not empty.
    WriteTextFile(path + "/file", "x");
  }
  RemoveAbandonedTempDirs();
  EXPECT_NE(::access(abandoned.c_str(), F_OK), 0);
  EXPECT_EQ(::access(living.c_str(), F_OK), 0);
  EXPECT_EQ(::access(mine.Path().c_str(), F_OK), 0);
}

TEST(KXTestSupport, PortsAreFreeAndDistinct) {
  uint16_t a = FreeTcpPort(), b = FreeTcpPort(), c = FreePort();
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  // The port was only picked and nothing listens on it, so a connection must fail.
  EXPECT_FALSE(CanConnectTcp(a));
}

TEST(KXTestDovecot, ServesSeededMailboxesOverPop3AndImap) {
  TestDovecot dovecot;
  dovecot.AddUser("alice", "alice-secret");
  dovecot.AddUser("bob", "b0b pass");
  dovecot.Start();

  // Names that need quoting, encoding or a parent folder. The literal is split after \x9C because
  // the letters "be" that follow are hex digits and would be read as part of the escape.
  const std::string odd[] = {"Junk Mail", "Say \"hi\"", "\xC3\x9C" "bers\xC3\xA4" "tzung", "Archive/2024"};
  for (const auto& name : odd) dovecot.CreateMailbox("alice", name);
  std::vector<std::string> boxes = dovecot.ListMailboxes("alice");
  for (const auto& name : odd) EXPECT_NE(std::find(boxes.begin(), boxes.end(), name), boxes.end()) << name;

  // Only the second message gets flags, so the listing below also shows that flags stay with their
  // own message.
  for (int i = 1; i <= 3; ++i)
    dovecot.AddMessage("alice", "INBOX",
                       "From: x@example.org\r\nSubject: n" + std::to_string(i) + "\r\nMessage-ID: <" +
                           std::to_string(i) + "@test>\r\n\r\nbody " + std::to_string(i) + "\r\n",
                       i == 2 ? "FS" : "");
  dovecot.AddMessage("alice", "Say \"hi\"", "Message-ID: <q@test>\r\n\r\nquoted\r\n", "S");

  std::vector<StoredMessage> inbox = dovecot.ListMessages("alice", "INBOX");
  ASSERT_EQ(inbox.size(), 3u);
  EXPECT_EQ(inbox[0].MessageId, "<1@test>");
  EXPECT_EQ(inbox[2].MessageId, "<3@test>");
  EXPECT_EQ(inbox[1].Subject, "n2");
  EXPECT_EQ(inbox[1].Flags, "\\Flagged \\Seen");
  EXPECT_EQ(inbox[0].Flags, "");
  EXPECT_EQ(dovecot.CountMessages("alice", "Say \"hi\""), 1u);
  EXPECT_EQ(dovecot.CountMessages("bob", "INBOX"), 0u);

  // Plain POP3 with a plaintext login; a wrong password is refused without delay.
  std::string pop = TalkTcp(dovecot.Pop3Port(), "USER alice\r\nPASS alice-secret\r\nSTAT\r\nRETR 2\r\nQUIT\r\n");
  // STAT answers with the message count and then the size, so the space after the 3 keeps 30 or
  // more from matching.
  EXPECT_TRUE(Contains(pop, "+OK 3 ")) << pop;
  EXPECT_TRUE(Contains(pop, "body 2")) << pop;
  std::string refused = TalkTcp(dovecot.Pop3Port(), "USER alice\r\nPASS wrong\r\n", "-ERR");
  EXPECT_TRUE(Contains(refused, "-ERR")) << refused;

  // POP3 over TLS, verified against the test CA: a deletion shows in doveadm afterwards.
  std::string pops = TalkTls(dovecot.Pop3sPort(), "USER alice\r\nPASS alice-secret\r\nDELE 1\r\nQUIT\r\n");
  // POP3 removes marked messages only after QUIT, so the logout reply has to be seen before the
  // count can be expected to drop from 3 to 2.
  EXPECT_TRUE(Contains(pops, "+OK Logging out")) << pops;
  EXPECT_EQ(dovecot.CountMessages("alice", "INBOX"), 2u);

  // IMAP in the clear and over TLS, with a user whose password holds a space.
  std::string imap = TalkTcp(dovecot.ImapPort(), "a LOGIN alice alice-secret\r\nb LIST \"\" *\r\nc LOGOUT\r\n");
  // On the wire the name is a quoted string, with its own quotes escaped by backslashes.
  EXPECT_TRUE(Contains(imap, "\"Say \\\"hi\\\"\"")) << imap;
  EXPECT_TRUE(Contains(imap, "&ANw-bers&AOQ-tzung")) << imap;  // modified UTF-7 on the wire
  // The space in the password forces the quotes here. The POP3 PASS command takes the rest of the
  // line and needs none.
  std::string imaps = TalkTls(dovecot.ImapsPort(), "a LOGIN bob \"b0b pass\"\r\nb SELECT INBOX\r\nc LOGOUT\r\n");
  EXPECT_TRUE(Contains(imaps, "a OK")) << imaps;
  EXPECT_TRUE(Contains(imaps, "* 0 EXISTS")) << imaps;
}

TEST(KXTestDovecot, TwoServersRunSideBySide) {
  // Both servers have the same user name, so a shared mail folder would show the first server's
  // message in the second.
  TestDovecot first, second;
  first.AddUser("u", "p");
  second.AddUser("u", "p");
  first.AddMessage("u", "INBOX", "Message-ID: <only-first@test>\r\n\r\nx\r\n");  // before the start
  first.Start();
  second.Start();
  EXPECT_EQ(first.CountMessages("u", "INBOX"), 1u);
  EXPECT_EQ(second.CountMessages("u", "INBOX"), 0u);
  EXPECT_NE(first.ImapPort(), second.ImapPort());
}

namespace {

// Sends one message with python's smtplib; prints the refused recipients, or the error.
CommandResult SendWithSmtplib(uint16_t port, bool tls, const std::string& login, const std::string& from,
                              const std::string& recipients) {
  // Only sendmail is inside the try: its errors are printed and the script still exits with 0. A
  // refused login raises outside it and gives a nonzero exit status. The login is split at each
  // colon, so neither name nor password may contain one.
  const std::string script = R"(
import smtplib, ssl, sys
port, tls, login, sender, rcpts, ca = int(sys.argv[1]), sys.argv[2] == "1", sys.argv[3], sys.argv[4], sys.argv[5].split(","), sys.argv[6]
if tls:
    s = smtplib.SMTP_SSL("127.0.0.1", port, context=ssl.create_default_context(cafile=ca), timeout=10)
else:
    s = smtplib.SMTP("127.0.0.1", port, timeout=10)
if login:
    s.login(*login.split(":"))
try:
    refused = s.sendmail(sender, rcpts, b"Subject: test\r\n\r\n.leading dot\r\nbody\r\n")
    print("refused=" + ",".join(sorted(refused)))
except smtplib.SMTPException as e:
    print("error=%s" % e)
s.quit()
)";
  // The order must match sys.argv[1] to [6] in the script. An empty login skips the login step.
  return RunCommand({SystemPython(), "-c", script, std::to_string(port), tls ? "1" : "0", login, from, recipients,
                     TestCA().CaCert});
}

}  // namespace

TEST(KXTestSmtpSink, RecordsEnvelopesAndRefusesListedRecipients) {
  TestSmtpSink::Options options;
  options.RefusedRecipients = {"nobody@example.org"};
  TestSmtpSink sink(options);
  sink.Start();
  // sendmail returns the refused addresses only if at least one other was accepted, and raises
  // when none was, hence one of each here.
  CommandResult r = SendWithSmtplib(sink.Port(), false, "", "", "Someone@Example.org,nobody@example.org");
  ASSERT_EQ(r.ExitCode, 0) << r.Errors;
  EXPECT_EQ(r.Output, "refused=nobody@example.org\n");
  // The sink is a separate server, so the test waits for the message before reading the list.
  ASSERT_TRUE(sink.WaitForMessages(1));
  std::vector<SinkMessage> got = sink.Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].MailFrom, "");  // the null sender of a returned-mail letter
  EXPECT_EQ(got[0].RcptTo, std::vector<std::string>{"Someone@Example.org"});
  // The client doubles a dot at the start of a line, and the sink must remove the extra one to
  // give back the bytes that were sent.
  EXPECT_EQ(got[0].Data, "Subject: test\r\n\r\n.leading dot\r\nbody\r\n");
  EXPECT_EQ(got[0].AuthUser, "");
}

TEST(KXTestSmtpSink, ImplicitTlsWithRequiredLogin) {
  TestSmtpSink::Options options;
  options.Tls = true;
  options.User = "bouncer";
  options.Password = "pa ss";
  options.AuthRequired = true;
  TestSmtpSink sink(options);
  sink.Start();
  CommandResult anonymous = SendWithSmtplib(sink.Port(), true, "", "me@example.org", "you@example.org");
  // Without a login it is sendmail that fails, so the error is looked for in the output and not in
  // the exit status.
  EXPECT_NE(anonymous.Output.find("error="), std::string::npos) << anonymous.Output << anonymous.Errors;
  CommandResult wrong = SendWithSmtplib(sink.Port(), true, "bouncer:nope", "me@example.org", "you@example.org");
  EXPECT_NE(wrong.ExitCode, 0);  // smtplib raises on a refused login
  CommandResult good = SendWithSmtplib(sink.Port(), true, "bouncer:pa ss", "me@example.org", "you@example.org");
  EXPECT_EQ(good.Output, "refused=\n") << good.Errors;
  ASSERT_TRUE(sink.WaitForMessages(1));
  std::vector<SinkMessage> got = sink.Messages();
  // Three attempts but one message: the two refused ones must leave nothing behind.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].AuthUser, "bouncer");
  EXPECT_EQ(got[0].MailFrom, "me@example.org");
}

namespace {

// A single try keeps dig from repeating a query, which would add entries to the log that the test
// counts.
std::string Dig(uint16_t port, const std::string& name, const std::string& type, const std::string& extra = "+short") {
  return RunChecked({"dig", "@127.0.0.1", "-p", std::to_string(port), "+time=2", "+tries=1", extra, name, type});
}

}  // namespace

TEST(KXTestRbldnsd, AnswersListedAddressesAndLogsQueries) {
  TestRbldnsd dns;
  TestRbldnsd::Zone spam;
  spam.Name = "bl.test";
  spam.Entries = {{"10.0.0.1", ""}, {"192.168.5.0/24", ""}, {"10.0.0.9", "127.0.0.4"}};
  TestRbldnsd::Zone other;
  other.Name = "other.test";
  other.DefaultValue = "127.0.0.10";
  other.Entries = {{"10.0.0.1", ""}};
  dns.AddZone(spam);
  dns.AddZone(other);
  dns.Start();

  struct Case {
    std::string name;
    std::string answer;
  } cases[] = {
      {"1.0.0.10.bl.test", "127.0.0.2\n"},
      {"77.5.168.192.bl.test", "127.0.0.2\n"},
      {"9.0.0.10.bl.test", "127.0.0.4\n"},
      {"2.0.0.10.bl.test", ""},
      {"1.0.0.10.other.test", "127.0.0.10\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dig(dns.Port(), c.name, "A"), c.answer) << c.name;
  // Short output is empty for an unlisted name and would not show why, so the full reply is read
  // for its status.
  std::string unlisted = RunChecked({"dig", "@127.0.0.1", "-p", std::to_string(dns.Port()), "+time=2", "+tries=1",
                                     "2.0.0.10.bl.test", "A"});
  EXPECT_NE(unlisted.find("status: NXDOMAIN"), std::string::npos) << unlisted;
  EXPECT_EQ(Dig(dns.Port(), "1.0.0.10.bl.test", "TXT"), "\"Listed: 10.0.0.1\"\n");

  std::vector<DnsQuery> log = dns.QueryLog();
  // One query for each of the five cases, then the full reply and the TXT query, make seven. Index
  // 3 is the unlisted address, so adding or moving a case shifts these checks.
  ASSERT_EQ(log.size(), std::size(cases) + 2);
  EXPECT_EQ(log[0].Name, "1.0.0.10.bl.test");
  EXPECT_EQ(log[0].Type, "A");
  EXPECT_EQ(log[0].Result, "NOERROR");
  EXPECT_EQ(log[3].Result, "NXDOMAIN");
  EXPECT_EQ(log.back().Type, "TXT");
}

TEST(KXTestHashcash, MintsStampsTheToolAndOurCountAccept) {
  HashcashMint mint;
  mint.Bits = 12;
  mint.Resource = "someone@example.org";
  mint.Date = "060102";
  std::string stamp = MintHashcashStamp(mint);
  // rfind from position 0 can only match at the start, so this is a prefix test. What follows the
  // resource differs from stamp to stamp.
  EXPECT_EQ(stamp.rfind("1:12:060102:someone@example.org:", 0), 0u) << stamp;
  // Minting stops at a hash with enough zero bits, and that hash may have more by chance, so the
  // count is a lower bound.
  EXPECT_GE(HashcashZeroBits(stamp), 12);

  std::string fresh = MintHashcashStamp(16, "someone@example.org");
  EXPECT_GE(HashcashZeroBits(fresh), 16);
  EXPECT_TRUE(HashcashToolAccepts(fresh, 16, "someone@example.org"));
  EXPECT_FALSE(HashcashToolAccepts(fresh, 16, "other@example.org"));
  // The same stamp must fail when 30 bits are asked for, since it was minted for 16.
  EXPECT_FALSE(HashcashToolAccepts(fresh, 30, "someone@example.org"));

  mint.HeaderForm = true;
  mint.Date = "";
  // The date is now left open, so the prefix compared ends after the bit count.
  EXPECT_EQ(MintHashcashStamp(mint).rfind("X-Hashcash: 1:12:", 0), 0u);
}
