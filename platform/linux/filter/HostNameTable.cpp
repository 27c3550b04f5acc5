/*
 * Keeps two levels of maps from address to name, one map per process and one shared by the whole
 * machine, and answers lookups from the first before the second. record picks the map and insert
 * writes to it, making room when it is full; nameFor reads through find. insert and find rely on
 * the caller holding lock_, which is not recursive, so they must not take it themselves. Time
 * comes in as an argument, and expired entries stay until a full map or forgetExited clears them.
 */
#include "platform/linux/filter/HostNameTable.h"

#include <absl/hash/hash.h>

#include <algorithm>

namespace velto::platform {

// Equal tokens must hash alike, so only fields that token equality compares may be used here.
std::size_t HostNameTable::TokenHash::operator()(const ProcessToken& token) const {
  return absl::HashOf(token.pid, token.bootPrefix, token.startTime, token.executableDevice,
                      token.executableInode);
}

void HostNameTable::insert(Entries& entries, std::size_t limit, const DNSAnswer& answer,
                           Clock::time_point now) const {
  for (const auto& address : answer.addresses) {
    // With the default limits a TTL of 0 becomes 30 seconds, 300 stays 300, and 86400 becomes
    // 3600.
    auto lifetime = std::clamp<std::chrono::seconds>(
        std::chrono::seconds(address.ttl), limits_.minimumLifetime, limits_.maximumLifetime);
    auto found = entries.find(address.bytes);
    // An address already present is overwritten in place and pushes nothing out.
    if (found == entries.end() && entries.size() >= limit) {
      absl::erase_if(entries, [now](const auto& entry) { return entry.second.expiry <= now; });
      if (entries.size() >= limit) {
        // Still full: the entry closest to expiring makes room.
        auto oldest = std::min_element(entries.begin(), entries.end(), [](auto& a, auto& b) {
          return a.second.expiry < b.second.expiry;
        });
        // Happens only with a limit of 0: the map is empty, so there is nothing to erase and
        // nothing is stored.
        if (oldest == entries.end()) return;
        entries.erase(oldest);
      }
    }
    auto& entry = entries[address.bytes];
    entry.name = answer.question;
    entry.expiry = now + lifetime;
  }
}

void HostNameTable::record(const std::optional<ProcessToken>& receiver, const DNSAnswer& answer,
                           Clock::time_point now) {
  std::lock_guard lock(lock_);
  if (!receiver) {
    insert(machineWide_, limits_.machineWideEntries, answer, now);
    return;
  }
  auto found = processes_.find(*receiver);
  if (found == processes_.end()) {
    // With no processes allowed the map is always empty, and the search below would have no entry
    // to erase.
    if (limits_.processes == 0) return;
    if (processes_.size() >= limits_.processes) {
      // The process heard from longest ago makes room.
      auto stalest = std::min_element(processes_.begin(), processes_.end(), [](auto& a, auto& b) {
        return a.second.lastUpdate < b.second.lastUpdate;
      });
      processes_.erase(stalest);
    }
    found = processes_.try_emplace(*receiver).first;
  }
  // Also set for a new process, which would otherwise look like the stalest at the next eviction.
  found->second.lastUpdate = now;
  insert(found->second.entries, limits_.entriesPerProcess, answer, now);
}

std::optional<std::string> HostNameTable::find(const Entries& entries, const Address& address,
                                               Clock::time_point now) {
  auto found = entries.find(address);
  // An entry is already expired at the exact moment of its expiry. It is not erased here, because
  // the map is const.
  if (found == entries.end() || found->second.expiry <= now) return std::nullopt;
  return found->second.name;
}

std::optional<std::string> HostNameTable::nameFor(const std::optional<ProcessToken>& process,
                                                  const Address& address,
                                                  Clock::time_point now) const {
  std::lock_guard lock(lock_);
  if (process) {
    auto found = processes_.find(*process);
    if (found != processes_.end()) {
      // An expired name of the process's own counts as none, so the lookup goes on to the
      // machine-wide map.
      if (auto name = find(found->second.entries, address, now)) return name;
    }
  }
  return find(machineWide_, address, now);
}

void HostNameTable::forgetExited(const std::function<bool(const ProcessToken&)>& isRunning) {
  std::vector<ProcessToken> known;
  {
    std::lock_guard lock(lock_);
    known.reserve(processes_.size());
    for (const auto& [token, entries] : processes_) known.push_back(token);
  }
  // The checks run on a copy of the tokens, so lookups and records are not held up meanwhile.
  // Erasing a token that was evicted in between does nothing.
  std::vector<ProcessToken> exited;
  for (const auto& token : known)
    if (!isRunning(token)) exited.push_back(token);
  std::lock_guard lock(lock_);
  for (const auto& token : exited) processes_.erase(token);
}

std::size_t HostNameTable::processCount() const {
  std::lock_guard lock(lock_);
  return processes_.size();
}

// Counts expired entries too, as long as they are still stored.
std::size_t HostNameTable::entryCount() const {
  std::lock_guard lock(lock_);
  std::size_t count = machineWide_.size();
  for (const auto& [token, process] : processes_) count += process.entries.size();
  return count;
}

}  // namespace velto::platform
