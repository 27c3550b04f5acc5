// Rule evaluation runs for every new flow of an identified application; a reload runs whenever
// the GUI saves the rules. Targets: evaluating an application with 50 destination rules (names and
// addresses mixed) that the flow matches none of in at most 2 µs, and reloading a rules.json of
// 2,000 applications with 20 destination rules each in at most 200 ms.
//
// Baselines from the same run: an evaluation for an application without a rule (the lock, the
// snapshot pointer copy and one hash lookup), and reading plus merely parsing the same rules.json
// into a JSON tree, the floor under any JSON-based reload.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "flowsieve/rules/RuleDocuments.h"
#include "flowsieve/rules/RulesMirror.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/fake/VirtualDispatch.h"
#include "platform/system/Files.h"
#include "shared/NotificationRegistry.h"

namespace {

using namespace velto;
using namespace velto::flowsieve;

constexpr const char* kFiftyRulesApp = "com.bench.Fifty";

// The i-th destination of a mix of host names, IPv4 blocks, IPv4 and IPv6 addresses, some with
// ports, none of which the benchmark's flow matches.
DestinationRule destination(int app, int i) {
  std::string text;
  switch (i % 5) {
    case 0:
      text = "tracker" + std::to_string(i) + ".example" + std::to_string(app) + ".net";
      break;
    case 1:
      text = "  CDN" + std::to_string(i) + ".Example.com ";
      break;
    case 2:
      text = "10." + std::to_string(i % 256) + "." + std::to_string(app % 256) + ".0/24";
      break;
    case 3:
      text = "203.0.113." + std::to_string(i % 256);
      break;
    default:
      text = "2001:db8::" + std::to_string(app) + ":" + std::to_string(i);
      break;
  }
  std::optional<std::uint16_t> port;
  if (i % 3 == 0) port = static_cast<std::uint16_t>(443 + i % 2);
  return {.id = platform::Uuid::random(),
          .destination = text,
          .port = port,
          .verdict = i % 2 ? RuleVerdict::block : RuleVerdict::allow};
}

AppRule application(std::string bundleIdentifier, int app, int destinations) {
  std::vector<DestinationRule> rules;
  for (int i = 0; i < destinations; ++i) rules.push_back(destination(app, i));
  return {.id = platform::Uuid::random(),
          .bundleIdentifier = std::move(bundleIdentifier),
          .appName = "App " + std::to_string(app),
          .appPath = "/Applications/App" + std::to_string(app) + ".app",
          .verdict = RuleVerdict::ask,
          .lastSeen = RuleDate(std::chrono::seconds(1740830400)),
          .connectionCount = app * 17,
          .destinationRules = std::move(rules)};
}

// A shared directory holding the given rules, and a mirror on it.
struct Fixture {
  explicit Fixture(const std::string& name, const std::vector<AppRule>& rules)
      : directory(std::filesystem::temp_directory_path() / name) {
    std::filesystem::create_directories(directory);
    platform::files::writeAtomically(directory / "rules.json", encodeRules(rules));
    mirror = RulesMirror::create(dispatch, registry, directory);
  }
  ~Fixture() { std::filesystem::remove_all(directory); }

  std::filesystem::path directory;
  std::shared_ptr<platform::VirtualDispatch> dispatch =
      std::make_shared<platform::VirtualDispatch>();
  std::shared_ptr<shared::NotificationRegistry> registry =
      std::make_shared<shared::NotificationRegistry>(
          std::make_shared<platform::FakeNotificationCenter>());
  std::shared_ptr<RulesMirror> mirror;
};

Fixture& fiftyRules() {
  static Fixture fixture = [] {
    std::vector<AppRule> rules;
    for (int app = 0; app < 200; ++app) {
      rules.push_back(application("com.bench.App" + std::to_string(app), app, 5));
    }
    rules.push_back(application(kFiftyRulesApp, 7, 50));
    return Fixture("velto-rules-bench-50", rules);
  }();
  return fixture;
}

Fixture& largeRules() {
  static Fixture fixture = [] {
    std::vector<AppRule> rules;
    for (int app = 0; app < 2000; ++app) {
      rules.push_back(application("com.bench.App" + std::to_string(app), app, 20));
    }
    return Fixture("velto-rules-bench-2000", rules);
  }();
  return fixture;
}

void BM_EvaluateFiftyDestinationsNoMatch(benchmark::State& state) {
  auto& mirror = *fiftyRules().mirror;
  const std::optional<std::string> host = "www.Unrelated-Site.org";
  for (auto _ : state) {
    benchmark::DoNotOptimize(mirror.evaluate(kFiftyRulesApp, host, "198.51.100.7", 443));
  }
}
BENCHMARK(BM_EvaluateFiftyDestinationsNoMatch)->Threads(1)->Threads(8)->UseRealTime();

void BM_EvaluateNoRuleBaseline(benchmark::State& state) {
  auto& mirror = *fiftyRules().mirror;
  const std::optional<std::string> host = "www.Unrelated-Site.org";
  for (auto _ : state) {
    benchmark::DoNotOptimize(mirror.evaluate("com.bench.Unknown", host, "198.51.100.7", 443));
  }
}
BENCHMARK(BM_EvaluateNoRuleBaseline)->Threads(1)->Threads(8)->UseRealTime();

void BM_Reload2000AppsOf20Destinations(benchmark::State& state) {
  auto& fixture = largeRules();
  for (auto _ : state) fixture.mirror->reload();
  state.counters["apps"] = static_cast<double>(fixture.mirror->snapshot()->size());
}
BENCHMARK(BM_Reload2000AppsOf20Destinations)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadAndParseOnlyBaseline(benchmark::State& state) {
  auto path = largeRules().directory / "rules.json";
  for (auto _ : state) {
    auto bytes = platform::files::readFile(path);
    benchmark::DoNotOptimize(nlohmann::json::parse(*bytes, nullptr, false));
  }
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_ReadAndParseOnlyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
