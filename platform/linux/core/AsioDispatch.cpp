#include "platform/linux/core/AsioDispatch.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/linux/core/MainLoop.h"

namespace velto::platform {

namespace {

// One `sync` call as seen by its waiter and by the pool thread that runs it. Guarded by the
// pool's syncMutex.
struct SyncCall {
  enum State { kPending, kRunning, kDone, kDropped };
  State state = kPending;
};

}  // namespace

struct AsioDispatch::Pool {
  explicit Pool(std::size_t threadCount) : io(static_cast<int>(threadCount)) {}

  // The waiting side of `sync`: returns once the task has run, or at once when the pool stops
  // before the task started.
  void await(SyncCall& call) {
    std::unique_lock lock(syncMutex);
    syncChanged.wait(lock, [&] {
      if (call.state == SyncCall::kPending && stopped.load()) call.state = SyncCall::kDropped;
      return call.state == SyncCall::kDone || call.state == SyncCall::kDropped;
    });
  }

  // False when the waiter already gave the task up.
  bool begin(SyncCall& call) {
    std::lock_guard lock(syncMutex);
    if (call.state != SyncCall::kPending) return false;
    call.state = SyncCall::kRunning;
    return true;
  }

  void finish(SyncCall& call) {
    {
      std::lock_guard lock(syncMutex);
      call.state = SyncCall::kDone;
    }
    syncChanged.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(syncMutex);
      stopped.store(true);
    }
    syncChanged.notify_all();
    work.reset();
    io.stop();
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Set once, under syncMutex so that no waiter misses it.
  std::atomic<bool> stopped{false};
  std::mutex syncMutex;
  std::condition_variable syncChanged;
};

namespace {

using Pool = AsioDispatch::Pool;
using std::chrono::nanoseconds;

std::atomic<std::uint64_t> nextQueueId{1};

// The queues whose tasks this thread is running, innermost last. A task run for `sync` starts
// from the chain of the thread waiting for it, so that waiting on a serial queue already in the
// chain is caught as the deadlock it would be.
thread_local std::vector<std::uint64_t> runningQueues;

class RunningScope {
 public:
  explicit RunningScope(std::uint64_t queueId) { runningQueues.push_back(queueId); }
  RunningScope(std::vector<std::uint64_t> waiterChain, std::uint64_t queueId)
      : saved_(std::exchange(runningQueues, std::move(waiterChain))) {
    runningQueues.push_back(queueId);
  }
  ~RunningScope() {
    if (saved_) {
      runningQueues = std::move(*saved_);
    } else {
      runningQueues.pop_back();
    }
  }

  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  std::optional<std::vector<std::uint64_t>> saved_;
};

bool isRunning(std::uint64_t queueId) {
  return std::find(runningQueues.begin(), runningQueues.end(), queueId) != runningQueues.end();
}

[[noreturn]] void abortSyncOnRunningQueue(const std::string& label) {
  std::fprintf(stderr,
               "velto: sync on serial queue \"%s\" from a task that queue is running would "
               "deadlock\n",
               label.c_str());
  std::abort();
}

// The shared state of one repeating timer. Its pending wait holds it weakly, so dropping the
// Timer handle releases it.
class TimerCore : public std::enable_shared_from_this<TimerCore> {
 public:
  TimerCore(std::shared_ptr<Pool> pool, asio::any_io_executor executor, std::uint64_t queueId,
            nanoseconds interval, Task handler)
      : pool_(std::move(pool)),
        executor_(std::move(executor)),
        queueId_(queueId),
        interval_(interval),
        handler_(std::move(handler)),
        timer_(pool_->io) {}

  void start(nanoseconds first) {
    std::lock_guard lock(mutex_);
    timer_.expires_after(first);
    waitLocked();
  }

  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    timer_.cancel();
  }

 private:
  void waitLocked() {
    timer_.async_wait(
        asio::bind_executor(executor_, [weak = weak_from_this()](const std::error_code& error) {
          if (auto core = weak.lock()) core->fire(error);
        }));
  }

  void fire(const std::error_code& error) {
    if (error) return;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
    }
    {
      RunningScope scope(queueId_);
      handler_();
    }
    // Re-armed only after the handler, so firings never overlap even on a concurrent queue.
    std::lock_guard lock(mutex_);
    if (cancelled_ || interval_ <= nanoseconds::zero()) return;
    timer_.expires_at(nextDeadline(timer_.expiry(), std::chrono::steady_clock::now()));
    waitLocked();
  }

  // Fixed rate from the previous deadline; deadlines already missed fold into the firing that
  // just ran rather than running back to back.
  std::chrono::steady_clock::time_point nextDeadline(std::chrono::steady_clock::time_point previous,
                                                     std::chrono::steady_clock::time_point now) {
    auto next = previous + interval_;
    if (next <= now) next += ((now - next) / interval_ + 1) * interval_;
    return next;
  }

