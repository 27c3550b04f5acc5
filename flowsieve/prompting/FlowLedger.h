#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Uuid.h"

namespace velto::flowsieve {

// Paused flows grouped into prompts: the first flow for a coalescing key opens a prompt with a
// fresh id, later flows for the same key join it, and the prompt is closed as a whole, handing
// back its flows in admission order. Every flow belongs to a group (its application); the flows
// held at once are bounded per group and in all, and a flow past either bound is refused, neither
// joining nor opening a prompt. Knows nothing of files, time, verdicts or threads: the owner
// calls every operation under its own lock. Flows are held, never compared or inspected.
template <class Flow>
class FlowLedger {
 public:
  struct Limits {
    std::size_t perGroup = std::numeric_limits<std::size_t>::max();
    std::size_t total = std::numeric_limits<std::size_t>::max();
  };

  struct Entry {
    std::string key;  // the whole coalescing key the prompt was opened under
    std::string group;
    std::vector<Flow> flows;  // never empty
  };

  struct Admission {
    enum class Kind { newPrompt, coalesced, groupFull, ledgerFull };
    Kind kind;
    platform::Uuid promptID;  // nil when refused
    bool operator==(const Admission&) const = default;
    bool refused() const { return kind == Kind::groupFull || kind == Kind::ledgerFull; }
  };

  explicit FlowLedger(Limits limits = {}) : limits_(limits) {}

  Admission admit(const std::string& group, const std::string& key, Flow flow) {
    auto ofGroup = heldByGroup_.find(group);
    if (ofGroup != heldByGroup_.end() ? ofGroup->second >= limits_.perGroup : limits_.perGroup == 0)
      return {Admission::Kind::groupFull, {}};
    if (held_ >= limits_.total) return {Admission::Kind::ledgerFull, {}};
    if (ofGroup == heldByGroup_.end()) ofGroup = heldByGroup_.emplace(group, 0).first;
    ++ofGroup->second;
    ++held_;
    if (auto found = byKey_.find(key); found != byKey_.end()) {
      entries_.at(found->second).flows.push_back(std::move(flow));
      return {Admission::Kind::coalesced, found->second};
    }
    auto id = platform::Uuid::random();
    Entry entry{key, group, {}};
    entry.flows.push_back(std::move(flow));
    entries_.emplace(id, std::move(entry));
    byKey_.emplace(key, id);
    return {Admission::Kind::newPrompt, id};
  }

  // The prompt's flows in admission order; nothing when no prompt with that id is open.
  std::optional<std::vector<Flow>> resolve(const platform::Uuid& promptID) {
    auto found = entries_.find(promptID);
    if (found == entries_.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    if (auto key = byKey_.find(entry.key); key != byKey_.end() && key->second == promptID) {
      byKey_.erase(key);
    }
    if (auto group = heldByGroup_.find(entry.group); group != heldByGroup_.end()) {
      group->second -= entry.flows.size();
      if (group->second == 0) heldByGroup_.erase(group);
    }
    held_ -= entry.flows.size();
    return std::move(entry.flows);
  }

  // Every flow of every open prompt; a prompt's flows stay together in admission order.
  std::vector<Flow> drainAll() {
    std::vector<Flow> flows;
    for (auto& [id, entry] : entries_) {
      for (auto& flow : entry.flows) flows.push_back(std::move(flow));
    }
    entries_.clear();
    byKey_.clear();
    heldByGroup_.clear();
    held_ = 0;
    return flows;
  }

  bool isEmpty() const { return entries_.empty(); }
  std::size_t heldCount() const { return held_; }
  std::size_t heldCount(const std::string& group) const {
    auto found = heldByGroup_.find(group);
    return found == heldByGroup_.end() ? 0 : found->second;
  }
  std::size_t promptCountForTesting() const { return entries_.size(); }
  std::size_t keyCountForTesting() const { return byKey_.size(); }

 private:
  const Limits limits_;
  std::unordered_map<std::string, platform::Uuid> byKey_;
  std::unordered_map<platform::Uuid, Entry> entries_;
  // Every group with a held flow, and no other.
  std::unordered_map<std::string, std::size_t> heldByGroup_;
  std::size_t held_ = 0;
};

}  // namespace velto::flowsieve
