// A POP3 header pass against the dovecot test server holding 5,000 small messages: log in,
// STAT, then "TOP n 0" and "LIST n" for every message, one command at a time, then QUIT.
// Our client (which also parses every header into a message object) is timed against a
// minimal sequential Python client built on poplib, over the same server and mailbox.
//
//   cmake -DLETTERBELL_BENCH=ON ... && build/bench/MlPOP3ServerBench
//   bench/pop3_vs_python.sh prints both figures and their ratio.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestSmtpSink.h"  // SystemPython
#include "protocols/KXLibMlPOP3.h"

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

// CPU seconds of the calling thread: in user space and in the kernel.
struct CpuTime {
  double User = 0, System = 0;
  static CpuTime Now() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
  }
  CpuTime& operator+=(const CpuTime& other) {
    User += other.User;
    System += other.System;
    return *this;
  }
  CpuTime operator-(const CpuTime& other) const { return {User - other.User, System - other.System}; }
};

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

// The Python pass; the script times the same span itself, so the interpreter's start-up
// is not counted against it.
double PythonPass(size_t& headers, CpuTime& cpu) {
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
  std::string out = RunChecked({SystemPython(), "-c", script, Server().Host(), std::to_string(Server().Pop3Port()),
                                kUser, kPassword});
  std::istringstream fields(out);
  double seconds = 0;
  size_t found = 0;
  CpuTime used;
  fields >> seconds >> found >> used.User >> used.System;
  headers += found;
  cpu += used;
  return seconds;
}

// Both clients in turn, the order swapped every round, so that a change in the machine's
// load falls on both alike. The benchmark's time is ours; the Python client's mean time,
// the median of the per-round ratios (Python's time over ours, the figure least moved by
// the machine's load) and both clients' CPU times are counters.
void BM_Pop3HeaderPass(benchmark::State& state) {
  size_t warm = 0;
  CpuTime warmCpu;
  LetterbellPass(warm, warmCpu);  // dovecot builds its index caches on the first pass
  PythonPass(warm, warmCpu);
  size_t ours = 0, theirs = 0;
  double python = 0;
  CpuTime oursCpu, pythonCpu;
  std::vector<double> ratios;
  bool pythonFirst = false;
  for (auto _ : state) {
    double theirTime = 0, ourTime = 0;
    if (pythonFirst) theirTime = PythonPass(theirs, pythonCpu);
    ourTime = LetterbellPass(ours, oursCpu);
    if (!pythonFirst) theirTime = PythonPass(theirs, pythonCpu);
    state.SetIterationTime(ourTime);
    python += theirTime;
    ratios.push_back(theirTime / ourTime);
    pythonFirst = !pythonFirst;
  }
  std::sort(ratios.begin(), ratios.end());
  const double n = static_cast<double>(state.iterations());
  state.counters["messages"] = kMessages;
  state.counters["headers_ours"] = static_cast<double>(ours) / n;
  state.counters["headers_python"] = static_cast<double>(theirs) / n;
  state.counters["python_ms"] = python / n * 1000;
  state.counters["median_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["user_ms_ours"] = oursCpu.User / n * 1000;
  state.counters["sys_ms_ours"] = oursCpu.System / n * 1000;
  state.counters["user_ms_python"] = pythonCpu.User / n * 1000;
  state.counters["sys_ms_python"] = pythonCpu.System / n * 1000;
}

BENCHMARK(BM_Pop3HeaderPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
