/*
 * Races eight flow threads, a GUI thread and a stop against one another on a single provider, then
 * compares three separate records: the verdict each thread received, the resumes the backend saw
 * and the statistics file. The backend notes the thread of each resume, which tells those made by
 * stop from those made by answers and backstops. The comparison starts only after the flow threads
 * have joined and the coordinator's queue has drained, so the records no longer change while they
 * are read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "flowsieve/decisions/FilterDataProvider.h"
#include "flowsieve/prompting/PromptRequest.h"
#include "flowsieve/prompting/PromptResponse.h"
#include "platform/linux/core/AsioDispatch.h"
#include "shared/StatsReporter.h"
#include "tests/flowsieve/filter/FilterFixture.h"

// Many flow threads ask about flows of a few applications and destinations while a stand-in GUI
// answers at random, backstops (shortened) fire, and the filter stops in the middle. Every flow
// that was paused must be resumed exactly once, and the statistics must equal the resumes that
// count (those of answers and backstops; stop counts nothing).
namespace velto::flowsieve {
namespace {

using namespace testing;
using platform::FlowRef;
using platform::NewFlowVerdict;
using velto::testing::TempDirectory;

constexpr int kThreads = 8;
// With 8 threads this makes 3200 flows, and the stop comes once 1600 are decided.
constexpr int kFlowsPerThread = 400;
constexpr const char* kApps[] = {"org.example.One", "org.example.Two", "org.example.Quiet"};
// The first two hosts share the key alpha.example, so four hosts give three destinations. With
// three applications that is nine pairs for 3200 flows, so many flows compete over the same pair.
constexpr const char* kHosts[] = {"a.alpha.example", "b.alpha.example", "beta.example",
                                  "gamma.example"};

// Records every resume with whether it came from the thread that stopped the filter.
class RecordingBackend : public platform::FlowResumer {
 public:
  struct Record {
    NewFlowVerdict verdict;
    bool byStop;
  };

  void resumeFlow(const FlowRef& flow, NewFlowVerdict verdict) override {
    std::lock_guard guard(lock_);
    // The address serves as the flow's identity. It stays unique because the test keeps a
    // reference to each flow until the end.
    resumes_[flow.get()].push_back({verdict, std::this_thread::get_id() == stopThread});
  }
  std::map<const platform::FilterFlow*, std::vector<Record>> resumes() {
    std::lock_guard guard(lock_);
    return resumes_;
  }

  // Defaults to the constructing thread, so the backend must be created on the thread that later
  // calls stopFilter.
  std::thread::id stopThread = std::this_thread::get_id();

 private:
  std::mutex lock_;  // guards resumes_
  std::map<const platform::FilterFlow*, std::vector<Record>> resumes_;
};

// Answers each new request with a random verdict and scope, or leaves it to its backstop; never
// answers the quiet application, so its prompts are the ones stop finds open.
class RandomGui {
 public:
  RandomGui(std::filesystem::path shared, std::shared_ptr<shared::NotificationRegistry> registry,
            platform::FakeNotificationCenter& center)
      : shared_(std::move(shared)), registry_(std::move(registry)) {
    // Without this file asked flows would be allowed at once and none would pause.
    files::writeAtomically(shared_ / "prompter-alive", "");
    center.addObserver("com.tunmo.Velto.promptRequested", [this](const std::string&) {
      std::lock_guard guard(lock_);
      requested_ = true;
      wake_.notify_one();
    });
    // Started last, because run() uses the other members straight away.
    thread_ = std::thread([this] { run(); });
  }
  ~RandomGui() {
    {
      std::lock_guard guard(lock_);
      done_ = true;
      wake_.notify_one();
    }
    // The lock is released before the join, since run() needs it to wake and see done_. A
    // std::thread destroyed while still joinable would end the process.
    thread_.join();
  }
  int answered() const { return answered_; }

 private:
  void run() {
    std::mt19937 random(12345);
    int sequence = 0;
    for (;;) {
      {
        std::unique_lock guard(lock_);
        // The result is ignored: after 5 ms without a notice the directory is scanned anyway, so a
        // request is found even if its notice came at an awkward moment.
        wake_.wait_for(guard, 5ms, [&] { return requested_ || done_; });
        if (done_) return;
        // Cleared before the scan, so a request announced during it sets the flag again and brings
        // another scan.
        requested_ = false;
      }
      for (const auto& name : files::listDirectory(shared_).value_or(std::vector<std::string>{})) {
        // A request can stay on disk over several scans. Remembering its name gives it one random
        // draw only; otherwise one left to its backstop might be answered on a later pass.
        if (!name.starts_with("prompt-") || !seen_.insert(name).second) continue;
        auto request = PromptRequest::decode(files::readFile(shared_ / name).value_or(""));
        if (!request || request->bundleIdentifier == "org.example.Quiet" || random() % 4 == 0) {
          continue;
        }
        static constexpr std::optional<PromptScope> scopes[] = {std::nullopt, PromptScope::app,
                                                                PromptScope::destination};
        PromptResponse response{request->flowID, kAllRuleVerdicts[random() % 3], false,
                                scopes[random() % 3]};
        // The name holds just a running number, as the flow is identified by the id inside. The
        // number keeps a response from overwriting one not yet picked up.
        files::writeAtomically(shared_ / ("response-" + std::to_string(sequence++) + ".json"),
                               response.encode());
        ++answered_;
        registry_->post("com.tunmo.Velto.promptAnswered");
      }
    }
  }

  const std::filesystem::path shared_;
  const std::shared_ptr<shared::NotificationRegistry> registry_;
  std::set<std::string> seen_;  // only on the GUI's thread
  std::atomic<int> answered_{0};
  std::mutex lock_;  // guards requested_ and done_
  std::condition_variable wake_;
  bool requested_ = false;
  bool done_ = false;
  std::thread thread_;
};

TEST(PromptStressTest, EveryPausedFlowIsResumedOnceAndTheCountsMatch) {
  TempDirectory dir;
  auto dispatch = std::make_shared<platform::AsioDispatch>(4);
  auto center = std::make_shared<platform::FakeNotificationCenter>();
  auto registry = std::make_shared<shared::NotificationRegistry>(center);
  auto codeSigning = std::make_shared<platform::FakeCodeSigning>();
  auto backend = std::make_shared<RecordingBackend>();
  Apps apps(*codeSigning);
  std::vector<std::vector<std::uint8_t>> tokens;
  std::vector<RuleSpec> rules;
  for (const char* app : kApps) {
    tokens.push_back(apps.app(app));
    rules.push_back({app, "ask"});
  }
  // Must exist before startFilter, which reads the rules.
  ASSERT_TRUE(files::writeAtomically(dir / "rules.json", rulesJson(rules)));

  auto provider = std::make_shared<FilterDataProvider>(
      backend,
      FilterDataProvider::Environment{dispatch,
                                      registry,
                                      dir.path(),
                                      codeSigning,
                                      {.backstopTimeout = 30ms, .abandonedResumeDelay = 5ms}});
  provider->startFilter(nullptr);
  // Fetched while the filter runs and kept, because its queue is drained after the stop.
  auto coordinator = provider->coordinatorForTesting();
  RandomGui gui(dir.path(), registry, *center);

  std::atomic<int> decided{0};
  std::mutex halfwayLock;
  std::condition_variable halfway;
  // Each thread appends to its own vector and the outer one never grows, so no lock is needed;
  // they are read after the join.
  std::vector<std::vector<std::pair<FlowRef, NewFlowVerdict>>> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < kFlowsPerThread; ++i) {
        auto flow = Apps::flow(tokens[random() % 3], Apps::v4(203, 0, 113, random() % 4, 443),
                               kHosts[random() % 4]);
        outcomes[t].emplace_back(flow, provider->handleNewFlow(flow));
        // The atomic increment gives the value 1600 to exactly one thread, so the notice is sent
        // once. Taking the lock keeps it from falling between the waiter's check and its sleep.
        if (++decided == kThreads * kFlowsPerThread / 2) {
          std::lock_guard guard(halfwayLock);
          halfway.notify_all();
        }
      }
    });
  }
  {
    std::unique_lock guard(halfwayLock);
    ASSERT_TRUE(
        halfway.wait_for(guard, 60s, [&] { return decided >= kThreads * kFlowsPerThread / 2; }));
  }
  // Called while the flow threads are still running, so some flows meet the stop in mid-decision
  // and later ones arrive after it.
  provider->stopFilter(nullptr);
  for (auto& thread : threads) thread.join();
  coordinator->workQueue()->sync([] {});

  auto resumes = backend->resumes();
  std::int64_t paused = 0, counted[2] = {0, 0}, byStop = 0;  // counted: blocked, allowed
  for (const auto& perThread : outcomes) {
    for (const auto& [flow, verdict] : perThread) {
      auto found = resumes.find(flow.get());
      auto count = found == resumes.end() ? 0u : found->second.size();
      if (verdict != NewFlowVerdict::pause) {
        EXPECT_EQ(count, 0u) << "a flow decided at once was resumed too";
        continue;
      }
      ++paused;
      // Asserted, not just expected, because the next line reads element 0, which does not exist
      // when the count is 0.
      ASSERT_EQ(count, 1u) << "a paused flow was resumed " << count << " times";
      const auto& record = found->second[0];
      if (record.byStop) {
        EXPECT_EQ(record.verdict, NewFlowVerdict::allow);
        ++byStop;
      } else {
        // Anything but a drop counts as allowed, including the resumes that follow an "ask"
        // answer.
        ++counted[record.verdict == NewFlowVerdict::drop ? 0 : 1];
      }
    }
  }
  auto snapshot = shared::Snapshot::decode(files::readFile(dir / "filter-stats.json").value_or(""));
  ASSERT_TRUE(snapshot);
  // Holds only if flows let through at once, such as those arriving after the stop, add nothing to
  // the statistics.
  EXPECT_EQ(snapshot->blocked, counted[0]);
  EXPECT_EQ(snapshot->allowed, counted[1]);
  // The comparisons above would also hold if nothing had been answered or left for stop, so these
  // two checks make sure that both paths were really taken.
  EXPECT_GT(gui.answered(), 0);
  EXPECT_GT(byStop, 0) << "stop found no paused flow";
  std::cout << "paused " << paused << ", resumed by answers and backstops " << counted[0]
            << " drop / " << counted[1] << " allow, by stop " << byStop << ", answers "
            << gui.answered() << "\n";
}

}  // namespace
}  // namespace velto::flowsieve
