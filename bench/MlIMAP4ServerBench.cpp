// An IMAP header pass against the dovecot test server holding 5,000 small messages: log in,
// SELECT INBOX, then for every message "FETCH n (RFC822.HEADER)" and "FETCH n (RFC822.SIZE)",
// one command at a time, then LOGOUT. Our client (which also parses every header into a
// message object) is timed against a minimal sequential Python client built on imaplib,
// over the same server and mailbox.
//
//   cmake -DLETTERBELL_BENCH=ON ... && build/bench/MlIMAP4ServerBench
//   bench/imap4_vs_python.sh prints both figures and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestSmtpSink.h"
#include "protocols/MlIMAP4.h"

using namespace kxtest;

namespace {

constexpr int kMessages = 5000;
const char kUser[] = "bench";
const char kPassword[] = "bench secret";

std::string SmallMessage(int n) {
  const std::string i = std::to_string(n);
  return "Return-Path: <sender" + i + "@example.org>\r\n"
         "Received: from mx.example.org (mx.example.org [192.0.2." + std::to_string(n % 250 + 1) + "])\r\n"
         "\tby mail.example.net with ESMTP id " + i + "; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "From: Sender " + i + " <sender" + i + "@example.org>\r\n"
         "To: Bench <bench@example.net>\r\n"
         "Subject: Small message number " + i + "\r\n"
         "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "Message-ID: <" + i + ".bench@example.org>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n"
         "\r\n"
         "Hello, this is the body of message " + i + ".\r\n";
}

// One dovecot for the whole program, filled once.
TestDovecot& Server() {
  static std::unique_ptr<TestDovecot> dovecot = [] {
    auto d = std::make_unique<TestDovecot>();
    d->AddUser(kUser, kPassword);
    for (int n = 1; n <= kMessages; ++n) d->AddMessage(kUser, "INBOX", SmallMessage(n));
    d->Start();
    return d;
  }();
  return *dovecot;
}

// Our pass, as the account check runs it; answers the seconds from connect to disconnect.
double LetterbellPass(size_t& headers) {
  TMlIMAP4 imap;
  imap.SetHost(Server().Host());
  imap.SetPort(Server().ImapPort());
  imap.SetUsername(kUser);
  imap.SetPassword(kPassword);
  auto start = std::chrono::steady_clock::now();
  imap.Connect();
  int64_t total = 0;
  if (imap.SelectMailBox("INBOX")) {
    TMlMessage message;
    for (int n = 1; n <= imap.MailBox().TotalMsgs; ++n) {
      message.Clear();
      if (!imap.RetrieveHeader(n, message)) continue;
      total += imap.RetrieveMsgSize(n);
      headers += message.MsgId.empty() ? 0 : 1;
    }
  }
  imap.Disconnect();
  benchmark::DoNotOptimize(total);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The Python pass; the script times the same span itself, so the interpreter's start-up
// is not counted against it.
double PythonPass(size_t& headers) {
  const std::string script = R"py(
import imaplib, sys, time
host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
start = time.perf_counter()
m = imaplib.IMAP4(host, port)
m.login(user, password)
typ, data = m.select("INBOX")
count = int(data[0])
headers = 0
for n in range(1, count + 1):
    typ, data = m.fetch(str(n), "(RFC822.HEADER)")
    if typ != "OK":
        continue
    headers += 1 if b"\nmessage-id:" in data[0][1].lower() else 0
    m.fetch(str(n), "(RFC822.SIZE)")
m.logout()
print(time.perf_counter() - start, headers)
)py";
  std::string out = RunChecked({SystemPython(), "-c", script, Server().Host(), std::to_string(Server().ImapPort()),
                                kUser, kPassword});
  size_t blank = out.find(' ');
  headers += std::stoul(out.substr(blank + 1));
  return std::stod(out.substr(0, blank));
}

// Both clients in turn, the order swapped every round, so that a change in the machine's
// load falls on both alike. The benchmark's time is ours; the Python client's mean time
// and the ratio are counters.
void BM_ImapHeaderPass(benchmark::State& state) {
  size_t warm = 0;
  LetterbellPass(warm);  // dovecot builds its index caches on the first pass
  PythonPass(warm);
  size_t ours = 0, theirs = 0;
  double python = 0, letterbell = 0;
  bool pythonFirst = false;
  for (auto _ : state) {
    if (pythonFirst) python += PythonPass(theirs);
    double seconds = LetterbellPass(ours);
    letterbell += seconds;
    state.SetIterationTime(seconds);
    if (!pythonFirst) python += PythonPass(theirs);
    pythonFirst = !pythonFirst;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["messages"] = kMessages;
  state.counters["headers_ours"] = static_cast<double>(ours) / n;
  state.counters["headers_python"] = static_cast<double>(theirs) / n;
  state.counters["python_ms"] = python / n * 1000;
  state.counters["python_over_ours"] = python / letterbell;
}

BENCHMARK(BM_ImapHeaderPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
