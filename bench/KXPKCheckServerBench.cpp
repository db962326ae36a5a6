// A whole check as the program runs it, against a floor client and two other mail filters
// on the same mailbox of the dovecot test server: 5,000 messages, an e-mail list of 10,000
// addresses (half of the senders on it), one block list in use, served by rbldnsd, that
// names one relay in ten of the other half (each message comes through a relay of its own).
//
//   ours:  `letterbell-probe check`, a process of its own timed from start to exit: the
//          controller, the account worker, the header buffer, the block-list workers and
//          the mail list, start-up included.
//   floor: a client in this process that parses nothing and asks for everything at once
//          (POP3: LIST, UIDL and every TOP pipelined in batches; IMAP: one FETCH 1:* of UID,
//          size and header), timed from connect to the end of its log-out: what the server
//          and the kernel cost, which no client can save.
//   peers: `mailfilter` scanning the headers of the mailbox (POP3), `imapfilter` fetching
//          every header and size (IMAP).
//
// Peak memory of ours comes from the kernel (wait4). The rounds rotate the order of the
// three so that a change in the machine's load falls on all alike; the ratios are medians of
// the rounds' own ratios. Goals: ours at most 1.3 times the floor and at most 0.25 times the
// peer, peak memory at most 3 times the header bytes plus 50 MB.
//
// The resolver speaks to port 53, so the program runs in a private network namespace
// (root, or unprivileged user namespaces) where rbldnsd serves 127.0.0.1:53.
//
//   cmake -DLETTERBELL_BENCH=ON ... && build/bench/KXPKCheckServerBench
//   bench/check_vs_filters.sh prints the figures, the four ratios and the machine's load.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/KXPKDataAntiSpam.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestNetNamespace.h"
#include "fixtures/KXTestRbldnsd.h"
#include "fixtures/KXTestSupport.h"
#include "KXServerBenchSupport.h"

using namespace kxtest;

