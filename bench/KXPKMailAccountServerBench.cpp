// The account worker's check pass over a 5,000-message mailbox on the dovecot test server,
// POP3 and IMAP, with the real header buffer judging every header against an address list
// of 10,000 entries (no block-list server in use). Each round times our pass and, on the
// same mailbox, a tool that does the same job: `mailfilter` (which reads every header of a
// POP3 mailbox against its rules) and `imapfilter` (here fetching every header and size of
// the IMAP folder). The ratio is ours over theirs; the peak resident size of the whole
// program is reported too.
//
//   cmake -DLETTERBELL_BENCH=ON ... && build/bench/KXPKMailAccountServerBench

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "KXServerBenchSupport.h"
#include "Objects/BufferTestSupport.h"
#include "Objects/KXPKDataMailBuffer.h"
#include "Objects/KXPKMailAccount.h"
#include "data/KXPKAppSettings.h"
#include "data/KXPKCurrentAccount.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKMessage.h"
#include "fixtures/KXTestSupport.h"
#include "platform/KXMessages.h"

using namespace kxtest;
using namespace kxbench;

namespace {

constexpr int kListedAddresses = 10000;

// The controller's side: one pass at a time, ended by its own number.
struct Controller {
  std::atomic<bool> check{false}, bounce{false}, del{false};
  TKXEvent event{false};
  std::mutex lock;
  TKXPass running;
  std::uint64_t serial = 0;
  TKXPass Current() {
    std::lock_guard<std::mutex> g(lock);
    return running;
  }
  void End(const TKXPass& pass) {
    std::lock_guard<std::mutex> g(lock);
    if (pass.Id != running.Id) return;
    check = false;
    running = TKXPass();
    event.ResetEvent();
  }
  void StartCheck() {
    std::lock_guard<std::mutex> g(lock);
    running = TKXPass{pkPassCheck, ++serial};
    check = true;
    event.SetEvent();
  }
};

struct Engine {
  TempDir folder{"worker-bench"};
  TdmAntiSpam antiSpam{folder.Path()};
  TKXPKOptionValues options = kxbuffertest::DefaultOptions();
  TKXCurrentAccount account;
  TdmMailBuffer buffer;
  Controller controller;
  std::atomic<int> headers{0};
  TKXMessageWindow window{[this](TKXMessage& m) {
    if (m.Msg == WM_PK_HEADER) headers.fetch_add(1);
  }};
  std::unique_ptr<TKXMailAccount> worker;

  Engine() {
    for (int i = 0; i < kListedAddresses; ++i)
      antiSpam.SetEmail("listed" + std::to_string(i) + "@example.com", "Listed", i % 2 == 0);
    account.SetName("Bench");
    account.SetEmail("bench@example.net");
    account.SetHost(Server().Host());
    account.SetUserName(kUser);
    account.SetPassword(kPassword);
    account.SetIMAPRootFolder("");
    buffer.SetCurrentAccount(&account);
    buffer.SetSettings(&options);
    buffer.SetAntiSpam(&antiSpam);
    SetControllerWindow(window.Handle());
    worker = std::make_unique<TKXMailAccount>(TKXMailAccountContext{
        controller.check, controller.bounce, controller.del, controller.event, [this] { return controller.Current(); },
        [this](const TKXPass& p) { controller.End(p); }, [](const TKXPass&) {}, buffer, account});
    worker->Start();
  }
  ~Engine() {
    worker.reset();
    SetControllerWindow(0);
  }

  // One check pass; answers its seconds.
  double Check(int protocol) {
    account.SetIncomingProtocol(protocol);
    account.SetPort(protocol == 0 ? Server().Pop3Port() : Server().ImapPort());
    headers = 0;
    const int before = worker->PassesRun();
    const auto start = std::chrono::steady_clock::now();
    controller.StartCheck();
    while (!kx::WaitServingMessages([&] { return worker->PassesRun() > before; }, std::chrono::milliseconds(10))) {
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kx::ProcessMessages();
    if (headers != kMessages) throw std::runtime_error("the check stored " + std::to_string(headers.load()) + " headers");
    return seconds;
  }
};

Engine& TheEngine() {
  static Engine engine;
  return engine;
}

double Timed(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  CommandResult r = RunCommand(argv);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.ExitCode != 0) throw std::runtime_error(CommandText(argv) + " failed: " + r.Errors);
  return seconds;
}

// mailfilter over the POP3 mailbox, in test mode (it deletes nothing).
double MailfilterPass(const TempDir& dir) {
  const std::string rc = dir.File("mailfilterrc");
  WriteTextFile(rc, "VERBOSE = 0\nTEST = \"yes\"\nLOGFILE = \"" + dir.File("mailfilter.log") +
                        "\"\nSERVER = \"" + Server().Host() + "\"\nUSER = \"" + kUser + "\"\nPASS = \"" + kPassword +
                        "\"\nPROTOCOL = \"pop3\"\nPORT = " + std::to_string(Server().Pop3Port()) +
                        "\nDENY = \"^Subject:.*never matches this\"\n",
                0600);
  return Timed({"mailfilter", "-M", rc});
}

// imapfilter fetching every header and size of INBOX.
double ImapfilterPass(const TempDir& dir) {
  const std::string config = dir.File("imapfilter.lua");
  WriteTextFile(config,
                "options.timeout = 60\n"
                "options.starttls = false\n"
                "local account = IMAP { server = '" + Server().Host() + "', port = " +
                    std::to_string(Server().ImapPort()) + ", username = '" + kUser + "', password = '" + kPassword +
                    "' }\n"
                    "local all = account.INBOX:select_all()\n"
                    "local n = 0\n"
                    "for _, m in ipairs(all) do\n"
                    "  local mailbox, uid = table.unpack(m)\n"
                    "  local header = mailbox[uid]:fetch_header()\n"
                    "  local size = mailbox[uid]:fetch_size()\n"
                    "  if header then n = n + 1 end\n"
                    "end\n"
                    "if n ~= " + std::to_string(kMessages) + " then error('fetched ' .. n) end\n",
                0600);
  return Timed({"imapfilter", "-c", config});
}

void Compare(benchmark::State& state, int protocol) {
  Engine& engine = TheEngine();
  TempDir dir{"worker-bench-tools"};
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const double o = engine.Check(protocol);
    const double t = protocol == 0 ? MailfilterPass(dir) : ImapfilterPass(dir);
    ours += o;
    theirs += t;
    state.SetIterationTime(o);
  }
  const double n = static_cast<double>(state.iterations());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["ours_ms"] = ours / n * 1000;
  state.counters[protocol == 0 ? "mailfilter_ms" : "imapfilter_ms"] = theirs / n * 1000;
  state.counters["ratio"] = ours / theirs;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

void BM_Pop3CheckVersusMailfilter(benchmark::State& state) { Compare(state, 0); }
void BM_ImapCheckVersusImapfilter(benchmark::State& state) { Compare(state, 1); }

BENCHMARK(BM_Pop3CheckVersusMailfilter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ImapCheckVersusImapfilter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
