// The block-list check of 5,000 undecided headers (each with a public relay of its own,
// four block lists in use) when the DNS server works, when it reads every query and never
// answers, and when nothing listens where it should be. Timed from the start of the four
// block-list workers (which first choose the DNS server from a resolv.conf that names only
// that server, with the program's own time-outs: 2.5 s per server tried, 5 s per query)
// until every verdict has reached the main thread. The counter extra_s is the time beyond
// that of the working server.
//
// The resolver speaks to port 53, so the program runs in a private network namespace
// (root, or unprivileged user namespaces) where the servers bind 127.0.0.1:53.
//
//   cmake -DLETTERBELL_BENCH=ON ... && build/bench/KXPKDeadDNSServerBench

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Objects/BufferTestSupport.h"
#include "Objects/KXPKAntiSpam.h"
#include "Objects/KXPKDataMailBuffer.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKMessage.h"
#include "fixtures/KXTestNetNamespace.h"
#include "fixtures/KXTestRbldnsd.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXMessages.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlStream.h"

using namespace kxtest;

namespace {

constexpr int kHeaders = 5000;
const char* const kZones[] = {"one.bench", "two.bench", "three.bench", "four.bench"};

std::string Address(int i) { return "11." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".7"; }

std::string HeaderText(int i) {
  const std::string n = std::to_string(i);
  return "Received: from mx" + n + ".example.org (mx" + n + ".example.org [" + Address(i) +
         "])\r\n\tby mail.example.net (10.0.0.1) with ESMTP id " + n +
         "; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "From: Sender " + n + " <sender" + n + "@example.org>\r\n"
         "To: Bench <bench@example.net>\r\n"
         "Subject: Message number " + n + "\r\n\r\n";
}

// A UDP socket on 127.0.0.1:53 that takes every query and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw FixtureError("cannot bind a silent server on 127.0.0.1:53");
  }
  ~SilentServer() { ::close(fd_); }

 private:
  int fd_ = -1;
};

enum Server { kWorking = 0, kSilent = 1, kNobody = 2 };

struct Setup {
  TempDir dir{"letterbell-dead-dns-bench"};
  std::unique_ptr<TdmAntiSpam> store;
  TKXPKOptionValues options = kxbuffertest::DefaultOptions();
  TKXCurrentAccount account;
  TdmMailBuffer buffer;
  kxbuffertest::Phase phase;
  std::atomic<int> verdicts{0};
  std::vector<std::string> errors;
  TKXMessageWindow window{[this](TKXMessage& m) {
    if (m.ObjectAs<TKXMessageSpam>()) ++verdicts;
    if (auto* error = m.ObjectAs<TKXMessageError>()) errors.push_back(error->Text);
  }};

  Setup() {
    store = std::make_unique<TdmAntiSpam>(dir.Path());
    store->RestrictRBLToInUse(false);
    TKXDataSet& rbl = store->cdsRBL;
    rbl.EmptyDataSet();
    for (const char* name : kZones) {
      rbl.Append();
      rbl.FieldByName("RBLServer").SetAsString(name);
      rbl.FieldByName("ServerName").SetAsString(name);
      rbl.FieldByName("ResultIP").SetAsString("127.0.0.2");
      rbl.FieldByName("InUse").SetAsBoolean(true);
      rbl.Post();
    }
    store->RestrictRBLToInUse(true);
    account.SetName("Bench");
    account.SetEmail("bench@example.net");
    account.SetHost("pop.example.net");
    account.SetUserName("bench");
    buffer.SetCurrentAccount(&account);
    buffer.SetSettings(&options);
    buffer.SetAntiSpam(store.get());
    buffer.OnRBLPhaseOff = [this] { phase.Set(false); };
    SetControllerWindow(window.Handle());

    // The program's own time-outs; only the loopback server is ever named.
    WriteTextFile(dir.File("resolv.conf"), "nameserver 127.0.0.1\n");
    TKXRBLSettings settings;
    settings.ResolvConf = dir.File("resolv.conf");
    settings.BuiltInServers = {"127.0.0.1"};
    settings.TestName = "2.0.0.127.one.bench";
    TKXAntiSpam::SetSettings(settings);
  }
  ~Setup() { SetControllerWindow(0); }

  // One check: fresh workers that choose the DNS server, the headers, every verdict.
  double Check() {
    buffer.ClearBuffer();
    store->ResetRBLCache();
    for (int i = 0; i < kHeaders; ++i) {
      TMlMessage message;
      TMlStringLineSource source(HeaderText(i));
      MlReceiveHeader(source, message);
      buffer.AddHeader(i + 1, kHeaders, "", 0, message);
    }
    kx::ProcessMessages();
    verdicts = 0;
    errors.clear();
    TKXAntiSpam::ForgetDNSServer();
    TKXAntiSpam::NewRun();

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<TKXAntiSpam>> workers;
    for (int i = 0; i < 4; ++i) {
      workers.push_back(std::make_unique<TKXAntiSpam>(TKXRBLContext{phase.on, phase.event, buffer, *store}));
      workers.back()->Start();
    }
    phase.Set(true);
    kx::WaitServingMessages([this] { return verdicts.load() >= kHeaders; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    workers.clear();
    kx::ProcessMessages();
    return seconds;
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

double gWorkingSeconds = 0;

void BM_CheckWithDNSServer(benchmark::State& state) {
  Setup& setup = TheSetup();
  const Server server = static_cast<Server>(state.range(0));
  std::unique_ptr<TestRbldnsd> dns;
  std::unique_ptr<SilentServer> silent;
  if (server == kWorking) {
    TestRbldnsd::Options options;
    options.Port = 53;
    options.Ready = [] { return DnsRcode(53, "ready.invalid") >= 0; };
    dns = std::make_unique<TestRbldnsd>(options);
    for (const char* name : kZones) {
      TestRbldnsd::Zone zone;
      zone.Name = name;
      zone.Entries.push_back({"127.0.0.2", ""});
      if (std::string(name) == "four.bench")
        for (int i = 0; i < kHeaders; i += 10) zone.Entries.push_back({Address(i), ""});
      dns->AddZone(zone);
    }
    dns->Start();
  } else if (server == kSilent) {
    silent = std::make_unique<SilentServer>();
  }
  double total = 0;
  for (auto _ : state) {
    const double seconds = setup.Check();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double mean = total / static_cast<double>(state.iterations());
  if (server == kWorking) gWorkingSeconds = mean;
  state.counters["headers"] = kHeaders;
  state.counters["seconds"] = mean;
  state.counters["extra_s"] = server == kWorking ? 0 : mean - gWorkingSeconds;
  state.counters["error_lines"] = static_cast<double>(setup.errors.size());
  for (const std::string& line : setup.errors) std::fprintf(stderr, "%s\n", line.c_str());
}

// Working first: the others are measured against it.
BENCHMARK(BM_CheckWithDNSServer)
    ->ArgName("server")
    ->Arg(kWorking)
    ->Arg(kSilent)
    ->Arg(kNobody)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  const std::string problem = EnterPrivateNetwork();
  if (!problem.empty()) {
    std::fprintf(stderr, "needs a private network namespace: %s\n", problem.c_str());
    return 1;
  }
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
