// Costs of the platform layer's hand-overs and stores: how fast workers reach the main
// thread (posts drained by the loop, sends answered while the main thread waits), and what
// a settings-store write (atomic replace with flush) and an INI parse cost.

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/KXIniFile.h"
#include "platform/KXMessages.h"
#include "platform/KXRegistry.h"

namespace {

// Measures what it costs a worker thread to reach the main thread, then what storing and parsing
// settings costs. The messaging benchmarks start and join their workers inside the timed loop, so
// thread creation is part of the figure, and the main thread has to keep handling messages until
// the workers are through. The registry benchmarks point the process-wide store at a scratch file
// and fill it before timing starts. The application object in main comes first because two of the
// loops call processEvents.
constexpr int kBatch = 1000;

// A scratch folder for one benchmark, removed afterwards.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    // mkdtemp writes the final name over the X characters in this buffer, so the template has to
    // be a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "letterbell-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string File(const std::string& name) const { return path + "/" + name; }
};

void BM_PostDrainedByTheLoop(benchmark::State& state) {
  int handled = 0;
  // The counter is a plain int, so this handler must run on the thread that pumps the events,
  // which also reads it.
  TKXMessageWindow window([&](TKXMessage&) { handled++; });
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Resetting is sound because the previous round ended only after its full count was handled,
    // leaving no late message behind.
    handled = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < kBatch; ++i) kx::PostMessage(window.Handle(), WM_USER + 1107, i, 0);
      });
    while (handled < kBatch * threads) QCoreApplication::processEvents();
    for (auto& w : workers) w.join();
  }
  // With 4 threads, one iteration counts as 1000 * 4 = 4000 messages.
  state.SetItemsProcessed(state.iterations() * kBatch * threads);
}
// Wall-clock time is used because the work is spread over several threads, while the default CPU
// time covers the main thread alone.
BENCHMARK(BM_PostDrainedByTheLoop)->Arg(1)->Arg(4)->UseRealTime();

void BM_SendAnsweredByTheLoop(benchmark::State& state) {
  TKXMessageWindow window([](TKXMessage& m) { m.Result = m.WParam; });
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < kBatch; ++i) kx::SendMessage(window.Handle(), WM_USER + 1101, i, 0);
        done++;
      });
    while (done.load() < threads) QCoreApplication::processEvents();
    // Joining before all workers have reported would deadlock: the main thread would stop
    // answering sends that the workers are still waiting on.
    for (auto& w : workers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch * threads);
}
BENCHMARK(BM_SendAnsweredByTheLoop)->Arg(1)->Arg(4)->UseRealTime();

void BM_SendServedWhileWaiting(benchmark::State& state) {
  TKXMessageWindow window([](TKXMessage& m) { m.Result = m.WParam; });
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      for (int i = 0; i < kBatch; ++i) kx::SendMessage(window.Handle(), WM_USER + 1101, i, 0);
      done = true;
      // The flag must be set before this wake-up; otherwise the waiter could wake, still see false
      // and go back to waiting.
      kx::WakeMessageWaiters();
    });
    kx::WaitServingMessages([&] { return done.load(); });
    worker.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SendServedWhileWaiting)->UseRealTime();

void BM_RegistryWriteInteger(benchmark::State& state) {
  ScratchDir dir;
  kx::SetRegistryFile(dir.File("registry.txt"));
  TKXRegistry reg;
  reg.OpenKey("\\Software\\Tolvane\\Tolvane Letterbell", true);
  // A store of realistic size: a few hundred values.
  for (int i = 0; i < static_cast<int>(state.range(0)); ++i) reg.WriteString("Filler" + std::to_string(i), "value");
  int n = 0;
  // The value changes every round, so no write repeats what is already stored.
  for (auto _ : state) reg.WriteInteger("ResetHistory", n++);
  // Switches the store over while the folder still exists; dir deletes it only when the function
  // returns.
  kx::SetRegistryFile("");
}
BENCHMARK(BM_RegistryWriteInteger)->Arg(10)->Arg(300)->UseRealTime();

void BM_RegistryReadInteger(benchmark::State& state) {
  ScratchDir dir;
  kx::SetRegistryFile(dir.File("registry.txt"));
  TKXRegistry reg;
  reg.OpenKey("\\Software\\Tolvane\\Tolvane Letterbell", true);
  for (int i = 0; i < 300; ++i) reg.WriteString("Filler" + std::to_string(i), "value");
  reg.WriteInteger("ResetHistory", 15);
  for (auto _ : state) benchmark::DoNotOptimize(reg.ReadInteger("ResetHistory"));
  kx::SetRegistryFile("");
}
BENCHMARK(BM_RegistryReadInteger);

void BM_IniParse(benchmark::State& state) {
  std::string text;
  for (int s = 0; s < 20; ++s) {
    text += "[Section" + std::to_string(s) + "]\n";
    for (int k = 0; k < 50; ++k) text += "Key" + std::to_string(k) + "=value " + std::to_string(k) + "\n";
  }
  for (auto _ : state) {
    TKXIniFile ini("");
    ini.SetText(text);
    // Asks for the last of the 20 * 50 = 1000 keys, "value 49", which is found only if the text
    // has been parsed to its end.
    benchmark::DoNotOptimize(ini.ReadString("Section19", "Key49", ""));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_IniParse);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
