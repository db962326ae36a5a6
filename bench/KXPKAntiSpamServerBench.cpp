// The block-list check of 2,000 undecided headers, each with its own public relay address
// (each in a /24 of its own, so the clean-address cache spares nothing), against four
// block lists in use served by rbldnsd; every query is answered (one address in ten is
// listed by the last list, the others get "no such name"), 8,000 queries per pass. Timed
// from switching the block-list phase on until every verdict has reached the main thread.
// Next to it, the same 8,000 names asked by adnshost (GNU adns, fully asynchronous) in one
// run against the same server.
//
// The resolver speaks to port 53, so the program runs in a private network namespace
// (root, or unprivileged user namespaces) where rbldnsd serves 127.0.0.1:53.
//
//   cmake -DLETTERBELL_BENCH=ON ... && build/bench/KXPKAntiSpamServerBench
//   bench/rbl_vs_adnshost.sh prints both rates and their ratio.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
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
#include "platform/KXEvent.h"
#include "platform/KXMessages.h"
#include "protocols/MlMessage.h"
#include "protocols/MlMessageReader.h"
#include "protocols/MlStream.h"

using namespace kxtest;

namespace {

constexpr int kHeaders = 2000;
const char* const kZones[] = {"one.bench", "two.bench", "three.bench", "four.bench"};

std::string Address(int i) { return "11." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".7"; }

std::string HeaderText(int i) {
  const std::string n = std::to_string(i);
  return "Received: from mx" + n + ".example.org (mx" + n + ".example.org [" + Address(i) +
         "])\r\n\tby mail.example.net (10.0.0.1) with ESMTP id " + n +
         "; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "From: Sender " + n + " <sender" + n + "@example.org>\r\n"
         "To: Bench <bench@example.net>\r\n"
         "Subject: Message number " + n + "\r\n"
         "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "Message-ID: <" + n + ".bench@example.org>\r\n\r\n";
}

// rbldnsd, the anti-spam store, the buffer, the four workers and a stand-in controller
// window that counts verdicts on the main thread: set up once for the program.
struct Setup {
  TestRbldnsd dns{[] {
    TestRbldnsd::Options options;
    options.Port = 53;
    options.Ready = [] { return DnsRcode(53, "ready.invalid") >= 0; };
    return options;
  }()};
  TempDir dir{"letterbell-rbl-bench"};
  std::unique_ptr<TdmAntiSpam> store;
  TKXPKOptionValues options = kxbuffertest::DefaultOptions();
  TKXCurrentAccount account;
  TdmMailBuffer buffer;
  kxbuffertest::Phase phase;
  std::atomic<int> verdicts{0};
  std::atomic<int> listed{0};
  TKXMessageWindow window{[this](TKXMessage& m) {
    if (auto* spam = m.ObjectAs<TKXMessageSpam>()) {
      listed += spam->Listed ? 1 : 0;
      ++verdicts;
    }
  }};
  std::vector<std::unique_ptr<TKXAntiSpam>> workers;

  Setup() {
    for (const char* name : kZones) {
      TestRbldnsd::Zone zone;
      zone.Name = name;
      if (std::string(name) == "four.bench")
        for (int i = 0; i < kHeaders; i += 10) zone.Entries.push_back({Address(i), ""});
      dns.AddZone(zone);
    }
    dns.Start();

    store = std::make_unique<TdmAntiSpam>(dir.Path());
    store->RestrictRBLToInUse(false);
    TKXDataSet& rbl = store->cdsRBL;
    rbl.EmptyDataSet();
    for (const char* name : kZones) {
      rbl.Append();
      rbl.FieldByName("RBLServer").SetAsString(name);
      rbl.FieldByName("ServerName").SetAsString(name);
      rbl.FieldByName("ResultIP").SetAsString("127.0.0.2;127.0.0.3");
      rbl.FieldByName("InUse").SetAsBoolean(true);
      rbl.Post();
    }
    store->RestrictRBLToInUse(true);
    store->ResetRBLCache();

    account.SetName("Bench");
    account.SetEmail("bench@example.net");
    account.SetHost("pop.example.net");
    account.SetUserName("bench");
    buffer.SetCurrentAccount(&account);
    buffer.SetSettings(&options);
    buffer.SetAntiSpam(store.get());
    buffer.OnRBLPhaseOff = [this] { phase.Set(false); };
    SetControllerWindow(window.Handle());

    TKXAntiSpam::SetDNSServer("127.0.0.1");
    for (int i = 0; i < 4; ++i) {
      workers.push_back(std::make_unique<TKXAntiSpam>(TKXRBLContext{phase.on, phase.event, buffer, *store}));
      workers.back()->Start();
    }
  }

