// Learning host names from DNS answers: reading one typical answer (a CNAME and two A records,
// compressed names) and recording it in the receiving process's map, against the baseline of
// copying the answer's bytes, which any reader of it pays. Then the look-up a new flow makes.
// The table is filled to its process bound first, so maps are searched at their real size.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/filter/DNSAnswer.h"
#include "platform/linux/filter/HostNameTable.h"

namespace {

using velto::platform::DNSAnswer;
using velto::platform::HostNameTable;
using velto::platform::ProcessToken;

std::vector<std::uint8_t> typicalAnswer() {
  auto name = [](std::vector<std::uint8_t>& out, std::initializer_list<std::string> labels) {
    for (const auto& label : labels) {
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
  };
  std::vector<std::uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0};
  name(m, {"www", "example", "com"});
  m.insert(m.end(), {0, 1, 0, 1});
  // www.example.com CNAME www.example.com.cdn.test (compressed back to the question)
  m.insert(m.end(), {0xc0, 12, 0, 5, 0, 1, 0, 0, 0x0e, 0x10, 0, 11});
  std::uint8_t target = static_cast<std::uint8_t>(m.size());
  m.insert(m.end(), {3, 'c', 'd', 'n', 4, 't', 'e', 's', 't', 0xc0, 12});
  for (std::uint8_t last : {7, 8})
    m.insert(m.end(), {0xc0, target, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, last});
  return m;
}

ProcessToken process(int i) { return ProcessToken{.pid = 1000 + i, .startTime = 1}; }

HostNameTable& filledTable() {
  static HostNameTable* table = [] {
    auto* filled = new HostNameTable;
    auto answer = DNSAnswer::parse(typicalAnswer());
    auto now = HostNameTable::Clock::now();
    for (int p = 0; p < 256; ++p) {
      for (int e = 0; e < 200; ++e) {
        answer->addresses[0].bytes[14] = static_cast<std::uint8_t>(e);
        filled->record(process(p), *answer, now);
      }
    }
    return filled;
  }();
  return *table;
}

void BM_CopyAnswer(benchmark::State& state) {
  if (!DNSAnswer::parse(typicalAnswer())) state.SkipWithError("the typical answer does not parse");
  auto bytes = typicalAnswer();
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyAnswer);

void BM_ParseAnswer(benchmark::State& state) {
  auto bytes = typicalAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(DNSAnswer::parse(bytes));
}
BENCHMARK(BM_ParseAnswer);

void BM_ParseAndRecord(benchmark::State& state) {
  auto bytes = typicalAnswer();
  auto& table = filledTable();
  int i = 0;
  for (auto _ : state) {
    auto answer = DNSAnswer::parse(bytes);
    table.record(process(i++ % 256), *answer, HostNameTable::Clock::now());
  }
}
BENCHMARK(BM_ParseAndRecord);

void BM_NameForNewFlow(benchmark::State& state) {
  auto& table = filledTable();
  auto address = DNSAnswer::parse(typicalAnswer())->addresses[1].bytes;
  int i = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        table.nameFor(process(i++ % 256), address, HostNameTable::Clock::now()));
}
BENCHMARK(BM_NameForNewFlow);

long residentBytes() {
  long pages = 0, resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The memory of a table filled to every bound with names of the given length: entries in every
// process's map, every process, and the machine-wide map. Freed memory is reused, so run one
// length per process (--benchmark_filter=Memory/40/) for exact figures.
void BM_FullTableMemory(benchmark::State& state) {
  std::size_t nameLength = static_cast<std::size_t>(state.range(0));
  HostNameTable::Limits limits;
  for (auto _ : state) {
    long before = residentBytes();
    auto table = std::make_unique<HostNameTable>(limits);
    auto now = HostNameTable::Clock::now();
    DNSAnswer answer{std::string(nameLength, 'n'), {{}}};
    for (std::size_t p = 0; p <= limits.processes; ++p) {
      for (std::size_t e = 0; e < std::max(limits.entriesPerProcess, limits.machineWideEntries);
           ++e) {
        answer.addresses[0].bytes[12] = static_cast<std::uint8_t>(e >> 8);
        answer.addresses[0].bytes[13] = static_cast<std::uint8_t>(e);
        if (p < limits.processes && e < limits.entriesPerProcess)
          table->record(process(static_cast<int>(p)), answer, now);
        if (p == limits.processes) table->record(std::nullopt, answer, now);
      }
    }
    state.counters["entries"] = static_cast<double>(table->entryCount());
    state.counters["MiB"] = static_cast<double>(residentBytes() - before) / (1 << 20);
  }
}
BENCHMARK(BM_FullTableMemory)->Arg(15)->Arg(40)->Arg(253)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
