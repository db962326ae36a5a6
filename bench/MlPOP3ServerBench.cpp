// A POP3 header pass against the dovecot test server holding 5,000 small messages: log in,
// STAT, then "TOP n 0" and "LIST n" for every message, one command at a time, then QUIT.
// Our client (which also parses every header into a message object) is timed against a
// minimal sequential Python client built on poplib, over the same server and mailbox.
//
//   cmake -DLETTERBELL_BENCH=ON ... && build/bench/MlPOP3ServerBench
//   bench/pop3_vs_python.sh prints both figures and their ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "KXServerBenchSupport.h"
#include "protocols/KXLibMlPOP3.h"

using namespace kxbench;

namespace {

// Our pass; answers the seconds from connect to disconnect and adds the client's CPU time
// to `cpu`.
double LetterbellPass(size_t& headers, CpuTime& cpu) {
  const CpuTime cpuStart = CpuTime::Now();
  TKXMlPOP3 pop;
  pop.SetHost(Server().Host());
  pop.SetPort(Server().Pop3Port());
  pop.SetUsername(kUser);
  pop.SetPassword(kPassword);
  auto start = std::chrono::steady_clock::now();
  pop.Connect();
  int count = pop.CheckMessages();
  TMlMessage message;
  int64_t total = 0;
  for (int n = 1; n <= count; ++n) {
    message.Clear();
    pop.RetrieveHeader(n, message);
    total += pop.RetrieveMsgSize(n);
    headers += message.MsgId.empty() ? 0 : 1;
  }
  pop.Disconnect();
  benchmark::DoNotOptimize(total);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  cpu += CpuTime::Now() - cpuStart;
  return seconds;
}

double RawPass() {
  auto start = std::chrono::steady_clock::now();
  RawClient raw(Server().Host(), Server().Pop3Port());
  raw.ReadUntilLineEndsWith("\r\n");
  raw.Send("USER " + std::string(kUser) + "\r\n");
  raw.ReadUntilLineEndsWith("\r\n");
  raw.Send("PASS " + std::string(kPassword) + "\r\n");
  raw.ReadUntilLineEndsWith("\r\n");
  for (int n = 1; n <= kMessages; ++n) {
    raw.Send("TOP " + std::to_string(n) + " 0\r\n");
    raw.ReadUntilLineEndsWith("\r\n.\r\n");
    raw.Send("LIST " + std::to_string(n) + "\r\n");
    raw.ReadUntilLineEndsWith("\r\n");
  }
  raw.Send("QUIT\r\n");
  raw.ReadUntilLineEndsWith("\r\n");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The Python pass.
double PythonClientPass(size_t& headers, CpuTime& cpu) {
  const std::string script = R"(
import os, poplib, sys, time
host, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
start, cpu = time.perf_counter(), os.times()
p = poplib.POP3(host, port)
p.user(user)
p.pass_(password)
count = p.stat()[0]
headers = 0
for n in range(1, count + 1):
    resp, lines, octets = p.top(n, 0)
    headers += 1 if any(l.lower().startswith(b"message-id:") for l in lines) else 0
    p.list(n)
p.quit()
end, now = time.perf_counter(), os.times()
print(end - start, headers, now.user - cpu.user, now.system - cpu.system)
)";
  return PythonPass(script, Server().Pop3Port(), headers, cpu);
}

void BM_Pop3HeaderPass(benchmark::State& state) { CompareWithPython(state, LetterbellPass, PythonClientPass, RawPass); }

BENCHMARK(BM_Pop3HeaderPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
