#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/Backend.h"
#include "platform/linux/filter/DNSAnswer.h"
#include "platform/linux/identity/ProcessToken.h"

namespace velto::platform {

// Host names by address, learnt from the DNS answers each process received: a program that asked
// for a name and then connects to one of its addresses gets that name, even when other programs
// reached the same address (a CDN, many sites on one host) under other names. Answers whose
// receiver is unknown go to one machine-wide map, which is consulted only when the connecting
// process has no name of its own for the address.
//
// Bounded in size and time: Limits below; an entry lives for its TTL, clamped. Safe on any thread;
// every call holds the one lock briefly and does no I/O under it.
class HostNameTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Address = std::array<std::uint8_t, 16>;  // IPv4 as ::ffff:a.b.c.d

  struct Limits {
    std::size_t entriesPerProcess = 256;
    std::size_t processes = 256;
    std::size_t machineWideEntries = 4096;
    // A program connects right after its answer arrives, even when the TTL is zero; and a name
    // is kept no longer than this however long its TTL.
    std::chrono::seconds minimumLifetime{30};
    std::chrono::seconds maximumLifetime{3600};
  };

  HostNameTable() : HostNameTable(Limits{}) {}
  explicit HostNameTable(Limits limits) : limits_(limits) {}

  // The answer's addresses now name its question for the receiver, or machine-wide when there
  // is none. A newer answer for an address replaces the older one.
  void record(const std::optional<ProcessToken>& receiver, const DNSAnswer& answer,
              Clock::time_point now);

  // The name the process last received for the address, else the machine-wide one; nothing
  // when both are missing or expired.
  std::optional<std::string> nameFor(const std::optional<ProcessToken>& process,
                                     const Address& address, Clock::time_point now) const;

  // Frees the maps of processes that have exited. `isRunning` is called without the lock held.
  void forgetExited(const std::function<bool(const ProcessToken&)>& isRunning);

  std::size_t processCount() const;
  std::size_t entryCount() const;

 private:
  struct Entry {
    std::string name;
    Clock::time_point expiry;
  };
  using Entries = absl::flat_hash_map<Address, Entry>;
  struct ProcessEntries {
    Entries entries;
    Clock::time_point lastUpdate;
  };
  struct TokenHash {
    std::size_t operator()(const ProcessToken& token) const;
  };

  void insert(Entries& entries, std::size_t limit, const DNSAnswer& answer,
              Clock::time_point now) const;
  static std::optional<std::string> find(const Entries& entries, const Address& address,
                                         Clock::time_point now);

  const Limits limits_;
  mutable std::mutex lock_;
  absl::flat_hash_map<ProcessToken, ProcessEntries, TokenHash> processes_;  // guarded by lock_
  Entries machineWide_;                                                     // guarded by lock_
};

}  // namespace velto::platform
