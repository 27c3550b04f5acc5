#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "platform/Uuid.h"

namespace velto::flowsieve {

// Paused flows grouped into prompts: the first flow for a coalescing key opens a prompt with a
// fresh id, later flows for the same key join it, and the prompt is closed as a whole, handing
// back its record: its flows in admission order and the owner's details. Every flow belongs to a
// group (its application); the flows held at once are bounded per group and in all, and a flow
// past either bound is refused, neither joining nor opening a prompt. Knows nothing of files,
// time, verdicts or threads: the owner calls every operation under its own lock. Flows and
// details are held, never compared or inspected.
template <class Flow, class Details = std::monostate>
class FlowLedger {
 public:
  struct Limits {
    std::size_t perGroup = std::numeric_limits<std::size_t>::max();
    std::size_t total = std::numeric_limits<std::size_t>::max();
  };

  // One open prompt.
  struct Entry {
    std::string key;  // the whole coalescing key the prompt was opened under
    std::string group;
    std::vector<Flow> flows;  // never empty
    Details details{};        // the owner's, default-made when the prompt opens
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
    auto ofGroup = groups_.find(group);
    if (ofGroup != groups_.end() ? ofGroup->second.held >= limits_.perGroup : limits_.perGroup == 0)
      return {Admission::Kind::groupFull, {}};
    if (held_ >= limits_.total) return {Admission::Kind::ledgerFull, {}};
    if (ofGroup == groups_.end()) ofGroup = groups_.emplace(group, Group{}).first;
    ++ofGroup->second.held;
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
    ofGroup->second.prompts.insert(id);
    return {Admission::Kind::newPrompt, id};
  }

  // The open prompt with that id, or null.
  Entry* find(const platform::Uuid& promptID) {
    auto found = entries_.find(promptID);
    return found == entries_.end() ? nullptr : &found->second;
  }

  // The open prompts of a group, in no particular order.
  std::vector<platform::Uuid> prompts(const std::string& group) const {
    auto found = groups_.find(group);
    if (found == groups_.end()) return {};
    return {found->second.prompts.begin(), found->second.prompts.end()};
  }

  // Closes the prompt and hands back its record; nothing when no prompt with that id is open.
  std::optional<Entry> resolve(const platform::Uuid& promptID) {
    auto found = entries_.find(promptID);
    if (found == entries_.end()) return std::nullopt;
    std::optional<Entry> entry(std::move(found->second));
    entries_.erase(found);
    if (auto key = byKey_.find(entry->key); key != byKey_.end() && key->second == promptID) {
      byKey_.erase(key);
    }
    if (auto group = groups_.find(entry->group); group != groups_.end()) {
      group->second.held -= entry->flows.size();
      group->second.prompts.erase(promptID);
      if (group->second.held == 0) groups_.erase(group);
    }
    held_ -= entry->flows.size();
    return entry;
  }

  // Every flow of every open prompt; a prompt's flows stay together in admission order.
  std::vector<Flow> drainAll() {
    std::vector<Flow> flows;
    for (auto& [id, entry] : entries_) {
      for (auto& flow : entry.flows) flows.push_back(std::move(flow));
    }
    entries_.clear();
    byKey_.clear();
    groups_.clear();
    held_ = 0;
    return flows;
  }

  bool isEmpty() const { return entries_.empty(); }
  std::size_t heldCount() const { return held_; }
  std::size_t heldCount(const std::string& group) const {
    auto found = groups_.find(group);
    return found == groups_.end() ? 0 : found->second.held;
  }
  std::size_t promptCountForTesting() const { return entries_.size(); }
  std::size_t keyCountForTesting() const { return byKey_.size(); }

 private:
  struct Group {
    std::size_t held = 0;
    std::unordered_set<platform::Uuid> prompts;
  };

  const Limits limits_;
  std::unordered_map<std::string, platform::Uuid> byKey_;
  std::unordered_map<platform::Uuid, Entry> entries_;
  // Every group with a held flow, and no other.
  std::unordered_map<std::string, Group> groups_;
  std::size_t held_ = 0;
};

}  // namespace velto::flowsieve
