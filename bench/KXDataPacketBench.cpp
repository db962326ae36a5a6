// Load and save of a 100,000-row mail log as a data-packet file.
//
//   KXDataPacketBench                    Google Benchmark runs of load and save
//   KXDataPacketBench --write FILE [N]   writes a mail log of N rows (100000) to FILE
//   KXDataPacketBench --load FILE [R]    loads FILE R times (5) in this fresh process and
//                                        prints the best time and the peak RSS of the loads
//   KXDataPacketBench --long MB...       loads files whose one row holds a memo of MB
//                                        megabytes; prints the time per MB of each
//   KXDataPacketBench --deep N           loads, in this fresh process, a file whose one row
//                                        holds N nested unknown elements; prints the peak
//                                        RSS the load added, per byte of the file
//
// bench/datapacket_vs_python.sh uses --write and --load to compare with Python's xml.etree.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "platform/KXDataPacket.h"
#include "platform/KXDateTime.h"
#include "platform/KXException.h"
#include "platform/KXFileUtil.h"

namespace {

// The mail log's fields, with its two internal fields calculated as the store does.
struct MailLog {
  // Declared first because members are initialised in order and the references below bind to
  // fields that AddField makes in this table.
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
      // Priorities 0 to 4 index the names, so 2 gives "Normal"; a value outside that range, such
      // as 7 or -1, gives an empty text instead of a read past the array.
      priorityText.SetAsString(p >= 0 && p <= 4 ? names[p] : "");
      logDay.SetAsInteger(kx::DayNumber(logDate.AsDateTime()));
    };
    t.CreateDataSet();
  }
};

// Appends pseudo-random rows. The generator starts from a constant seed, so repeated runs of one
// build get the same rows. Adding or removing an rng call changes the draws after it.
void Fill(MailLog& log, int rows) {
  std::mt19937 rng(42);
  const char* const accounts[] = {"Work", "Home", "Club news", "Shop", "Old address"};
  // ASCII, UTF-8 sequences and characters that XML must escape are mixed here. The euro literal is
  // split before 100 because a hex escape takes in every hex digit that follows it. The 16 entries
  // match the modulus below.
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
    // Byte 0x07 is not a legal XML 1.0 character, so the saver meets input it cannot write as it
    // is.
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
    // Whole days back from the base, 0 to 29, plus a part of a day in milliseconds: 43,200,000 /
    // 86,400,000.0 is 0.5, noon. The base is a double, so the unsigned remainder is converted
    // before the subtraction and cannot wrap.
    log.received.SetAsDateTime(base - (rng() % 30) + (rng() % 86400000) / 86400000.0);
    log.reason.SetAsString(reasons[rng() % 5]);
    log.state.SetAsInteger(2 + rng() % 6);
    log.logDate.SetAsDateTime(base + (rng() % 7));
    log.t.Post();
  }
  log.t.EnableControls();
}

// The static's initialiser builds and saves the log on the first call in the process; later calls
// just return the path. A file from an earlier run is not looked for but written anew.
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
    // A new table for each pass; its setup and destruction are part of the measured time.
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

// Times all of Fill, so drawing random numbers and building strings count along with the appends
// and posts.
void BM_AppendMailLog(benchmark::State& state) {
  for (auto _ : state) {
    MailLog log;
    Fill(log, 100000);
    benchmark::DoNotOptimize(log.t.RowCount());
  }
}
BENCHMARK(BM_AppendMailLog)->Unit(benchmark::kMillisecond);

// A mail-log file whose one row carries a memo of `megabytes` MB: text with the escapes a
// real memo has (line breaks, ampersands, quotes) and a little non-ASCII.
std::string LongAttributeFile(size_t megabytes) {
  std::string unit = "Line of a long memo &amp; its &quot;quotes&quot; caf\xC3\xA9&#013;&#010;";
  std::string memo;
  // The shift turns megabytes into bytes: 10 becomes 10,485,760. The loop adds whole units only,
  // so no escape is cut in half and the memo ends less than one unit short of the target.
  memo.reserve(megabytes << 20);
  while (memo.size() + unit.size() <= (megabytes << 20)) memo += unit;
  return "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
         "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/>"
         "<FIELD attrname=\"Subject\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\"/>"
         "</FIELDS><PARAMS/></METADATA><ROWDATA><ROW Account=\"Work\" Subject=\"" +
         memo + "\"/></ROWDATA></DATAPACKET>";
}

// Receives the files of LongAttributeFile and WriteDeepFile; its field names match the attrname
// values written there.
struct LongTable {
  TKXDataSet t{"long"};
  TKXField& account = t.AddField("Account", TKXFieldType::String, 100);
  TKXField& subject = t.AddField("Subject", TKXFieldType::Memo);
};

std::string TempPath(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/letterbell-bench-" + name;
}