  ~Setup() {
    workers.clear();
    SetControllerWindow(0);
  }

  // Fills the buffer with the headers, all undecided, as a check would.
  void Fill() {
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
    listed = 0;
  }

  // Seconds from the phase switch to the last verdict handled on the main thread.
  double Pass() {
    const auto start = std::chrono::steady_clock::now();
    phase.Set(true);
    kx::WaitServingMessages([this] { return verdicts.load() >= kHeaders; });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

// Datagrams the kernel dropped for want of receive-buffer room, in this namespace.
long UdpReceiveBufferErrors() {
  const std::string snmp = ReadTextFile("/proc/net/snmp");
  // Two "Udp:" lines: the field names, then the values.
  const size_t names = snmp.find("Udp:");
  const size_t values = names == std::string::npos ? names : snmp.find("Udp:", names + 4);
  if (values == std::string::npos) return 0;
  std::istringstream nameLine(snmp.substr(names, snmp.find('\n', names) - names));
  std::istringstream valueLine(snmp.substr(values, snmp.find('\n', values) - values));
  std::string name, value;
  while (nameLine >> name && valueLine >> value)
    if (name == "RcvbufErrors") return std::stol(value);
  return 0;
}

// The same names, sent by adnshost in one asynchronous run. Answers its wall time.
double AdnsPass(int& answered, long& dropped) {
  std::string names;
  for (int i = 0; i < kHeaders; ++i)
    for (const char* zone : kZones) names += TKXAntiSpam::QueryName(Address(i), zone) + "\n";
  const long droppedBefore = UdpReceiveBufferErrors();
  const auto start = std::chrono::steady_clock::now();
  CommandResult r = RunCommand({"adnshost", "--config", "nameserver 127.0.0.1", "--asynch", "--pipe", "--type", "a",
                                "--fmt-asynch", "--no-env"},
                               names);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  dropped += UdpReceiveBufferErrors() - droppedBefore;
  // One status line per query: "<id> <nrrs> <status> <statusnum> <abbrev> ...".
  answered = 0;
  size_t pos = 0;
  while (pos < r.Output.size()) {
    size_t end = r.Output.find('\n', pos);
    if (end == std::string::npos) end = r.Output.size();
    const std::string line = r.Output.substr(pos, end - pos);
    if (line.find(" ok ") != std::string::npos || line.find(" nxdomain ") != std::string::npos) ++answered;
    pos = end + 1;
  }
  return seconds;
}

void BM_BlockListWorkers(benchmark::State& state) {
  Setup& setup = TheSetup();
  setup.Fill();
  setup.Pass();  // warm-up
  int adnsAnswered = 0;
  long adnsDropped = 0, oursDropped = 0;
  AdnsPass(adnsAnswered, adnsDropped);
  adnsDropped = 0;
  double ours = 0, adns = 0;
  bool adnsFirst = false;
  int listed = 0;
  for (auto _ : state) {
    setup.Fill();
    if (adnsFirst) adns += AdnsPass(adnsAnswered, adnsDropped);
    const long before = UdpReceiveBufferErrors();
    const double seconds = setup.Pass();
    oursDropped += UdpReceiveBufferErrors() - before;
    listed = setup.listed.load();
    ours += seconds;
    state.SetIterationTime(seconds);
    if (!adnsFirst) adns += AdnsPass(adnsAnswered, adnsDropped);
    adnsFirst = !adnsFirst;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["headers"] = kHeaders;
  state.counters["queries"] = kHeaders * 4;
  state.counters["listed"] = listed;
  state.counters["headers_per_s"] = kHeaders * n / ours;
  state.counters["adns_answered"] = adnsAnswered;
  state.counters["adns_headers_per_s"] = kHeaders * n / adns;
  // adnshost sends its queries in one burst; datagrams the receive buffers cannot hold
  // are lost and asked again after its retransmission time-out.
  state.counters["adns_dropped"] = static_cast<double>(adnsDropped) / n;
  state.counters["ours_dropped"] = static_cast<double>(oursDropped) / n;
  state.counters["ours_over_adns"] = (kHeaders * n / ours) / (kHeaders * n / adns);
}

BENCHMARK(BM_BlockListWorkers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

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
