// A whole check as the program runs it, against two other mail filters on the same
// mailbox of the dovecot test server: 5,000 messages, an e-mail list of 10,000 addresses
// (half of the senders on it), no block-list server in use.
//
//   POP3: `letterbell-probe check` (the controller, the account worker, the header buffer,
//         the mail list) against `mailfilter` scanning the headers of the same mailbox.
//   IMAP: the same probe on an IMAP account against `imapfilter` fetching every header
//         and size of the same mailbox.
//
// Each program runs as a process of its own, timed from start to exit, with its peak
// memory taken from the kernel (wait4). The rounds alternate the programs so that a change
// in the machine's load falls on all alike. Goals: our check at most half the other's
// time, and its peak memory at most 3 times the header bytes plus 50 MB.
//
//   cmake -DLETTERBELL_BENCH=ON ... && build/bench/KXPKCheckServerBench
//   bench/check_vs_filters.sh prints the figures and the ratios.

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
#include <vector>

#include "data/KXPKDataAntiSpam.h"
#include "fixtures/KXTestDovecot.h"
#include "fixtures/KXTestSupport.h"

using namespace kxtest;

namespace {

constexpr int kMessages = 5000;
constexpr int kListed = 10000;
constexpr int kRounds = 7;
const char kUser[] = "bench";
const char kPassword[] = "bench secret";
const std::string kProbe = LETTERBELL_BINARY_DIR "/tests/tools/letterbell-probe";

std::string Header(int n) {
  const std::string i = std::to_string(n);
  return "Return-Path: <sender" + i + "@example.org>\r\n"
         "Received: from mx.example.org (mx.example.org [10.1." + std::to_string(n % 250) + "." +
         std::to_string(n % 200 + 1) + "])\r\n"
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
    const std::vector<std::string> env = {"LETTERBELL_CONFIG_HOME=" + w->dir.File("config")};

    // Two data folders, each with one account on the same mailbox, the same lists and no
    // block-list server in use.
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
      lists.cdsRBL.EmptyDataSet();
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
                               std::string("127.0.0.1")})
    argv.push_back(a);
  return RunTimed(argv, {"LETTERBELL_CONFIG_HOME=" + World().dir.File("config")});
}

Outcome Mailfilter() { return RunTimed({"mailfilter", "-t", "-i", "-M", World().mailfilterrc}); }

Outcome Imapfilter() {
  Setup& w = World();
  return RunTimed({"imapfilter", "-c", w.imapfilterHome + "/config.lua"}, {"HOME=" + w.imapfilterHome});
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
  // Warm-up: dovecot builds its index caches on the first pass.
  Probe(data);
  if (imap) {
    Imapfilter();
  } else {
    Mailfilter();
  }
  std::vector<double> ours, theirs, ratios, oursCpu, theirsCpu;
  long peakKb = 0;
  size_t rows = 0;
  bool otherFirst = false;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      Outcome other;
      if (otherFirst) other = imap ? Imapfilter() : Mailfilter();
      const Outcome probe = Probe(data);
      if (!otherFirst) other = imap ? Imapfilter() : Mailfilter();
      otherFirst = !otherFirst;
      if (probe.exitCode != 0 || other.exitCode != 0) {
        state.SkipWithError(("a program failed: probe " + std::to_string(probe.exitCode) + " " + probe.errors +
                             ", other " + std::to_string(other.exitCode) + " " + other.errors)
                                .c_str());
        return;
      }
      ours.push_back(probe.seconds);
      theirs.push_back(other.seconds);
      ratios.push_back(other.seconds / probe.seconds);
      oursCpu.push_back(probe.cpuSeconds);
      theirsCpu.push_back(other.cpuSeconds);
      peakKb = std::max(peakKb, probe.maxRssKb);
      rows = ProbeRows(probe);
      std::fprintf(stderr, "%s round %d: letterbell %.3f s (cpu %.3f s, peak %ld KB, %zu rows), %s %.3f s (cpu %.3f s)\n",
                   imap ? "IMAP" : "POP3", round + 1, probe.seconds, probe.cpuSeconds, probe.maxRssKb, rows,
                   imap ? "imapfilter" : "mailfilter", other.seconds, other.cpuSeconds);
    }
    state.SetIterationTime(Median(ours));
  }
  const double limitMb = 3.0 * static_cast<double>(w.headerBytes) / 1e6 + 50;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["ours_ms"] = Median(ours) * 1000;
  state.counters["theirs_ms"] = Median(theirs) * 1000;
  // The median of the rounds' own ratios: each round's programs ran under the same load.
  state.counters["theirs_over_ours"] = Median(ratios);
  state.counters["ours_cpu_ms"] = Median(oursCpu) * 1000;
  state.counters["theirs_cpu_ms"] = Median(theirsCpu) * 1000;
  state.counters["peak_mb"] = static_cast<double>(peakKb) / 1024.0;
  state.counters["header_mb"] = static_cast<double>(w.headerBytes) / 1e6;
  state.counters["peak_limit_mb"] = limitMb;
}

void BM_CheckPop3VsMailfilter(benchmark::State& state) { Compare(state, false); }
void BM_CheckImapVsImapfilter(benchmark::State& state) { Compare(state, true); }

BENCHMARK(BM_CheckPop3VsMailfilter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CheckImapVsImapfilter)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
