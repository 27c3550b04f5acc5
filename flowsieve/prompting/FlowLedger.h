#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Uuid.h"

namespace velto::flowsieve {

// Paused flows grouped into prompts: the first flow for a coalescing key opens a prompt with a
// fresh id, later flows for the same key join it, and the prompt is closed as a whole, handing
// back its flows in admission order. Knows nothing of files, time, verdicts or threads: the owner
// calls every operation under its own lock. Flows are held, never compared or inspected.
template <class Flow>
class FlowLedger {
 public:
  struct Entry {
    std::string bundleID;     // the whole coalescing key the prompt was opened under
    std::vector<Flow> flows;  // never empty
  };

  struct Admission {
    enum class Kind { newPrompt, coalesced };
    Kind kind;
    platform::Uuid promptID;
    bool operator==(const Admission&) const = default;
  };

  Admission admit(const std::string& key, Flow flow) {
    if (auto found = byBundle_.find(key); found != byBundle_.end()) {
      entries_.at(found->second).flows.push_back(std::move(flow));
      return {Admission::Kind::coalesced, found->second};
    }
    auto id = platform::Uuid::random();
    Entry entry{key, {}};
    entry.flows.push_back(std::move(flow));
    entries_.emplace(id, std::move(entry));
    byBundle_.emplace(key, id);
    return {Admission::Kind::newPrompt, id};
  }

  // The prompt's flows in admission order; nothing when no prompt with that id is open.
  std::optional<std::vector<Flow>> resolve(const platform::Uuid& promptID) {
    auto found = entries_.find(promptID);
    if (found == entries_.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    if (auto key = byBundle_.find(entry.bundleID);
        key != byBundle_.end() && key->second == promptID) {
      byBundle_.erase(key);
    }
    return std::move(entry.flows);
  }

  // Every flow of every open prompt; a prompt's flows stay together in admission order.
  std::vector<Flow> drainAll() {
    std::vector<Flow> flows;
    for (auto& [id, entry] : entries_) {
      for (auto& flow : entry.flows) flows.push_back(std::move(flow));
    }
    entries_.clear();
    byBundle_.clear();
    return flows;
  }

  bool isEmpty() const { return entries_.empty(); }
  std::size_t promptCountForTesting() const { return entries_.size(); }
  std::size_t keyCountForTesting() const { return byBundle_.size(); }

 private:
  std::unordered_map<std::string, platform::Uuid> byBundle_;
  std::unordered_map<platform::Uuid, Entry> entries_;
};

}  // namespace velto::flowsieve