namespace {

constexpr int kMessages = 5000;
constexpr int kListed = 10000;
constexpr int kRounds = 7;
const char kUser[] = "bench";
const char kPassword[] = "bench secret";
const std::string kProbe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";
const char kZone[] = "bl.bench";
constexpr int kTopBatch = 100;  // TOP requests the floor client has on the wire at once

// The public relay of message n, in a /24 of its own.
std::string Relay(int n) { return "11." + std::to_string(n / 250) + "." + std::to_string(n % 250) + ".7"; }

std::string Header(int n) {
  const std::string i = std::to_string(n);
  return "Return-Path: <sender" + i + "@example.org>\r\n"
         "Received: from mx.example.org (mx.example.org [" + Relay(n) + "])\r\n"
         "\tby mail.example.net with ESMTP id " + i + "; Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "From: Sender " + i + " <sender" + i + "@example.org>\r\n"
         "To: Bench <bench@example.net>\r\n"
         "Subject: Small message number " + i + "\r\n"
         "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "Message-ID: <" + i + ".bench@example.org>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=us-ascii\r\n";
}

struct Setup {
  TempDir dir{"letterbell-checkbench"};
  std::unique_ptr<TestDovecot> dovecot;
  std::unique_ptr<TestRbldnsd> dns;
  std::string pop3Data, imapData, mailfilterrc, imapfilterHome;
  size_t headerBytes = 0;
};

Setup& World() {
  static std::unique_ptr<Setup> world = [] {
    auto w = std::make_unique<Setup>();
    w->dovecot = std::make_unique<TestDovecot>();
    w->dovecot->AddUser(kUser, kPassword);
    for (int n = 1; n <= kMessages; ++n) {
      const std::string header = Header(n);
      w->headerBytes += header.size() + 2;
      w->dovecot->AddMessage(kUser, "INBOX", header + "\r\nHello, this is the body of message " + std::to_string(n) + ".\r\n");
    }
    w->dovecot->Start();
    TestRbldnsd::Options options;
    options.Port = 53;
    options.LogQueries = false;
    w->dns = std::make_unique<TestRbldnsd>(options);
    TestRbldnsd::Zone zone;
    zone.Name = kZone;
    for (int n = 10; n <= kMessages; n += 10) zone.Entries.push_back({Relay(n), ""});
    w->dns->AddZone(zone);
    w->dns->Start();
    const std::vector<std::string> env = {"LETTERBELL_CONFIG_HOME=" + w->dir.File("config")};

    // Two data folders, each with one account on the same mailbox, the same lists and the
    // one block list in use.
    auto data = [&](const std::string& name, bool imap) {
      const std::string folder = w->dir.File(name);
      RunChecked({kProbe, "account", "add", "--data", folder, "--name", "Bench", "--email", "bench@example.net",
                  "--protocol", imap ? "imap" : "pop3", "--host", "127.0.0.1", "--port",
                  std::to_string(imap ? w->dovecot->ImapPort() : w->dovecot->Pop3Port()), "--user", kUser,
                  "--password-stdin", "--managed"},
                 std::string(kPassword) + "\n", env);
      TdmAntiSpam lists(folder + "/");
      for (int k = 1; k <= kListed; ++k) {
        // Every other sender of the mailbox is listed (a quarter of them as friends); the
        // rest of the list is strangers.
        const std::string address = k <= kMessages / 2 ? "sender" + std::to_string(2 * k) + "@example.org"
                                                        : "stranger" + std::to_string(k) + "@example.com";
        lists.AddEmail(address, "Listed " + std::to_string(k), k % 4 == 0);
      }
      lists.RestrictRBLToInUse(false);
      TKXDataSet& rbl = lists.cdsRBL;
      rbl.EmptyDataSet();
      rbl.Append();
      rbl.FieldByName("RBLServer").SetAsString(kZone);
      rbl.FieldByName("ServerName").SetAsString(kZone);
      rbl.FieldByName("ResultIP").SetAsString("127.0.0.2");
      rbl.FieldByName("InUse").SetAsBoolean(true);
      rbl.Post();
      lists.CloseTables();
      return folder;
    };
    w->pop3Data = data("pop3", false);
    w->imapData = data("imap", true);

    w->mailfilterrc = w->dir.File("mailfilterrc");
    WriteTextFile(w->mailfilterrc,
                  "LOGFILE = \"" + w->dir.File("mailfilter.log") + "\"\n"
                  "VERBOSE = 0\nTEST = \"yes\"\nTIMEOUT = 60\n"
                  "SERVER = \"127.0.0.1\"\nUSER = \"" + std::string(kUser) + "\"\nPASS = \"" + kPassword +
                      "\"\nPROTOCOL = \"pop3\"\nPORT = " + std::to_string(w->dovecot->Pop3Port()) + "\n"
                  "REG_CASE = \"no\"\nREG_TYPE = \"extended\"\n"
                  "DENY = \"^Subject:.*WIN MONEY\"\n"
                  "DENY = \"^From:.*sender7@example.org\"\n"
                  "DENY = \"^From:.*@spam.example.com\"\n"
                  "ALLOW = \"^From:.*sender2@example.org\"\n",
                  0600);
    w->imapfilterHome = w->dir.File("imapfilter-home");
    MakeDirectory(w->imapfilterHome, 0700);
    MakeDirectory(w->imapfilterHome + "/.imapfilter", 0700);
    WriteTextFile(w->imapfilterHome + "/config.lua",
                  "options.timeout = 60\noptions.starttls = false\n"
                  "local account = IMAP { server = '127.0.0.1', port = " + std::to_string(w->dovecot->ImapPort()) +
                      ", username = '" + kUser + "', password = '" + kPassword + "' }\n"
                  "local all = account.INBOX:select_all()\n"
                  "local count, bytes = 0, 0\n"
                  "for _, m in ipairs(all) do\n"
                  "  local mbox, uid = table.unpack(m)\n"
                  "  local header = mbox[uid]:fetch_header()\n"
                  "  local size = mbox[uid]:fetch_size()\n"
                  "  if header then count = count + 1 end\n"
                  "  bytes = bytes + (size or 0)\n"
                  "end\n"
                  "print(count, bytes)\n",
                  0600);
    return w;
  }();
  return *world;
}

struct Outcome {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time of the process
  long maxRssKb = 0;
  int exitCode = -1;
  std::string output;
  std::string errors;
};

// Runs a program to its end with its standard output in a file; wall time and peak memory
// from the kernel.
Outcome RunTimed(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  Setup& w = World();
  const std::string out = w.dir.File("out.txt");
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    const int errors = ::open((out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(errors, 2);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Outcome o;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  o.maxRssKb = usage.ru_maxrss;
  o.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.output = ReadTextFile(out);
  o.errors = ReadTextFile(out + ".err");
  return o;
}

// LETTERBELL_BENCH_WRAPPER (words separated by blanks) is put in front of the probe's
// command line, e.g. "perf record -g -o /tmp/check.perf" to see where the time goes.
Outcome Probe(const std::string& data) {
  std::vector<std::string> argv;
  if (const char* wrapper = std::getenv("LETTERBELL_BENCH_WRAPPER")) {
    std::string word;
    for (const char* c = wrapper;; ++c) {
      if (*c == ' ' || *c == '\0') {
        if (!word.empty()) argv.push_back(word);
        word.clear();
        if (*c == '\0') break;
      } else {
        word += *c;
      }
    }
  }
  for (const std::string& a : {kProbe, std::string("check"), std::string("--data"), data, std::string("--dns"),
                               std::string("127.0.0.1"), std::string("--assume-online")})
    argv.push_back(a);
  return RunTimed(argv, {"LETTERBELL_CONFIG_HOME=" + World().dir.File("config")});
}

Outcome Mailfilter() { return RunTimed({"mailfilter", "-t", "-i", "-M", World().mailfilterrc}); }

Outcome Imapfilter() {
  Setup& w = World();
  return RunTimed({"imapfilter", "-c", w.imapfilterHome + "/config.lua"}, {"HOME=" + w.imapfilterHome});
}

// ---- The floor client -----------------------------------------------------------------

// POP3: log-in, LIST, UIDL, then TOP n 0 for every message, kTopBatch on the wire at once.
double FloorPop3() {
  const int port = World().dovecot->Pop3Port();
  const auto start = std::chrono::steady_clock::now();
  kxbench::RawClient c("127.0.0.1", port);
  c.ReadUntilSeen("\r\n");
  c.Send(std::string("USER ") + kUser + "\r\n");
  c.ReadUntilSeen("\r\n");
  c.Send(std::string("PASS ") + kPassword + "\r\n");
  c.ReadUntilSeen("\r\n");
  c.Send("LIST\r\n");
  c.ReadUntilSeen("\r\n.\r\n");
  c.Send("UIDL\r\n");
  c.ReadUntilSeen("\r\n.\r\n");
  for (int first = 1; first <= kMessages; first += kTopBatch) {
    const int last = std::min(kMessages, first + kTopBatch - 1);
    std::string batch;
    for (int n = first; n <= last; ++n) batch += "TOP " + std::to_string(n) + " 0\r\n";
    c.Send(batch);
    c.ReadUntilSeen("\r\n.\r\n", last - first + 1);
  }
  c.Send("QUIT\r\n");
  c.ReadUntilSeen("\r\n");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// IMAP: log-in, SELECT, one FETCH 1:* of UID, size and header, LOGOUT.
double FloorImap() {
  const int port = World().dovecot->ImapPort();
  const auto start = std::chrono::steady_clock::now();
  kxbench::RawClient c("127.0.0.1", port);
  c.ReadUntilSeen("\r\n");
  // Tags no header line can begin with; the greeting's line end is gone, so the tagged
  // reply is looked for without one.
  c.Send(std::string("fl1 LOGIN ") + kUser + " \"" + kPassword + "\"\r\n");
  c.ReadUntilSeen("fl1 OK");
  c.Send("fl2 SELECT INBOX\r\n");
  c.ReadUntilSeen("fl2 OK");
  c.Send("fl3 FETCH 1:* (UID RFC822.SIZE BODY.PEEK[HEADER])\r\n");
  c.ReadUntilSeen("fl3 OK");
  c.Send("fl4 LOGOUT\r\n");
  c.ReadUntilSeen("fl4 OK");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rows the probe printed (one line per mail row, then the summary line).
size_t ProbeRows(const Outcome& o) { return static_cast<size_t>(std::count(o.output.begin(), o.output.end(), '\n')) - 1; }

void Compare(benchmark::State& state, bool imap) {
  Setup& w = World();
  const std::string& data = imap ? w.imapData : w.pop3Data;
  const char* peerName = imap ? "imapfilter" : "mailfilter";
  auto peer = [imap] { return imap ? Imapfilter() : Mailfilter(); };
  auto floor = [imap] { return imap ? FloorImap() : FloorPop3(); };
  // LETTERBELL_BENCH_OURS_ONLY=N runs only the check, N times (after the warm-up), and
  // prints each time: for comparing two builds of the program through the wrapper above.
  if (const char* only = std::getenv("LETTERBELL_BENCH_OURS_ONLY")) {
    Probe(data);
    for (auto _ : state) {
      std::vector<double> times;
      for (int n = std::max(1, std::atoi(only)); n > 0; --n) times.push_back(Probe(data).seconds);
      for (double t : times) std::fprintf(stderr, "%s check %.3f s\n", imap ? "IMAP" : "POP3", t);
      state.SetIterationTime(Median(times));
    }
    return;
  }
  double loadBefore = 0, loadAfter = 0;
  ::getloadavg(&loadBefore, 1);
  // Warm-up: dovecot builds its index caches on the first pass.
  Probe(data);
  peer();
  floor();
  std::vector<double> ours, theirs, floors, overFloor, overPeer, oursCpu, theirsCpu;
  long peakKb = 0;
  size_t rows = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // The three take turns in first place.
      Outcome probe, other;
      double bare = 0;
      for (int slot = 0; slot < 3; ++slot) {
        switch ((round + slot) % 3) {
          case 0: probe = Probe(data); break;
          case 1: other = peer(); break;
          default: bare = floor(); break;
        }
      }
      if (probe.exitCode != 0 || other.exitCode != 0) {
        state.SkipWithError(("a program failed: probe " + std::to_string(probe.exitCode) + " " + probe.errors +
                             ", " + peerName + " " + std::to_string(other.exitCode) + " " + other.errors)
                                .c_str());
        return;
      }
      rows = ProbeRows(probe);
      if (rows != static_cast<size_t>(kMessages)) {
        state.SkipWithError(("the check showed " + std::to_string(rows) + " rows: " + probe.output.substr(0, 400)).c_str());
        return;
      }
      ours.push_back(probe.seconds);
      theirs.push_back(other.seconds);
      floors.push_back(bare);
      overFloor.push_back(probe.seconds / bare);
      overPeer.push_back(probe.seconds / other.seconds);
      oursCpu.push_back(probe.cpuSeconds);
      theirsCpu.push_back(other.cpuSeconds);
      peakKb = std::max(peakKb, probe.maxRssKb);
      std::fprintf(stderr,
                   "%s round %d: letterbell %.3f s (cpu %.3f s, peak %ld KB, %zu rows), floor %.3f s, %s %.3f s "
                   "(cpu %.3f s)\n",
                   imap ? "IMAP" : "POP3", round + 1, probe.seconds, probe.cpuSeconds, probe.maxRssKb, rows, bare,
                   peerName, other.seconds, other.cpuSeconds);
    }
    state.SetIterationTime(Median(ours));
  }
  ::getloadavg(&loadAfter, 1);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ours_ms"] = Median(ours) * 1000;
  state.counters["floor_ms"] = Median(floors) * 1000;
  state.counters["theirs_ms"] = Median(theirs) * 1000;
  state.counters["ours_over_floor"] = Median(overFloor);
  state.counters["ours_over_theirs"] = Median(overPeer);
  state.counters["ours_cpu_ms"] = Median(oursCpu) * 1000;
  state.counters["theirs_cpu_ms"] = Median(theirsCpu) * 1000;
  state.counters["peak_mb"] = static_cast<double>(peakKb) / 1024.0;
  state.counters["header_mb"] = static_cast<double>(w.headerBytes) / 1e6;
  state.counters["peak_limit_mb"] = 3.0 * static_cast<double>(w.headerBytes) / 1e6 + 50;
  state.counters["load_before"] = loadBefore;
  state.counters["load_after"] = loadAfter;
}

void BM_CheckPop3VsMailfilter(benchmark::State& state) { Compare(state, false); }
void BM_CheckImapVsImapfilter(benchmark::State& state) { Compare(state, true); }

BENCHMARK(BM_CheckPop3VsMailfilter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CheckImapVsImapfilter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const std::string problem = EnterPrivateNetwork();
  if (!problem.empty()) {
    std::fprintf(stderr, "needs a private network namespace: %s\n", problem.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
