// The decision for a new flow of an application that is already identified (identity cache hit)
// and that the rules allow, with 2,000 applications in the rules and an IP blocklist of 100,000
// blocks: the filter's hot path. Goal: at most 1 us per flow on one thread, and 8 threads at once
// at least 3 times the single-thread throughput. The pieces of the path are measured the same way
// beside it, so the whole can be read against its parts (the rules evaluation reads a snapshot
// that writes no shared line; the log line is queued, not written, on the flow's thread).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "flowsieve/decisions/ConnectionLogWriter.h"
#include "flowsieve/decisions/FilterDataProvider.h"
#include "flowsieve/decisions/FlowHandler.h"
#include "flowsieve/rules/IPBlocklistMirror.h"
#include "flowsieve/rules/IPMatcher.h"
#include "flowsieve/rules/RulesMirror.h"
#include "platform/fake/FakeCodeSigning.h"
#include "platform/fake/FakeContentFilter.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/linux/core/AsioDispatch.h"
#include "platform/system/Files.h"
#include "shared/NotificationRegistry.h"
#include "shared/StatsReporter.h"

namespace {

using namespace velto;
namespace files = platform::files;

// One of the 2,000 applications rulesDocument() writes (indices 0 to 1999), so a lookup by this
// identifier finds an entry with the verdict "allow".
constexpr const char* kBundleID = "org.example.App1000";

std::string rulesDocument() {
  std::ostringstream out;
  out << "[";
  for (int i = 0; i < 2000; ++i) {
    if (i) out << ",";
    out << R"({"id":"00000000-0000-4000-8000-000000000001","bundleIdentifier":"org.example.App)"
        << i << R"(","appName":"App","appPath":"/opt/app","verdict":"allow",)"
        << R"("lastSeen":"2025-01-01T00:00:00Z","connectionCount":1,"destinationRules":[)"
        << R"({"id":"00000000-0000-4000-8000-000000000002","destination":"tracker)" << i
        << R"(.example","verdict":"block"},)"
        << R"({"id":"00000000-0000-4000-8000-000000000003","destination":"10.)" << i % 256
        << R"(.0.0/16","port":443,"verdict":"block"}]})";
  }
  out << "]";
  return out.str();
}

std::string blocklistDocument() {
  // The fixed seed gives the same list on every run, so results stay comparable.
  std::mt19937 random(7);
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    // Blocks in 100.64.0.0/10 and above, never the benchmark's destination.
    std::uint32_t network = 0x64400000u + (random() % 0x3fffff) * 256;
    text += std::to_string(network >> 24) + "." + std::to_string(network >> 16 & 255) + "." +
            std::to_string(network >> 8 & 255) + ".0/24\n";
  }
  return text;
}

// A running filter over fake platform services and real files in a temporary directory. The
// default initializers below run before the constructor's body, which can therefore use the
// dispatch, registry, code signing and backend at once.
struct Filter {
  Filter() {
    directory = std::filesystem::temp_directory_path() / "velto-flowhandler-bench";
    // Clears what an interrupted run may have left behind, so the filter starts from these two
    // files alone.
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    files::writeAtomically(directory / "rules.json", rulesDocument());
    files::writeAtomically(directory / "ip-blocklist.txt", blocklistDocument());
    // flow() carries this same token, which is what ties the flow to kBundleID.
    token = platform::FakeCodeSigning::token(42);
    codeSigning->setProcess(token, platform::FakeCodeSigning::Process::application(kBundleID));
    provider = std::make_shared<flowsieve::FilterDataProvider>(
        backend,
        flowsieve::FilterDataProvider::Environment{dispatch, registry, directory, codeSigning});
    provider->startFilter(nullptr);
    components = provider->flowHandlerForTesting()->componentsForTesting();
  }
  ~Filter() {
    // The filter is stopped before its directory is removed from under it.
    provider->stopFilter(nullptr);
    std::filesystem::remove_all(directory);
  }

