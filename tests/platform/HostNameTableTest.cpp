/*
 * Feeds DNS answers to a table that remembers, per receiving process, which name led to an
 * address, and asks it for names at chosen times. Each test builds its own table and passes the
 * time into record and nameFor, so expiry is exercised without sleeping. A lookup tries the
 * process's own entries first and falls back to answers recorded without a receiver. The later
 * tests cover the lifetime limits, eviction at the size bounds, the dropping of exited processes,
 * and use from two threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/linux/filter/HostNameTable.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using Clock = HostNameTable::Clock;

const ProcessToken kBrowser{.pid = 100, .startTime = 1};
const ProcessToken kMailer{.pid = 200, .startTime = 2};
// The browser's pid, reused by a later process.
const ProcessToken kReusedPid{.pid = 100, .startTime = 9};

// Builds 192.0.2.last in the IPv4-mapped form that the table is keyed by, so a single byte is
// enough to tell test addresses apart.
HostNameTable::Address address(std::uint8_t last) {
  std::uint8_t v4[4] = {192, 0, 2, last};
  return DNSAnswer::mappedIPv4(v4);
}

// Gives every listed address the same TTL in seconds; a test that needs different lifetimes
// records several answers.
DNSAnswer answer(std::string name, std::vector<std::uint8_t> lasts, std::uint32_t ttl = 300) {
  DNSAnswer result{std::move(name), {}};
  for (auto last : lasts) result.addresses.push_back({address(last), ttl});
  return result;
}

const Clock::time_point kStart{1000h};

TEST(HostNameTableTest, EachProcessGetsTheNameItAskedForOneSharedAddress) {
  HostNameTable table;
  table.record(kBrowser, answer("shop.example", {1}), kStart);
  table.record(kMailer, answer("mail.example", {1}), kStart + 1s);
  EXPECT_EQ(table.nameFor(kBrowser, address(1), kStart + 2s), "shop.example");
  EXPECT_EQ(table.nameFor(kMailer, address(1), kStart + 2s), "mail.example");
  // Neither a stranger nor the next process under a reused pid learns from them.
  EXPECT_EQ(table.nameFor(kReusedPid, address(1), kStart + 2s), std::nullopt);
  // A lookup without a process sees only answers recorded without a receiver, and there are none
  // here.
  EXPECT_EQ(table.nameFor(std::nullopt, address(1), kStart + 2s), std::nullopt);

  // The newest answer wins for its own receiver.
  table.record(kBrowser, answer("cart.example", {1}), kStart + 3s);
  EXPECT_EQ(table.nameFor(kBrowser, address(1), kStart + 4s), "cart.example");
}

TEST(HostNameTableTest, AnswersWithoutAReceiverAreTheFallbackOnly) {
  HostNameTable table;
  table.record(std::nullopt, answer("cdn.example", {1, 2}), kStart);
  table.record(kBrowser, answer("own.example", {1}), kStart);
  EXPECT_EQ(table.nameFor(kBrowser, address(1), kStart), "own.example");
  EXPECT_EQ(table.nameFor(kBrowser, address(2), kStart), "cdn.example");
  EXPECT_EQ(table.nameFor(std::nullopt, address(2), kStart), "cdn.example");
  EXPECT_EQ(table.nameFor(kMailer, address(3), kStart), std::nullopt);
}

// With limits of 10 s and 100 s, a TTL of 0 is raised to 10 s, 50 is kept, and 86400 is cut to 100
// s.
TEST(HostNameTableTest, AnEntryLastsItsTTLWithinTheLimits) {
  HostNameTable::Limits limits;
  limits.minimumLifetime = 10s;
  limits.maximumLifetime = 100s;
  HostNameTable table(limits);
  table.record(kBrowser, answer("short.example", {1}, 0), kStart);
  table.record(kBrowser, answer("medium.example", {2}, 50), kStart);
  table.record(kBrowser, answer("long.example", {3}, 86400), kStart);
  struct Case {
    std::uint8_t address;
    Clock::duration lastValid;
  };
  for (auto [last, lifetime] : {Case{1, 10s}, Case{2, 50s}, Case{3, 100s}}) {
    SCOPED_TRACE(int(last));
    // The end of a lifetime is exclusive: the name is still there one nanosecond before it and
    // gone at the exact instant.
    EXPECT_TRUE(table.nameFor(kBrowser, address(last), kStart + lifetime - 1ns));
    EXPECT_FALSE(table.nameFor(kBrowser, address(last), kStart + lifetime));
  }
  // An expired own entry gives way to a live machine-wide one.
  table.record(std::nullopt, answer("fallback.example", {1}, 3600), kStart);
  // At 20 s the browser's own entry for address 1, which lasted 10 s, is over, while the
  // fallback's 3600 s were cut to 100 s and still run.
  EXPECT_EQ(table.nameFor(kBrowser, address(1), kStart + 20s), "fallback.example");
}

TEST(HostNameTableTest, StaysWithinItsBounds) {
  HostNameTable::Limits limits;
  limits.entriesPerProcess = 4;
  limits.processes = 2;
  limits.machineWideEntries = 3;
  HostNameTable table(limits);
  // The entry nearest its expiry makes room; live ones are kept.
  for (std::uint8_t i = 0; i < 6; ++i)
    table.record(kBrowser, answer("n" + std::to_string(i), {i}, 100u + i), kStart);
  // Six answers with TTLs of 100 to 105 s meet a bound of four: the fifth pushes out address 0 and
  // the sixth address 1, leaving 2 to 5.
  EXPECT_FALSE(table.nameFor(kBrowser, address(0), kStart));
  EXPECT_FALSE(table.nameFor(kBrowser, address(1), kStart));
  EXPECT_EQ(table.nameFor(kBrowser, address(5), kStart), "n5");
  EXPECT_EQ(table.entryCount(), 4u);

  // A third process pushes out the one heard from longest ago.
  table.record(kMailer, answer("m", {9}), kStart + 1s);
  // This moves the browser's last answer to 2 s, later than the mailer's at 1 s, so the mailer is
  // the one to go when a third process arrives.
  table.record(kBrowser, answer("b", {9}), kStart + 2s);
  table.record(kReusedPid, answer("r", {9}), kStart + 3s);
  EXPECT_EQ(table.processCount(), 2u);
  EXPECT_FALSE(table.nameFor(kMailer, address(9), kStart + 3s));
  EXPECT_EQ(table.nameFor(kBrowser, address(9), kStart + 3s), "b");

  for (std::uint8_t i = 0; i < 10; ++i) table.record(std::nullopt, answer("w", {i}), kStart);
  // Four entries for the browser, one for the reused pid, and three machine-wide ones left of the
  // ten recorded.
  EXPECT_EQ(table.entryCount(), 4u + 1u + 3u);
}

TEST(HostNameTableTest, AnExitedProcessLosesItsMap) {
  HostNameTable table;
  table.record(kBrowser, answer("shop.example", {1}), kStart);
  table.record(kMailer, answer("mail.example", {2}), kStart);
  // The predicate tells which processes still run: true keeps a map, false drops it.
  table.forgetExited([](const ProcessToken& token) { return token == kMailer; });
  EXPECT_EQ(table.processCount(), 1u);
  EXPECT_FALSE(table.nameFor(kBrowser, address(1), kStart));
  EXPECT_EQ(table.nameFor(kMailer, address(2), kStart), "mail.example");
}

TEST(HostNameTableTest, ReadersAndWritersMeetOnlyUnderItsLock) {
  HostNameTable table;
  std::atomic<bool> done = false;
  // Odd rounds write for the browser and even ones for the mailer. As 50 is even, i % 50 keeps the
  // parity, so the browser gets odd addresses only, and "m.example" in its lookups would mean that
  // maps had mixed.
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i)
      table.record(i % 2 ? kBrowser : kMailer,
                   answer(i % 2 ? "b.example" : "m.example", {std::uint8_t(i % 50)}), kStart);
    done = true;
  });
  std::size_t wrong = 0;
  while (!done) {
    for (std::uint8_t i = 0; i < 50; ++i) {
      auto name = table.nameFor(kBrowser, address(i), kStart);
      if (name && *name != "b.example") ++wrong;
    }
  }
  writer.join();
  EXPECT_EQ(wrong, 0u);
  // Address 49 is odd, so it belongs to the browser; after the join its last write is sure to be
  // visible.
  EXPECT_EQ(table.nameFor(kBrowser, address(49), kStart), "b.example");
}

}  // namespace
}  // namespace velto::platform
