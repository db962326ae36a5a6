// Start and close of the mail store over a data folder of a busy user: 20 accounts, a
// year of daily history rows for each and a mail log of N junk messages. Start reads all
// six files; close writes them all back.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "data/KXPKDataMail.h"
#include "lib/KXLibLBSecurity.h"
#include "platform/KXDateTime.h"

namespace {

// Fills a store in a new folder and leaves its files there for the benchmarks to open. The store
// is local to the constructor, so it is closed, and its files written, before the constructor
// returns.
class Folder {
 public:
  explicit Folder(int mailLogRows) {
    // A writable array, since mkdtemp overwrites the X's in place.
    char name[] = "/tmp/bench-store-XXXXXX";
    path_ = ::mkdtemp(name);
    TdmMail store(path_);
    // Read once, so that all rows count back from the same day even if midnight passes meanwhile.
    const double today = kx::Today();
    for (int a = 0; a < 20; ++a) {
      const std::string account = "Account " + std::to_string(a);
      TKXDataSet& t = store.cdsAccount;
      t.Append();
      t.FieldByName("Account").SetAsString(account);
      t.FieldByName("Email").SetAsString("user" + std::to_string(a) + "@example.org");
      t.FieldByName("POP3").SetAsString("mail.example.org");
      t.FieldByName("POP3Pwd").SetAsString(TKXLibLBSecurity::EncryptString("password" + std::to_string(a)));
      t.FieldByName("POP3Port").SetAsInteger(995);
      t.FieldByName("POPSSL").SetAsBoolean(true);
      t.Post();
      store.cdsSummary.Append();
      store.cdsSummary.FieldByName("Account").SetAsString(account);
      store.cdsSummary.FieldByName("Spam").SetAsInteger(1000 + a);
      store.cdsSummary.Post();
      // 365 days for each of 20 accounts make 7,300 history rows, whatever the size of the mail
      // log.
      for (int d = 0; d < 365; ++d) {
        store.cdsHistory.Append();
        store.cdsHistory.FieldByName("Date").SetAsDateTime(today - d);
        store.cdsHistory.FieldByName("Account").SetAsString(account);
        store.cdsHistory.FieldByName("Spam").SetAsInteger(d % 17);
        store.cdsHistory.FieldByName("Blacklisted").SetAsInteger(d % 5);
        store.cdsHistory.Post();
      }
    }
    TKXDataSet& log = store.cdsMailLog;
    for (int i = 0; i < mailLogRows; ++i) {
      log.Append();
      log.FieldByName("Account").SetAsString("Account " + std::to_string(i % 20));
      // Subject and sender contain &, <, > and quotes, so whatever escaping the file format needs
      // is part of the cost.
      log.FieldByName("Subject").SetAsString("Cheap watches & <offers> number " + std::to_string(i));
      log.FieldByName("From").SetAsString("\"Sender " + std::to_string(i) + "\" <s" + std::to_string(i) + "@spam.example>");
      log.FieldByName("To").SetAsString("user@example.org");
      log.FieldByName("Size").SetAsCurrency(12345 + i);
      // Dates count in days, so 0.375 is nine in the morning. Row 9 was received two days ago at
      // 9:00, and its LogDate is the same day without the time.
      log.FieldByName("Received").SetAsDateTime(today - (i % 7) + 0.375);
      log.FieldByName("Reason").SetAsString("Email");
      log.FieldByName("MailState").SetAsInteger(2);
      log.FieldByName("LogDate").SetAsDateTime(today - (i % 7));
      log.Post();
    }
  }
  ~Folder() {
    std::error_code ignored;
    // The error_code form reports a failed removal there instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void BM_StoreStart(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto store = std::make_unique<TdmMail>(folder.Path());
    benchmark::DoNotOptimize(store->cdsMailLog.RowCount());
    state.PauseTiming();
    store->cdsHistory.SetFileName("");  // keep the close out of this measurement
    // With the history above, these are the six files. The folder stays as it was built, and each
    // round reads the same data.
    for (TKXDataSet* t : {&store->cdsAccount, &store->cdsOptions, &store->cdsOptionsEx, &store->cdsSummary,
                          &store->cdsMailLog})
      t->SetFileName("");
    // Freed while the clock is paused, because releasing up to 100,000 rows takes time too.
    store.reset();
    state.ResumeTiming();
  }
  // Counts mail log rows alone; at 1,000 rows the fixed history weighs heavily on the rate.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_StoreClose(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<TdmMail>(folder.Path());
    state.ResumeTiming();
    // The only timed step: opening before it and destruction after it run with the clock paused.
    store->CloseTables();
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Three log sizes separate the fixed cost of accounts and history from the part that grows with
// the log.
BENCHMARK(BM_StoreStart)->Arg(1000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreClose)->Arg(1000)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