  std::shared_ptr<platform::FilterSocketFlow> flow() const {
    platform::FlowBuilder builder;
    builder.remote =
        platform::FlowBuilder::endpoint(platform::FlowBuilder::v4(93, 184, 216, 34), 443);
    builder.remoteHostname = "www.example.com";
    builder.auditToken = token;
    return builder.socketFlow();
  }

  std::filesystem::path directory;
  std::shared_ptr<platform::AsioDispatch> dispatch = std::make_shared<platform::AsioDispatch>(2);
  std::shared_ptr<shared::NotificationRegistry> registry =
      std::make_shared<shared::NotificationRegistry>(
          std::make_shared<platform::FakeNotificationCenter>());
  std::shared_ptr<platform::FakeCodeSigning> codeSigning =
      std::make_shared<platform::FakeCodeSigning>();
  std::shared_ptr<platform::FakeFilterBackend> backend =
      std::make_shared<platform::FakeFilterBackend>();
  std::vector<std::uint8_t> token;
  std::shared_ptr<flowsieve::FilterDataProvider> provider;
  flowsieve::FlowHandler::Components components;
};

Filter& filter() {
  // Built by the first caller while other benchmark threads wait, as the language guarantees for a
  // local static. Every benchmark calls this ahead of its loop, so the setup is not timed, and all
  // threads work on the same instance, so contention between them shows in the figures.
  static Filter instance;
  return instance;
}

void BM_HandleNewFlow(benchmark::State& state) {
  auto& f = filter();
  auto flow = f.flow();
  // This untimed call proves that the allowed path is what gets measured, and identifies the
  // application before the loop begins.
  if (f.provider->handleNewFlow(flow) != platform::NewFlowVerdict::allow) {
    state.SkipWithError("the flow was not allowed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(f.provider->handleNewFlow(flow));
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time makes the items per second of the two runs comparable: the 8-thread figure
// divided by the 1-thread figure is the scaling.
BENCHMARK(BM_HandleNewFlow)->Threads(1)->Threads(8)->UseRealTime();

void BM_IdentityCacheHit(benchmark::State& state) {
  auto& f = filter();
  auto flow = f.flow();
  auto handler = f.provider->flowHandlerForTesting();
  // No call precedes the loop, so when this benchmark runs alone the first identification is timed
  // too, spread over all iterations.
  for (auto _ : state) benchmark::DoNotOptimize(handler->appIdentity(*flow));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdentityCacheHit)->Threads(1)->Threads(8)->UseRealTime();

void BM_BlocklistMatch(benchmark::State& state) {
  auto& f = filter();
  for (auto _ : state) {
    // Fetched anew in each iteration, so the cost of getting the list counts along with the
    // search, which here ends without a match.
    auto list = f.components.ipBlocklist->compiled();
    benchmark::DoNotOptimize(flowsieve::IPMatcher::matches("93.184.216.34", *list));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlocklistMatch)->Threads(1)->Threads(8)->UseRealTime();

void BM_RulesEvaluate(benchmark::State& state) {
  auto& f = filter();
  // Made once outside the loop, to keep building the string out of the timing.
  std::optional<std::string> host = "www.example.com";
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        f.components.rulesMirror->evaluate(kBundleID, host, "93.184.216.34", 443));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RulesEvaluate)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogAppendQueued(benchmark::State& state) {
  auto& f = filter();
  // Nothing here waits for the lines to be written, so the loop times the hand-over on the calling
  // thread.
  for (auto _ : state) {
    f.components.logWriter->append(kBundleID, "App1000", "www.example.com", 443,
                                   flowsieve::RuleVerdict::allow);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogAppendQueued)->Threads(1)->Threads(8)->UseRealTime();

void BM_StatsRecord(benchmark::State& state) {
  auto& f = filter();
  // All threads record into the same object, so the 8-thread run shows what sharing it costs.
  for (auto _ : state) f.components.stats->recordAllowed();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatsRecord)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
