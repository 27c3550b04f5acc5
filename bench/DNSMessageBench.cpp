// The codec sits on the path of every DNS query of the machine: a blocked query is parsed and
// answered, so parseQuery followed by makeResponse is its whole cost in this layer.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "namesieve/dns/DNSMessage.h"

namespace {

using velto::namesieve::DNSMessage::makeResponse;
using velto::namesieve::DNSMessage::parseQuery;

// A typical stub-resolver query: "www.example.com" type A with an EDNS0 OPT record (payload 1232,
// DO set, one cookie option), as today's resolvers send.
std::vector<std::uint8_t> typicalQuery() {
  return {0xBE, 0xEF, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // header
          0x03, 'w',  'w',  'w',  0x07, 'e',  'x',  'a',  'm',  'p',  'l',  'e',   // name
          0x03, 'c',  'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01,                    // QTYPE, QCLASS
          0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x0C,        // OPT
          0x00, 0x0A, 0x00, 0x08, 1,    2,    3,    4,    5,    6,    7,    8};
}

// Baseline: the least any reply costs, one allocation and copy of a message of that size.
void BM_CopyMessage(benchmark::State& state) {
  const auto query = typicalQuery();
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(query.size());
    std::memcpy(copy.data(), query.data(), query.size());
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyMessage);

void BM_ParseQuery(benchmark::State& state) {
  const auto query = typicalQuery();
  for (auto _ : state) {
    auto parsed = parseQuery(query);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseQuery);

void BM_MakeResponse(benchmark::State& state) {
  const auto query = typicalQuery();
  for (auto _ : state) {
    auto reply = makeResponse(query, 3, true);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_MakeResponse);

// The goal: at most 150 ns for both together.
void BM_ParseQueryThenMakeResponse(benchmark::State& state) {
  const auto query = typicalQuery();
  for (auto _ : state) {
    auto parsed = parseQuery(query);
    benchmark::DoNotOptimize(parsed);
    auto reply = makeResponse(query, 3, true);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ParseQueryThenMakeResponse);

// What a session pays for a blocked query: it reads the query once, and that reading serves the
// decision and the reply. Read against BM_ParseQueryThenMakeResponse, the same work from the bytes.
void BM_ParseQueryThenMakeResponseFromIt(benchmark::State& state) {
  const auto query = typicalQuery();
  for (auto _ : state) {
    auto parsed = parseQuery(query);
    benchmark::DoNotOptimize(parsed);
    auto reply = makeResponse(query, *parsed, 3, true);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ParseQueryThenMakeResponseFromIt);

// A name that is not ASCII takes the Unicode lower-casing path.
void BM_ParseQueryUnicodeName(benchmark::State& state) {
  auto query = typicalQuery();
  const std::uint8_t label[] = {0x08, 0xC3, 0x84, 'p', 'f', 'e', 'l', 'X', 'Y'};
  query.erase(query.begin() + 12, query.begin() + 16);
  query.insert(query.begin() + 12, std::begin(label), std::end(label));
  for (auto _ : state) {
    auto parsed = parseQuery(query);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseQueryUnicodeName);

}  // namespace

BENCHMARK_MAIN();
