// How long a notification takes from NotificationRegistry::post to the handler.
//
// Across processes: this program starts a copy of itself as an echo process that observes
// "ping" and posts "pong" from its handler; one iteration is a round trip, and the figure is half
// of it (counter one_way_us). The baseline is the same round trip of one byte over a pair of pipes
// between two processes, the cheapest wake-up of another process.
//
// In one process: through the real center (the delivery thread wakes the waiting poster), and
// through the in-process fake center, which measures the registry's own work against calling the
// handler directly.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "platform/fake/FakeNotificationCenter.h"
#include "platform/linux/core/InotifyNotificationCenter.h"
#include "shared/NotificationRegistry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velto::platform::InotifyNotificationCenter;
using velto::shared::NotificationRegistry;

constexpr const char* kPing = "com.tunmo.Velto.bench.ping";
constexpr const char* kPong = "com.tunmo.Velto.bench.pong";
constexpr const char* kStop = "com.tunmo.Velto.bench.stop";
constexpr const char* kEchoOption = "--echo-notifications";
constexpr const char* kPipeEchoOption = "--echo-pipe";

fs::path makeChannel() {
  std::string pattern = (fs::temp_directory_path() / "velto-notify-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::shared_ptr<NotificationRegistry> registryOn(const fs::path& channel) {
  return std::make_shared<NotificationRegistry>(
      std::make_shared<InotifyNotificationCenter>(channel));
}

// Counts deliveries; the poster waits for the next one.
class Counter {
 public:
  void increment() {
    std::lock_guard guard(lock_);
    ++count_;
    changed_.notify_one();
  }
  void waitFor(std::uint64_t count) {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, std::chrono::seconds(10), [&] { return count_ >= count; })) {
      std::fprintf(stderr, "no delivery within 10 s\n");
      std::abort();
    }
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
};

// The echo process: answers every ping with a pong until stop.
int runNotificationEcho(const fs::path& channel) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  Counter stopped;
  auto registry = registryOn(channel);
  registry->observe(kPing, [weak = std::weak_ptr(registry)] {
    if (auto self = weak.lock()) self->post(kPong);
  });
  registry->observe(kStop, [&stopped] { stopped.increment(); });
  registry->post(kPong);  // ready
  stopped.waitFor(1);
  return 0;
}

int runPipeEcho() {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) == 1) {
    if (::write(STDOUT_FILENO, &byte, 1) != 1) return 1;
  }
  return 0;
}

pid_t spawnSelf(const char* option, const std::string& argument, posix_spawn_file_actions_t* io) {
  const char* argv[] = {"/proc/self/exe", option, argument.c_str(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], io, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::abort();
  }
  return pid;
}

void reportOneWay(benchmark::State& state, std::chrono::steady_clock::duration elapsed) {
  double roundTrips = double(state.iterations());
  state.counters["one_way_us"] =
      std::chrono::duration<double, std::micro>(elapsed).count() / roundTrips / 2;
}

void BM_CrossProcessNotification(benchmark::State& state) {
  auto channel = makeChannel();
  Counter pongs;  // outlives the registry, whose handler counts into it
  auto registry = registryOn(channel);
  registry->observe(kPong, [&pongs] { pongs.increment(); });
  pid_t echo = spawnSelf(kEchoOption, channel.string(), nullptr);
  pongs.waitFor(1);

  std::uint64_t expected = 1;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    registry->post(kPing);
    pongs.waitFor(++expected);
  }
  reportOneWay(state, std::chrono::steady_clock::now() - start);

  registry->post(kStop);
  ::waitpid(echo, nullptr, 0);
  fs::remove_all(channel);
}
BENCHMARK(BM_CrossProcessNotification)->UseRealTime();

void BM_CrossProcessPipeBaseline(benchmark::State& state) {
  int toEcho[2];
  int fromEcho[2];
  if (::pipe2(toEcho, O_CLOEXEC) != 0 || ::pipe2(fromEcho, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t io;
  ::posix_spawn_file_actions_init(&io);
  ::posix_spawn_file_actions_adddup2(&io, toEcho[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&io, fromEcho[1], STDOUT_FILENO);
  pid_t echo = spawnSelf(kPipeEchoOption, "", &io);
  ::posix_spawn_file_actions_destroy(&io);
  ::close(toEcho[0]);
  ::close(fromEcho[1]);

  char byte = 'x';
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (::write(toEcho[1], &byte, 1) != 1 || ::read(fromEcho[0], &byte, 1) != 1) std::abort();
  }
  reportOneWay(state, std::chrono::steady_clock::now() - start);

  ::close(toEcho[1]);
  ::close(fromEcho[0]);
  ::waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_CrossProcessPipeBaseline)->UseRealTime();

// Post and delivery in one process through the real center: the poster waits for its own handler.
void BM_SameProcessNotification(benchmark::State& state) {
  auto channel = makeChannel();
  Counter pings;
  auto registry = registryOn(channel);
  registry->observe(kPing, [&pings] { pings.increment(); });
  std::uint64_t expected = 0;
  for (auto _ : state) {
    registry->post(kPing);
    pings.waitFor(++expected);
  }
  fs::remove_all(channel);
}
BENCHMARK(BM_SameProcessNotification)->UseRealTime();

// The registry's own work: post through the fake center, which calls back on the posting thread.
void BM_RegistryPostToHandler(benchmark::State& state) {
  auto registry = std::make_shared<NotificationRegistry>(
      std::make_shared<velto::platform::FakeNotificationCenter>());
  std::uint64_t calls = 0;
  registry->observe(kPing, [&calls] { benchmark::DoNotOptimize(++calls); });
  for (auto _ : state) registry->post(kPing);
  if (calls != std::uint64_t(state.iterations())) state.SkipWithError("lost deliveries");
}
BENCHMARK(BM_RegistryPostToHandler);

void BM_DirectHandlerCallBaseline(benchmark::State& state) {
  std::uint64_t calls = 0;
  std::function<void()> handler = [&calls] { benchmark::DoNotOptimize(++calls); };
  benchmark::DoNotOptimize(handler);
  for (auto _ : state) handler();
}
BENCHMARK(BM_DirectHandlerCallBaseline);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kEchoOption) == 0) return runNotificationEcho(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], kPipeEchoOption) == 0) return runPipeEcho();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
