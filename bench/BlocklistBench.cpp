// The host blocklist at the size users load: 1,000,000 names. The lookup runs on every DNS query
// of the machine; a reload runs whenever the GUI saves the list.
//
// Memory is measured as resident set size (/proc/self/statm) before and after a reload builds the
// set in a fresh mirror. The file's text and the parser's scratch are freed by then; malloc_trim
// before each reading hands freed heap back to the system, so the growth is the set itself. The
// same names in an absl::flat_hash_set<std::string> are measured the same way as a baseline.

#include <absl/container/flat_hash_set.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "namesieve/lists/BlocklistMirror.h"
#include "platform/Logger.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/linux/core/AsioDispatch.h"

namespace {

namespace fs = std::filesystem;
using velto::namesieve::BlocklistMirror;
using velto::namesieve::HostSet;

constexpr std::size_t kNames = 1'000'000;

// Names shaped like those of public ad and tracker lists: one to three labels of 3 to 12 letters
// and digits under a common top-level domain; about 20 bytes a line. Same seed, same list.
std::vector<std::string> generateNames() {
  static const char* const kTopLevel[] = {"com", "net", "org", "io", "info", "xyz", "de", "ru"};
  std::mt19937_64 random(20240601);
  auto label = [&] {
    std::string text(3 + random() % 10, ' ');
    for (char& c : text) c = "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    return text;
  };
  absl::flat_hash_set<std::string> unique;
  std::vector<std::string> names;
  names.reserve(kNames);
  while (names.size() < kNames) {
    std::string name = label();
    for (auto extra = random() % 3; extra > 0; --extra) name += "." + label();
    name += std::string(".") + kTopLevel[random() % 8];
    if (unique.insert(name).second) names.push_back(std::move(name));
  }
  return names;
}

const std::vector<std::string>& generatedNames() {
  static const auto generated = generateNames();
  return generated;
}

// The list file, written once per run in a temporary directory.
const fs::path& listDirectory() {
  static const fs::path directory = [] {
    std::string pattern = (fs::temp_directory_path() / "blocklist-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::ofstream file(fs::path(pattern) / BlocklistMirror::kHostsFileName, std::ios::binary);
    for (const auto& name : generatedNames()) file << name << '\n';
    return fs::path(pattern);
  }();
  return directory;
}

long residentBytes() {
  ::malloc_trim(0);
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

std::shared_ptr<BlocklistMirror> makeMirror() {
  static const auto dispatch = std::make_shared<velto::platform::AsioDispatch>(2);
  auto registry = std::make_shared<velto::shared::NotificationRegistry>(
      std::make_shared<velto::platform::FakeNotificationCenter>());
  const fs::path directory = listDirectory();
  return BlocklistMirror::create(dispatch, registry, directory);
}

void BM_ReloadMillionLines(benchmark::State& state) {
  velto::platform::Logger::setSink([](const auto&) {});
  const auto mirror = makeMirror();
  state.counters["file_bytes"] =
      static_cast<double>(fs::file_size(listDirectory() / BlocklistMirror::kHostsFileName));
  for (auto _ : state) mirror->reload();
  state.counters["names"] = static_cast<double>(mirror->hosts()->size());
}
BENCHMARK(BM_ReloadMillionLines)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ResidentBytesPerName(benchmark::State& state) {
  velto::platform::Logger::setSink([](const auto&) {});
  listDirectory();
  long before = 0;
  long after = 0;
  for (auto _ : state) {
    const auto mirror = makeMirror();
    before = residentBytes();
    mirror->reload();
    after = residentBytes();
    benchmark::DoNotOptimize(mirror->hosts());
  }
  state.counters["rss_bytes_per_name"] = static_cast<double>(after - before) / kNames;
}
BENCHMARK(BM_ResidentBytesPerName)->Unit(benchmark::kMillisecond)->Iterations(1);

// Baseline: the same names as std::string in an absl::flat_hash_set, sized alike.
void BM_ResidentBytesPerNameStringSet(benchmark::State& state) {
  const auto& all = generatedNames();
  long before = 0;
  long after = 0;
  for (auto _ : state) {
    before = residentBytes();
    absl::flat_hash_set<std::string> set;
    set.reserve(kNames * 5 / 4);
    for (const auto& name : all) set.insert(name);
    after = residentBytes();
    benchmark::DoNotOptimize(set);
  }
  state.counters["rss_bytes_per_name"] = static_cast<double>(after - before) / kNames;
}
BENCHMARK(BM_ResidentBytesPerNameStringSet)->Unit(benchmark::kMillisecond)->Iterations(1);

// Query names side by side in one buffer, read in order as a proxy reads the name it has just
// parsed: the benchmark's own reads then stay out of the way of the set's.
struct Queries {
  std::string text;
  std::vector<std::string_view> names;
};

Queries packed(const std::vector<std::string>& names) {
  Queries queries;
  for (const auto& name : names) queries.text += name;
  std::size_t start = 0;
  for (const auto& name : names) {
    queries.names.push_back(std::string_view(queries.text).substr(start, name.size()));
    start += name.size();
  }
  return queries;
}

// Four-label names below no listed name, so each lookup makes all three hash probes (the name,
// then its parents of three and two labels). `count` distinct names: a few thousand keep the
// set's lines they touch in the caches, a million do not, as in a proxy that does other work
// between queries.
Queries missingFourLabelNames(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back("cdn" + std::to_string(i) + ".static" + std::to_string(i * 7 % count) +
                    ".unlisted" + std::to_string(i * 13 % count) + ".net");
  }
  return packed(names);
}

// Runs `lookUp` on the query names in turn; their number is a power of two.
template <class LookUp>
void lookUpInTurn(benchmark::State& state, const Queries& queries, LookUp lookUp) {
  const std::size_t mask = queries.names.size() - 1;
  std::size_t i = 0;
  for (auto _ : state) {
    bool found = lookUp(queries.names[i++ & mask]);
    benchmark::DoNotOptimize(found);
  }
}

std::shared_ptr<const HostSet> loadedSet() {
  static const auto set = [] {
    velto::platform::Logger::setSink([](const auto&) {});
    const auto mirror = makeMirror();
    mirror->reload();
    return mirror->hosts();
  }();
  return set;
}

void BM_IsBlockedMiss(benchmark::State& state) {
  const auto hosts = loadedSet();
  lookUpInTurn(state, missingFourLabelNames(static_cast<std::size_t>(state.range(0))),
               [&](std::string_view name) { return BlocklistMirror::isBlocked(name, *hosts); });
  state.counters["names"] = static_cast<double>(hosts->size());
}
BENCHMARK(BM_IsBlockedMiss)->Arg(4096)->Arg(1 << 20);

// Listed names with one more label: found on the first parent.
void BM_IsBlockedHitOnParent(benchmark::State& state) {
  const auto hosts = loadedSet();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 4096; ++i) names.push_back("www." + generatedNames()[i * 97]);
  lookUpInTurn(state, packed(names),
               [&](std::string_view name) { return BlocklistMirror::isBlocked(name, *hosts); });
}
BENCHMARK(BM_IsBlockedHitOnParent);

// Baseline for the lookups: one hash probe into the same set for a name that is absent.
void BM_SingleProbeMiss(benchmark::State& state) {
  const auto hosts = loadedSet();
  lookUpInTurn(state, missingFourLabelNames(static_cast<std::size_t>(state.range(0))),
               [&](std::string_view name) { return hosts->contains(name); });
}
BENCHMARK(BM_SingleProbeMiss)->Arg(4096)->Arg(1 << 20);

// Baseline for isBlocked: the same three probes made one after another, each waiting for the
// one before, where isBlocked starts them together.
void BM_ThreeProbesInTurnMiss(benchmark::State& state) {
  const auto hosts = loadedSet();
  lookUpInTurn(state, missingFourLabelNames(static_cast<std::size_t>(state.range(0))),
               [&](std::string_view name) {
                 const std::string_view parent = name.substr(name.find('.') + 1);
                 const std::string_view grandparent = parent.substr(parent.find('.') + 1);
                 return hosts->contains(name) || hosts->contains(parent) ||
                        hosts->contains(grandparent);
               });
}
BENCHMARK(BM_ThreeProbesInTurnMiss)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
