// Matching an address against the IP blocklist sits on the path of every new flow. Against a
// threat-intelligence-sized list (100,000 IPv4 blocks plus 100,000 exact entries) a miss and a hit
// must each cost at most 200 ns. The baseline is the plain linear scan of the blocks that the
// index replaces, measured on the same list in the same run.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "flowsieve/rules/IPMatcher.h"

namespace {

using namespace velto::flowsieve;

constexpr std::size_t kBlocks = 100'000;
constexpr std::size_t kExact = 100'000;

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool linearMatches(std::uint32_t address, const std::vector<IPMatcher::V4Block>& blocks) {
  for (const auto& block : blocks) {
    if ((address & block.mask) == block.network) return true;
  }
  return false;
}

struct List {
  std::vector<std::string> entries;
  IPMatcher::Compiled compiled;
  std::string missAddress;       // in no block and no exact entry
  std::string blockHitAddress;   // inside the last block of the file, so a scan goes all the way
  std::string exactHitAddress;   // an exact entry written in capitals
};

const List& list() {
  static const List built = [] {
    List list;
    std::mt19937 random(42);
    list.entries.reserve(kBlocks + kExact);
    for (std::size_t i = 0; i < kBlocks; ++i) {
      unsigned prefix = 20 + random() % 13;  // /20 to /32
      list.entries.push_back(dotted(random()) + "/" + std::to_string(prefix));
    }
    for (std::size_t i = 0; i < kExact; ++i) {
      char text[48];
      std::snprintf(text, sizeof text, "2001:db8:%x:%x::%x", unsigned(random() & 0xFFFF),
                    unsigned(random() & 0xFFFF), unsigned(random() & 0xFFFF));
      list.entries.emplace_back(text);
    }
    list.compiled = IPMatcher::compile(list.entries);
    std::uint32_t miss = random();
    while (linearMatches(miss, list.compiled.v4)) miss = random();
    list.missAddress = dotted(miss);
    list.blockHitAddress = dotted(list.compiled.v4.back().network | 1);
    list.exactHitAddress = list.entries.back();
    for (char& c : list.exactHitAddress) c = static_cast<char>(std::toupper(c));
    return list;
  }();
  return built;
}

void BM_IndexMiss(benchmark::State& state) {
  const List& l = list();
  for (auto _ : state) {
    benchmark::DoNotOptimize(IPMatcher::matches(l.missAddress, l.compiled));
  }
}
BENCHMARK(BM_IndexMiss);

void BM_IndexBlockHit(benchmark::State& state) {
  const List& l = list();
  for (auto _ : state) {
    benchmark::DoNotOptimize(IPMatcher::matches(l.blockHitAddress, l.compiled));
  }
}
BENCHMARK(BM_IndexBlockHit);

void BM_IndexExactHit(benchmark::State& state) {
  const List& l = list();
  for (auto _ : state) {
    benchmark::DoNotOptimize(IPMatcher::matches(l.exactHitAddress, l.compiled));
  }
}
BENCHMARK(BM_IndexExactHit);

// Many different addresses, so caches and branch predictors do not learn one path.
void BM_IndexRandomAddresses(benchmark::State& state) {
  const List& l = list();
  std::mt19937 random(7);
  std::vector<std::string> addresses;
  for (int i = 0; i < 4096; ++i) addresses.push_back(dotted(random()));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(IPMatcher::matches(addresses[i++ & 4095], l.compiled));
  }
}
BENCHMARK(BM_IndexRandomAddresses);

// Baseline: the same miss answered by the exact lookup and a linear scan of every block.
void BM_LinearScanMissBaseline(benchmark::State& state) {
  const List& l = list();
  for (auto _ : state) {
    IPMatcher::Address address(l.missAddress);
    bool hit = l.compiled.exact.contains(std::string(address.lowered())) ||
               (address.v4() && linearMatches(*address.v4(), l.compiled.v4));
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_LinearScanMissBaseline);

void BM_Compile200000Entries(benchmark::State& state) {
  const List& l = list();
  for (auto _ : state) {
    benchmark::DoNotOptimize(IPMatcher::compile(l.entries));
  }
}
BENCHMARK(BM_Compile200000Entries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
