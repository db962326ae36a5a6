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
#include <string>

#include "KXServerBenchSupport.h"
#include "protocols/MlIMAP4.h"

using namespace kxbench;

namespace {

// Our pass, as the account check runs it; answers the seconds from connect to disconnect
// and adds the client's CPU time to `cpu`.
double LetterbellPass(size_t& headers, CpuTime& cpu) {
  const CpuTime cpuStart = CpuTime::Now();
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
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cpu += CpuTime::Now() - cpuStart;
  return seconds;
}

double RawPass() {
  auto start = std::chrono::steady_clock::now();
  RawClient raw(Server().Host(), Server().ImapPort());
  raw.ReadUntilLineStartsWith("* OK [");
  raw.Send("L LOGIN " + std::string(kUser) + " \"" + std::string(kPassword) + "\"\r\n");
  raw.ReadUntilLineStartsWith("L ");
  raw.Send("S SELECT INBOX\r\n");
  raw.ReadUntilLineStartsWith("S ");
  for (int n = 1; n <= kMessages; ++n) {
    const std::string i = std::to_string(n);
    raw.Send("H" + i + " FETCH " + i + " (RFC822.HEADER)\r\n");
    raw.ReadUntilLineStartsWith("H" + i + " ");
    raw.Send("Z" + i + " FETCH " + i + " (RFC822.SIZE)\r\n");
    raw.ReadUntilLineStartsWith("Z" + i + " ");
  }
  raw.Send("Q LOGOUT\r\n");
  raw.ReadUntilLineStartsWith("Q ");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The Python pass.
double PythonClientPass(size_t& headers, CpuTime& cpu) {
  const std::string script = R"py(
import imaplib, os, sys, time
host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
start, cpu = time.perf_counter(), os.times()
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
end, now = time.perf_counter(), os.times()
print(end - start, headers, now.user - cpu.user, now.system - cpu.system)
)py";
  return PythonPass(script, Server().ImapPort(), headers, cpu);
}

void BM_ImapHeaderPass(benchmark::State& state) { CompareWithPython(state, LetterbellPass, PythonClientPass, RawPass); }

BENCHMARK(BM_ImapHeaderPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
