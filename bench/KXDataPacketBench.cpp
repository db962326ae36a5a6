// Load and save of a 100,000-row mail log as a data-packet file.
//
//   KXDataPacketBench                    Google Benchmark runs of load and save
//   KXDataPacketBench --write FILE [N]   writes a mail log of N rows (100000) to FILE
//   KXDataPacketBench --load FILE [R]    loads FILE R times (5) in this fresh process and
//                                        prints the best time and the peak RSS of the loads
//
// bench/datapacket_vs_python.sh uses the last two to compare with Python's xml.etree.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "platform/KXDataPacket.h"
#include "platform/KXDateTime.h"

namespace {

// The mail log's fields, with its two internal fields calculated as the store does.
struct MailLog {
  TKXDataSet t{"cdsMailLog"};
  TKXField& id = t.AddField("MailID", TKXFieldType::AutoInc);
  TKXField& account = t.AddField("Account", TKXFieldType::String, 100);
  TKXField& subject = t.AddField("Subject", TKXFieldType::String, 256);
  TKXField& from = t.AddField("From", TKXFieldType::String, 256);
  TKXField& to = t.AddField("To", TKXFieldType::String, 256);
  TKXField& size = t.AddField("Size", TKXFieldType::Currency);
  TKXField& attachment = t.AddField("HasAttachment", TKXFieldType::Boolean);
  TKXField& priority = t.AddField("Priority", TKXFieldType::SmallInt);
  TKXField& received = t.AddField("Received", TKXFieldType::DateTime);
  TKXField& reason = t.AddField("Reason", TKXFieldType::String, 30);
  TKXField& state = t.AddField("MailState", TKXFieldType::SmallInt);
  TKXField& logDate = t.AddField("LogDate", TKXFieldType::Date);
  TKXField& priorityText = t.AddField("MsgPriority", TKXFieldType::String, 7, TKXFieldKind::Internal);
  TKXField& logDay = t.AddField("icLogDate", TKXFieldType::Integer, 0, TKXFieldKind::Internal);
  MailLog() {
    t.OnCalcFields = [this](TKXDataSet&) {
      static const char* const names[] = {"Highest", "High", "Normal", "Low", "Lowest"};
      const int64_t p = priority.AsInteger();
      priorityText.SetAsString(p >= 0 && p <= 4 ? names[p] : "");
      logDay.SetAsInteger(kx::DayNumber(logDate.AsDateTime()));
    };
    t.CreateDataSet();
  }
};

void Fill(MailLog& log, int rows) {
  std::mt19937 rng(42);
  const char* const accounts[] = {"Work", "Home", "Club news", "Shop", "Old address"};
  const char* const words[] = {"free",   "offer", "cheap", "Rolex",      "caf\xC3\xA9", "\xE2\x82\xAC" "100",
                               "meds",   "win",   "now",   "\xE4\xBD\xA0\xE5\xA5\xBD", "R&D", "\"best\"",
                               "prices", "today", "only",  "<urgent>"};
  const char* const reasons[] = {"Email", "Domain", "Cheap stuff", "zen.example.org", "Invalid Stamp"};
  const double base = kx::EncodeDate(2024, 3, 1);
  log.t.DisableControls();
  for (int i = 0; i < rows; ++i) {
    std::string subject;
    const int n = 4 + static_cast<int>(rng() % 9);
    for (int w = 0; w < n; ++w) subject += std::string(words[rng() % 16]) + ' ';
    if (rng() % 50 == 0) subject += '\x07';  // spam subjects carry junk bytes now and then
    const std::string user = "user" + std::to_string(rng() % 5000);
    log.t.Append();
    log.account.SetAsString(accounts[rng() % 5]);
    log.subject.SetAsString(subject);
    log.from.SetAsString("\"Sender " + std::to_string(rng() % 1000) + "\" <" + user + "@spam" +
                         std::to_string(rng() % 300) + ".example>");
    log.to.SetAsString("me" + std::to_string(rng() % 3) + "@example.org");
    log.size.SetAsCurrency(static_cast<int64_t>(rng() % 2000000));
    log.attachment.SetAsBoolean(rng() % 4 == 0);
    log.priority.SetAsInteger(rng() % 5);
    log.received.SetAsDateTime(base - (rng() % 30) + (rng() % 86400000) / 86400000.0);
    log.reason.SetAsString(reasons[rng() % 5]);
    log.state.SetAsInteger(2 + rng() % 6);
    log.logDate.SetAsDateTime(base + (rng() % 7));
    log.t.Post();
  }
  log.t.EnableControls();
}

std::string BenchFile() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/letterbell-bench-MailLog.xml";
    MailLog log;
    Fill(log, 100000);
    log.t.SaveToFile(p, TKXPacketFormat::Close);
    return p;
  }();
  return path;
}

void BM_LoadMailLog(benchmark::State& state) {
  const std::string path = BenchFile();
  struct stat st{};
  ::stat(path.c_str(), &st);
  for (auto _ : state) {
    MailLog log;
    log.t.LoadFromFile(path);
    benchmark::DoNotOptimize(log.t.RowCount());
  }
  state.SetBytesProcessed(state.iterations() * st.st_size);
  state.counters["rows"] = 100000;
}
BENCHMARK(BM_LoadMailLog)->Unit(benchmark::kMillisecond);

void BM_SaveMailLog(benchmark::State& state) {
  MailLog log;
  log.t.LoadFromFile(BenchFile());
  const std::string out = BenchFile() + ".out";
  for (auto _ : state) log.t.SaveToFile(out, TKXPacketFormat::Explicit);
  std::remove(out.c_str());
}
BENCHMARK(BM_SaveMailLog)->Unit(benchmark::kMillisecond);

void BM_AppendMailLog(benchmark::State& state) {
  for (auto _ : state) {
    MailLog log;
    Fill(log, 100000);
    benchmark::DoNotOptimize(log.t.RowCount());
  }
}
BENCHMARK(BM_AppendMailLog)->Unit(benchmark::kMillisecond);

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--write") {
    MailLog log;
    Fill(log, argc >= 4 ? std::atoi(argv[3]) : 100000);
    log.t.SaveToFile(argv[2], TKXPacketFormat::Close);
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "--load") {
    const int rounds = argc >= 4 ? std::atoi(argv[3]) : 5;
    const long before = RssKb();
    double best = 1e9;
    size_t rows = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto start = std::chrono::steady_clock::now();
      MailLog log;
      log.t.LoadFromFile(argv[2]);
      rows = log.t.RowCount();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (s < best) best = s;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("rows %zu\nbest_load_seconds %.4f\nrss_before_kb %ld\npeak_rss_kb %ld\n", rows, best, before,
                ru.ru_maxrss);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