  std::shared_ptr<Pool> pool_;
  asio::any_io_executor executor_;
  std::uint64_t queueId_;
  nanoseconds interval_;
  Task handler_;
  std::mutex mutex_;
  bool cancelled_ = false;    // guarded by mutex_
  asio::steady_timer timer_;  // guarded by mutex_: cancel comes from any thread
};

class AsioTimer final : public Timer {
 public:
  explicit AsioTimer(std::shared_ptr<TimerCore> core) : core_(std::move(core)) {}
  ~AsioTimer() override { core_->cancel(); }

  void cancel() override { core_->cancel(); }

 private:
  std::shared_ptr<TimerCore> core_;
};

// Pending tasks hold the strand (which asio keeps alive) but not the queue object, so dropping the
// queue lets its pending tasks still run.
class AsioQueue final : public Queue {
 public:
  AsioQueue(std::shared_ptr<Pool> pool, std::string label, bool serial)
      : pool_(std::move(pool)),
        label_(std::move(label)),
        id_(nextQueueId.fetch_add(1)),
        serial_(serial),
        executor_(serial ? asio::any_io_executor(asio::make_strand(pool_->io))
                         : asio::any_io_executor(pool_->io.get_executor())) {}

  const std::string& label() const override { return label_; }

  void async(Task task) override {
    asio::post(executor_, [id = id_, task = std::move(task)] {
      RunningScope scope(id);
      task();
    });
  }

  void sync(Task task) override {
    if (serial_ && isCurrent()) abortSyncOnRunningQueue(label_);
    if (pool_->stopped.load()) return;
    auto call = std::make_shared<SyncCall>();
    // A handler only runs inside the pool's io_context::run, whose threads keep the pool alive.
    asio::post(executor_, [pool = pool_.get(), call, chain = runningQueues, id = id_,
                           task = std::move(task)]() mutable {
      if (!pool->begin(*call)) return;
      {
        RunningScope scope(std::move(chain), id);
        task();
      }
      pool->finish(*call);
    });
    pool_->await(*call);
  }

  void asyncAfter(nanoseconds delay, std::shared_ptr<WorkItem> item) override {
    auto timer = std::make_shared<asio::steady_timer>(pool_->io, delay);
    timer->async_wait(asio::bind_executor(
        executor_, [timer, id = id_, item = std::move(item)](const std::error_code& error) {
          if (error) return;
          RunningScope scope(id);
          item->perform();
        }));
  }

  std::unique_ptr<Timer> scheduleTimer(nanoseconds first, nanoseconds interval,
                                       Task handler) override {
    auto core = std::make_shared<TimerCore>(pool_, executor_, id_, interval, std::move(handler));
    core->start(first);
    return std::make_unique<AsioTimer>(std::move(core));
  }

  bool isCurrent() const override { return isRunning(id_); }

 private:
  std::shared_ptr<Pool> pool_;  // first: the executor and the timers need its io_context
  std::string label_;
  std::uint64_t id_;
  bool serial_;
  asio::any_io_executor executor_;
};

}  // namespace

std::size_t AsioDispatch::defaultThreadCount() {
  return std::max(2u, std::thread::hardware_concurrency());
}

std::shared_ptr<AsioDispatch> AsioDispatch::shared() {
  static const auto dispatch = std::make_shared<AsioDispatch>();
  return dispatch;
}

AsioDispatch::AsioDispatch(std::size_t threadCount) {
  threadCount = std::max<std::size_t>(threadCount, 2);
  pool_ = std::make_shared<Pool>(threadCount);
  // Pool threads inherit a mask without the termination signals, so that only the main loop
  // receives them.
  sigset_t signals = terminationSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  for (std::size_t i = 0; i < threadCount; ++i) {
    threads_.emplace_back([pool = pool_] { pool->io.run(); });
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

AsioDispatch::~AsioDispatch() {
  pool_->stop();
  for (auto& thread : threads_) {
    // The last owner may let go of the dispatch inside one of its own tasks; that thread ends on
    // its own once the task returns, holding the pool until then.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

std::shared_ptr<Queue> AsioDispatch::makeSerialQueue(std::string label) {
  return std::make_shared<AsioQueue>(pool_, std::move(label), true);
}

std::shared_ptr<Queue> AsioDispatch::makeConcurrentQueue(std::string label) {
  return std::make_shared<AsioQueue>(pool_, std::move(label), false);
}

std::shared_ptr<const Clock> AsioDispatch::clock() const { return systemClock(); }

}  // namespace velto::platform
