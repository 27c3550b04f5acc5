// The cost of handing work to a serial queue, against a baseline measured in the same run: a
// single worker thread fed through a mutex and a condition variable, the least a hand-off
// between two threads needs.
//
// Round trip: submit one empty task and wait until it has run (what `sync` does, and what a
// caller waiting for a flush pays). Throughput: submit a batch of empty tasks, then wait for the
// last one (what the flow path pays per queued flush or log entry).

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/linux/core/AsioDispatch.h"

namespace {

using velto::platform::AsioDispatch;

constexpr int kBatch = 1000;

// The baseline: one thread running submitted tasks in order.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    submit({});
    thread_.join();
  }

  // An empty task ends the worker.
  void submit(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    changed_.notify_one();
  }

  void submitAndWait(std::function<void()> task) {
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    submit([&] {
      task();
      std::lock_guard lock(doneMutex);
      done = true;
      doneChanged.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneChanged.wait(lock, [&] { return done; });
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return;
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

void BM_BaselineWorkerRoundTrip(benchmark::State& state) {
  Worker worker;
  for (auto _ : state) worker.submitAndWait([] {});
}
BENCHMARK(BM_BaselineWorkerRoundTrip)->UseRealTime();

void BM_SerialQueueRoundTrip(benchmark::State& state) {
  AsioDispatch dispatch;
  auto queue = dispatch.makeSerialQueue("com.tunmo.velto.bench.roundTrip");
  for (auto _ : state) queue->sync([] {});
}
BENCHMARK(BM_SerialQueueRoundTrip)->UseRealTime();

void BM_BaselineWorkerBatch(benchmark::State& state) {
  Worker worker;
  int ran = 0;
  for (auto _ : state) {
    for (int task = 0; task < kBatch; ++task) worker.submit([&ran] { ++ran; });
    worker.submitAndWait([] {});
  }
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BaselineWorkerBatch)->UseRealTime();

void BM_SerialQueueBatch(benchmark::State& state) {
  AsioDispatch dispatch;
  auto queue = dispatch.makeSerialQueue("com.tunmo.velto.bench.batch");
  int ran = 0;
  for (auto _ : state) {
    for (int task = 0; task < kBatch; ++task) queue->async([&ran] { ++ran; });
    queue->sync([] {});
  }
  benchmark::DoNotOptimize(ran);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SerialQueueBatch)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
