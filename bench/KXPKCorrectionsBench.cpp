// The user's corrections on a big list, and the record of deleted junk on a busy user's
// data: what the main thread spends before the grid answers again.
//
//   FriendTick       a 5,000-row list, 1,000 rows of one sender: "Friend?" ticked, then
//                    cleared (two corrections per iteration, each handed to the buffer)
//   DomainState      the same list, 2,000 rows of one domain: blacklisted, then a friend
//   MailLogDomain    a 50,000-row mail log, 10,000 rows of one domain: the same two states
//   UpdateHistory    one junk message counted with 20 accounts of a year of history
//   PurgeMailLog     a 100,000-row mail log, half of it older than the limit
//
//   cmake -DLETTERBELL_BENCH=ON ... && build/bench/KXPKCorrectionsBench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QCoreApplication>

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "data/KXPKAppSettings.h"
#include "data/KXPKDataAntiSpam.h"
#include "data/KXPKDataMail.h"
#include "data/KXPKMessage.h"
#include "data/KXPKSync.h"
#include "platform/KXDateTime.h"
#include "platform/KXRegistry.h"
#include "platform/desktop/KXDesktop.h"

namespace {

// Texts built by appending (GCC 12 misreads `"literal" + std::to_string(n)` as overlapping).
std::string Text(std::initializer_list<std::string_view> parts) {
  // The views may point at temporaries such as std::to_string(a): those live until the end of the
  // calling expression, and the returned string holds its own copy of the characters.
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// A data folder with the store, the lists and the settings, and a correction queue that
// only counts.
class Engine {
 public:
  Engine() {
    char name[] = "/tmp/bench-corrections-XXXXXX";
    path_ = ::mkdtemp(name);
    kx::SetRegistryFile(path_ + "/registry.txt");
    store = std::make_unique<TdmMail>(path_);
    antiSpam = std::make_unique<TdmAntiSpam>(path_);
    settings = std::make_unique<TKXPKAppSettings>(store->cdsOptions, store->cdsOptionsEx);
    settings->Load();
    // Set after Load(), so that the values it reads cannot replace them.
    settings->BLEmailAutoDelete = settings->BLDomainAutoDelete = settings->SpamAutoDelete = true;
    dmAntiSpam = antiSpam.get();
    AppSettings = settings.get();
    // The handler owns each action it is given and drops it on return, so the figures hold the
    // cost of making and queueing a correction but not of storing it.
    sync = std::make_unique<TKXSync>([this](std::unique_ptr<TKXMessageAction>) { ++handed; });
    TKXSync::SetInstance(sync.get());
  }
  // Takes things down in reverse order: each global is cleared before the object it points to
  // goes, the settings go before the store whose data sets they were built on, and the folder is
  // removed once nothing uses it. The explicit sync.reset() also matters because handed is
  // declared after sync and would otherwise be destroyed first, while the handler could still
  // count into it.
  ~Engine() {
    TKXSync::SetInstance(nullptr);
    sync.reset();
    AppSettings = nullptr;
    dmAntiSpam = nullptr;
    settings.reset();
    antiSpam.reset();
    store.reset();
    kx::SetRegistryFile("");
    std::filesystem::remove_all(path_);
  }

  // Rows below sameSender share one address, rows from there up to sameDomain have their own
  // address at the same domain, and the rest spread over 50 other domains. sameDomain therefore
  // includes the sender's rows: (5000, 1000, 1000) gives 1,000 rows of one sender and 80 for each
  // other domain.
  void AddMail(int count, int sameSender, int sameDomain) {
    TKXDataSet& m = store->cdsMail;
    // Held until the function returns, so that filling these four fields is not taken for
    // corrections by the user.
    TKXFieldChangeGuard detached({&m.FieldByName("Friend"), &m.FieldByName("Blacklist"), &m.FieldByName("Bounce"),
                                  &m.FieldByName("Delete")});
    for (int i = 0; i < count; ++i) {
      const std::string n = std::to_string(i);
      const std::string address = i < sameSender   ? std::string("sender@junk.example")
                                  : i < sameDomain ? Text({"u", n, "@junk.example"})
                                                   : Text({"u", n, "@elsewhere", std::to_string(i % 50), ".org"});
      m.Append();
      // IDs start at 1, so MailID 1 is row 0, which belongs to the shared sender whenever
      // sameSender is above 0.
      m.FieldByName("MailID").SetAsInteger(i + 1);
      m.FieldByName("Account").SetAsString("Work");
      m.FieldByName("From").SetAsString(Text({"Someone <", address, ">"}));
      m.FieldByName("FromName").SetAsString("Someone");
      m.FieldByName("FromAddress").SetAsString(address);
      m.FieldByName("Subject").SetAsString(Text({"Message ", n}));
      m.FieldByName("MailState").SetAsInteger(i % 3 == 0 ? msSpam : msNormal);
      m.FieldByName("Spam").SetAsBoolean(i % 3 == 0);
      m.FieldByName("Verified").SetAsBoolean(true);
      m.FieldByName("Friend").SetAsBoolean(false);
      m.FieldByName("Blacklist").SetAsBoolean(false);
      m.FieldByName("Bounce").SetAsBoolean(false);
      m.FieldByName("Delete").SetAsBoolean(false);
      m.Post();
    }
    store->Received = store->Verified = count;
  }

  void AddLog(int count, int sameDomain, double today) {
    TKXDataSet& log = store->cdsMailLog;
    for (int i = 0; i < count; ++i) {
      log.Append();
      log.FieldByName("Account").SetAsString("Work");
      const std::string n = std::to_string(i);
      log.FieldByName("Subject").SetAsString(Text({"Offer ", n}));
      log.FieldByName("From").SetAsString(i < sameDomain ? Text({"\"Seller ", n, "\" <s", n, "@junk.example>"})
                                                         : Text({"s", n, "@other", std::to_string(i % 99), ".net"}));
      log.FieldByName("MailState").SetAsInteger(msSpam);
      log.FieldByName("Priority").SetAsInteger(2);
      // Ages run from 0 to 13 days. With a limit of today - 7, ages 0 to 6 are newer, 7 lies on
      // the limit and 8 to 13 are older.
      log.FieldByName("LogDate").SetAsDateTime(today - (i % 14));
      log.Post();
    }
  }

  // Changes one field as an edit in the grid would, with no change guard in place. The result of
  // Locate is not looked at, so mailID must be in the list; CheckBrowseMode then ends the edit by
  // posting it.
  void Tick(int32_t mailID, const char* field, bool value) {
    TKXDataSet& m = store->cdsMail;
    m.Locate("MailID", TKXValue(mailID));
    m.Edit();
    m.FieldByName(field).SetAsBoolean(value);
    m.CheckBrowseMode();
  }

  std::unique_ptr<TdmMail> store;
  std::unique_ptr<TdmAntiSpam> antiSpam;
  std::unique_ptr<TKXPKAppSettings> settings;
  std::unique_ptr<TKXSync> sync;
  std::atomic<long> handed{0};

 private:
  std::string path_;
};

void FriendTick(benchmark::State& state) {
  Engine e;
  e.AddMail(5000, 1000, 1000);
  for (auto _ : state) {
    e.Tick(1, "Friend", true);
    // Clearing the tick puts the field back, so the next iteration has a real change to make
    // again.
    e.Tick(1, "Friend", false);
  }
  // The queue must be empty before the count is read. The wait lies outside the timed loop, and
  // kAvgIterations divides the total by the number of iterations.
  e.sync->WaitIdle();
  state.counters["handed"] = benchmark::Counter(static_cast<double>(e.handed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(FriendTick)->Unit(benchmark::kMillisecond);

void DomainState(benchmark::State& state) {
  Engine e;
  e.AddMail(5000, 0, 2000);
  for (auto _ : state) {
    e.store->UpdateMailDomainState("junk.example", dsBlacklisted);
    // The two states alternate so that each call finds rows in the other state; repeating one
    // state would leave nothing to change after the first call.
    e.store->UpdateMailDomainState("junk.example", dsFriend);
  }
  e.sync->WaitIdle();
}
BENCHMARK(DomainState)->Unit(benchmark::kMillisecond);

void MailLogDomain(benchmark::State& state) {
  Engine e;
  e.AddLog(50000, 10000, kx::Today());
  for (auto _ : state) {
    e.store->UpdateMailLogDomainState("junk.example", dsBlacklisted);
    e.store->UpdateMailLogDomainState("junk.example", dsFriend);
  }
}
BENCHMARK(MailLogDomain)->Unit(benchmark::kMillisecond);

void UpdateHistory(benchmark::State& state) {
  Engine e;
  const double today = kx::Today();
  for (int a = 0; a < 20; ++a) {
    const std::string account = Text({"Account ", std::to_string(a)});
    e.store->AddSummaryAccount(account);
    // 20 accounts times 365 days makes 7,300 calls before timing starts, odd days counted as spam
    // and even ones as blacklisted e-mail.
    for (int d = 0; d < 365; ++d) e.store->UpdateHistory(account, d % 2 ? msSpam : msBlacklistEmail, today - d);
  }
  int i = 0;
  for (auto _ : state) {
    // Stays within the days filled above, so it meets existing history: i = 35 counts for account
    // 15, five days back.
    e.store->UpdateHistory(Text({"Account ", std::to_string(i % 20)}), msSpam, today - (i % 30));
    ++i;
  }
}
BENCHMARK(UpdateHistory)->Unit(benchmark::kMicrosecond);

void PurgeMailLog(benchmark::State& state) {
  Engine e;
  const double today = kx::Today();
  for (auto _ : state) {
    // A purge leaves too few old rows for the next one, so the log is emptied and refilled to
    // 100,000 rows for each iteration with the clock stopped.
    state.PauseTiming();
    e.store->cdsMailLog.EmptyDataSet();
    e.AddLog(100000, 0, today);
    state.ResumeTiming();
    e.store->PurgeMailLog(today - 7);
  }
}
// The count is fixed because the untimed refill would make a run long if the library chose the
// number of iterations itself.
BENCHMARK(PurgeMailLog)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  kx::desktop::SetTestMode(true);
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the options it knows from argv, so whatever is left is a
  // mistyped one and ends the run before anything is measured.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
