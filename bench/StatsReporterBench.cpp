// Recording a verdict sits on the path of every flow and every DNS query: one short lock hold, no
// allocation except the flush request of every 50th call. Compare the per-call cost from 1 and 8
// threads against a bare mutex-guarded increment measured the same way.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>

#include "platform/fake/FakeNotificationCenter.h"
#include "platform/linux/core/AsioDispatch.h"
#include "shared/NotificationRegistry.h"
#include "shared/StatsReporter.h"

namespace {

using namespace velto;

std::shared_ptr<shared::StatsReporter> makeReporter() {
  auto directory = std::filesystem::temp_directory_path() / "velto-stats-bench";
  std::filesystem::create_directories(directory);
  auto registry = std::make_shared<shared::NotificationRegistry>(
      std::make_shared<platform::FakeNotificationCenter>());
  return std::make_shared<shared::FilterStatsReporter>(platform::AsioDispatch::shared(), registry,
                                                       directory);
}

void BM_RecordAllowed(benchmark::State& state) {
  static std::shared_ptr<shared::StatsReporter> reporter;
  if (state.thread_index() == 0) reporter = makeReporter();
  for (auto _ : state) reporter->recordAllowed();
  if (state.thread_index() == 0) reporter.reset();
}
BENCHMARK(BM_RecordAllowed)->Threads(1)->Threads(8)->UseRealTime();

void BM_MutexIncrementBaseline(benchmark::State& state) {
  static std::mutex lock;
  static std::int64_t count = 0;
  for (auto _ : state) {
    std::lock_guard guard(lock);
    benchmark::DoNotOptimize(++count);
  }
}
BENCHMARK(BM_MutexIncrementBaseline)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
