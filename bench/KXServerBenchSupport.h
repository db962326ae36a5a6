#pragma once
// What the header-pass benchmarks against the dovecot test server share: the mailbox of
// small messages, the CPU-time reading, a bare socket client that parses nothing, and the
// round loop that sets our client against a Python client.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestSmtpSink.h"  // SystemPython

namespace kxbench {

constexpr int kMessages = 5000;
inline constexpr char kUser[] = "bench";
inline constexpr char kPassword[] = "bench secret";

// Message `n` of the bench mailbox: a usual header and a one-line body.
inline std::string SmallMessage(int n) {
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

// One dovecot for the whole program, its INBOX filled once with kMessages small messages.
inline kxtest::TestDovecot& Server() {
  static std::unique_ptr<kxtest::TestDovecot> dovecot = [] {
    auto d = std::make_unique<kxtest::TestDovecot>();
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
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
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
  // Reads until `count` occurrences of `end` have come (counted across reads, so that a
  // batch of pipelined replies is waited for whole).
  void ReadUntilSeen(std::string_view end, int count = 1) {
    while (count > 0) {
      const size_t at = data_.find(end);
      if (at != std::string::npos) {
        data_.erase(0, at + end.size());
        --count;
        continue;
      }
      // Only what could still begin a match is kept.
      if (data_.size() >= end.size()) data_.erase(0, data_.size() - (end.size() - 1));
      Fill();
    }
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

// Runs a Python client script with the server's host, `port`, user and password as its
// arguments. The script times its own pass, so that the interpreter's start-up is not
// counted against it, and prints "seconds headers user-cpu system-cpu"; answers the
// seconds and adds the rest to `headers` and `cpu`.
inline double PythonPass(const std::string& script, int port, size_t& headers, CpuTime& cpu) {
  std::string out = kxtest::RunChecked(
      {kxtest::SystemPython(), "-c", script, Server().Host(), std::to_string(port), kUser, kPassword});
  std::istringstream fields(out);
  double seconds = 0;
  size_t found = 0;
  CpuTime used;
  fields >> seconds >> found >> used.User >> used.System;
  headers += found;
  cpu += used;
  return seconds;
}

// A header pass: answers its seconds, counts the headers it found and adds its CPU time.
using HeaderPass = std::function<double(size_t& headers, CpuTime& cpu)>;

// Both clients in turn, the order swapped every round, so that a change in the machine's
// load falls on both alike, with the bare client between them. The benchmark's time is
// ours; the Python client's mean time, the median of the per-round ratios (Python's time
// over ours, the figure least moved by the machine's load), the bare client's figures,
// both clients' CPU times and the machine's load are counters.
inline void CompareWithPython(benchmark::State& state, const HeaderPass& ourPass, const HeaderPass& pythonPass,
                              const std::function<double()>& rawPass) {
  // The machine's load, so that figures from a busy machine can be told apart.
  double loadBefore = 0, loadAfter = 0;
  getloadavg(&loadBefore, 1);
  size_t warm = 0;
  CpuTime warmCpu;
  ourPass(warm, warmCpu);  // dovecot builds its index caches on the first pass
  pythonPass(warm, warmCpu);
  size_t ours = 0, theirs = 0;
  double python = 0;
  CpuTime oursCpu, pythonCpu;
  std::vector<double> ratios, floorRatios;
  double floor = 0;
  bool pythonFirst = false;
  for (auto _ : state) {
    // The bare client runs between the two, so that both stay equally near it.
    double theirTime = 0, ourTime = 0, floorTime = 0;
    if (pythonFirst) theirTime = pythonPass(theirs, pythonCpu);
    if (!pythonFirst) ourTime = ourPass(ours, oursCpu);
    floorTime = rawPass();
    if (pythonFirst) ourTime = ourPass(ours, oursCpu);
    if (!pythonFirst) theirTime = pythonPass(theirs, pythonCpu);
    state.SetIterationTime(ourTime);
    python += theirTime;
    floor += floorTime;
    ratios.push_back(theirTime / ourTime);
    floorRatios.push_back(theirTime / floorTime);
    pythonFirst = !pythonFirst;
  }
  getloadavg(&loadAfter, 1);
  std::sort(ratios.begin(), ratios.end());
  std::sort(floorRatios.begin(), floorRatios.end());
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

}  // namespace kxbench