void BM_LoadLongAttribute(benchmark::State& state) {
  const size_t mb = static_cast<size_t>(state.range(0));
  const std::string path = TempPath("Long.xml");
  kx::WriteFileAtomic(path, LongAttributeFile(mb), 0600);
  for (auto _ : state) {
    LongTable table;
    table.t.LoadFromFile(path);
    benchmark::DoNotOptimize(table.t.RowCount());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(mb << 20));
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadLongAttribute)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

// Writes a file whose one row holds `depth` nested elements the table does not know,
// piece by piece, so that making it leaves no mark on the peak RSS; returns its size.
size_t WriteDeepFile(const std::string& path, size_t depth) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  const std::string head =
      "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
      "<FIELD attrname=\"Account\" fieldtype=\"string\" WIDTH=\"100\"/>"
      "<FIELD attrname=\"Subject\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\"/></FIELDS><PARAMS/></METADATA>"
      "<ROWDATA><ROW Account=\"Work\">";
  const std::string tail = "</ROW></ROWDATA></DATAPACKET>";
  // Each level costs 7 bytes, 3 for the opening tag and 4 for the closing one, so a depth of 1,000
  // adds 7,000.
  size_t bytes = head.size() + tail.size() + depth * 7;
  std::fwrite(head.data(), 1, head.size(), f);
  // All opening tags go out before the first closing tag, which is what nests the elements rather
  // than setting them side by side.
  for (const char* tag : {"<x>", "</x>"}) {
    std::string block;
    for (int i = 0; i < 4096; ++i) block += tag;
    for (size_t left = depth; left > 0;) {
      const size_t n = std::min<size_t>(left, 4096);
      std::fwrite(block.data(), 1, n * std::strlen(tag), f);
      left -= n;
    }
  }
  std::fwrite(tail.data(), 1, tail.size(), f);
  std::fclose(f);
  return bytes;
}

// Current resident size in kilobytes, from the VmRSS line of Linux's status file; 0 if the file or
// the line is not there. The 6 skips the label, and atol passes over the blanks and stops at the
// unit.
long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

// The program's own options are handled before Google Benchmark sees the arguments, and each
// returns without running a benchmark, so BenchFile's log takes no part in the memory they
// measure.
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
      // The clock starts before the table is made and is read before it is destroyed, so setup
      // counts and teardown does not.
      const auto start = std::chrono::steady_clock::now();
      MailLog log;
      log.t.LoadFromFile(argv[2]);
      rows = log.t.RowCount();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (s < best) best = s;
    }
    rusage ru{};
    // ru_maxrss is the highest resident size the process has had, in kilobytes on Linux, so it
    // covers all the rounds and not just the best one.
    getrusage(RUSAGE_SELF, &ru);
    std::printf("rows %zu\nbest_load_seconds %.4f\nrss_before_kb %ld\npeak_rss_kb %ld\n", rows, best, before,
                ru.ru_maxrss);
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "--long") {
    std::printf("%8s %10s %10s\n", "MB", "seconds", "s/MB");
    for (int a = 2; a < argc; ++a) {
      const size_t mb = static_cast<size_t>(std::atol(argv[a]));
      const std::string path = TempPath("Long.xml");
      kx::WriteFileAtomic(path, LongAttributeFile(mb), 0600);
      const auto start = std::chrono::steady_clock::now();
      LongTable table;
      table.t.LoadFromFile(path);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::remove(path.c_str());
      // Seconds per megabyte stay about level when the load is linear in the memo's length: 0.1 s
      // for 10 MB and 1.0 s for 100 MB both give 0.01. A column that climbs with size shows faster
      // growth.
      std::printf("%8zu %10.3f %10.4f\n", mb, s, s / static_cast<double>(mb));
      std::fflush(stdout);
    }
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "--deep") {
    const size_t depth = static_cast<size_t>(std::atol(argv[2]));
    const std::string path = TempPath("Deep.xml");
    const size_t bytes = WriteDeepFile(path, depth);
    // Read after the file is written, so whatever the writer left in memory belongs to the
    // baseline and not to the load.
    const long before = RssKb();
    std::string outcome = "loaded";
    const auto start = std::chrono::steady_clock::now();
    // A refusal is a valid result here: the EDatabaseError text goes into the last line printed,
    // and time and memory are reported just the same. Other exceptions are not caught.
    try {
      LongTable table;
      table.t.LoadFromFile(path);
    } catch (const EDatabaseError& e) {
      outcome = std::string("refused: ") + e.what();
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::remove(path.c_str());
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Kilobytes become bytes, to be divided by the file's size. A rise of 10,000 KB is 10,240,000
    // bytes, which for a file of 1,024,000 bytes prints as 10.00.
    const double added = static_cast<double>(ru.ru_maxrss - before) * 1024.0;
    std::printf("depth %zu\nfile_bytes %zu\nseconds %.3f\npeak_rss_added_kb %ld\nadded_per_file_byte %.2f\n%s\n",
                depth, bytes, s, ru.ru_maxrss - before, added / static_cast<double>(bytes), outcome.c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
