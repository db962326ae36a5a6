// An IMAP header pass against the dovecot test server holding 5,000 small messages: log in,
// SELECT INBOX, then for every message "FETCH n (RFC822.HEADER)" and "FETCH n (RFC822.SIZE)",
// one command at a time, then LOGOUT. Our client (which also parses every header into a
// message object) is timed against a minimal sequential Python client built on imaplib,
// over the same server and mailbox.
//
//   cmake -DLETTERBELL_BENCH=ON ... && build/bench/MlIMAP4ServerBench
//   bench/imap4_vs_python.sh prints both figures and their ratio.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// The floor: the same exchange from a bare blocking socket that parses nothing. What is
// left of its time is the server's and the kernel's share of every round trip, which no
// client can save; it shows how far any client can pull ahead of the Python one here.
class RawClient {
 public:
  RawClient(const std::string& host, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  }
  ~RawClient() { close(fd_); }
  void Send(const std::string& line) {
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("send");
  }
  // Reads until the received bytes end with `end` after a line start (or are exactly it).
  void ReadUntilLineEndsWith(std::string_view end) {
    for (;;) {
      if (data_.size() >= end.size() && std::string_view(data_).substr(data_.size() - end.size()) == end) break;
      Fill();
    }
    data_.clear();
  }
  // Reads until a line that starts with `prefix` has been received whole.
  void ReadUntilLineStartsWith(std::string_view prefix) {
    for (;;) {
      size_t at = data_.rfind(std::string("\n").append(prefix));
      bool first = data_.compare(0, prefix.size(), prefix) == 0;
      if ((at != std::string::npos || first) && !data_.empty() && data_.back() == '\n') break;
      Fill();
    }
    data_.clear();
  }

 private:
  void Fill() {
    char buffer[65536];
    ssize_t received = recv(fd_, buffer, sizeof buffer, 0);
    if (received <= 0) throw std::runtime_error("recv");
    data_.append(buffer, static_cast<size_t>(received));
  }
  int fd_ = -1;
  std::string data_;
};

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

// The Python pass; the script times the same span itself, so the interpreter's start-up
// is not counted against it.
double PythonPass(size_t& headers, CpuTime& cpu) {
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
  std::string out = RunChecked({SystemPython(), "-c", script, Server().Host(), std::to_string(Server().ImapPort()),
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
// the machine's load), both clients' CPU times and the machine's load are counters.
void BM_ImapHeaderPass(benchmark::State& state) {
  double loadBefore = 0, loadAfter = 0;
  getloadavg(&loadBefore, 1);
  size_t warm = 0;
  CpuTime warmCpu;
  LetterbellPass(warm, warmCpu);  // dovecot builds its index caches on the first pass
  PythonPass(warm, warmCpu);
  size_t ours = 0, theirs = 0;
  double python = 0;
  CpuTime oursCpu, pythonCpu;
  std::vector<double> ratios, floorRatios;
  double floor = 0;
  bool pythonFirst = false;
  for (auto _ : state) {
    // The bare client runs between the two, so that both stay equally near it.
    double theirTime = 0, ourTime = 0, floorTime = 0;
    if (pythonFirst) theirTime = PythonPass(theirs, pythonCpu);
    if (!pythonFirst) ourTime = LetterbellPass(ours, oursCpu);
    floorTime = RawPass();
    if (pythonFirst) ourTime = LetterbellPass(ours, oursCpu);
    if (!pythonFirst) theirTime = PythonPass(theirs, pythonCpu);
    state.SetIterationTime(ourTime);
    python += theirTime;
    floor += floorTime;
    ratios.push_back(theirTime / ourTime);
    floorRatios.push_back(theirTime / floorTime);
    pythonFirst = !pythonFirst;
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(floorRatios.begin(), floorRatios.end());
  getloadavg(&loadAfter, 1);
  const double n = static_cast<double>(state.iterations());
  state.counters["messages"] = kMessages;
  state.counters["headers_ours"] = static_cast<double>(ours) / n;
  state.counters["headers_python"] = static_cast<double>(theirs) / n;
  state.counters["python_ms"] = python / n * 1000;
  state.counters["median_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["floor_ms"] = floor / n * 1000;
  state.counters["floor_median_ratio"] = floorRatios.empty() ? 0 : floorRatios[floorRatios.size() / 2];
  state.counters["user_ms_ours"] = oursCpu.User / n * 1000;
  state.counters["sys_ms_ours"] = oursCpu.System / n * 1000;
  state.counters["user_ms_python"] = pythonCpu.User / n * 1000;
  state.counters["sys_ms_python"] = pythonCpu.System / n * 1000;
  state.counters["load_before"] = loadBefore;
  state.counters["load_after"] = loadAfter;
}

BENCHMARK(BM_ImapHeaderPass)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
