#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "companion/RuleBook.h"
#include "companion/SharedStore.h"

namespace velto::companion {

// "rules.json" in the shared directory. A file the codec rejects is never overwritten: loading
// says why and gives no book, and only `reset` (which keeps a copy of the old bytes) starts over.
class RulesFile {
 public:
  static constexpr const char* kName = "rules.json";
  static constexpr const char* kKeptCopy = "rules.json.unreadable";

  explicit RulesFile(SharedStore& store) : store_(store) {}

  struct Loaded {
    std::optional<RuleBook> book;
    std::string problem;
  };
  // A missing file is an empty book.
  Loaded load() const;
  // Writes and posts "com.tunmo.Velto.rulesUpdated"; false when the write failed.
  bool save(const RuleBook& book);
  // Copies whatever is there to "rules.json.unreadable" and starts from an empty book; false
  // when the copy could not be written.
  bool reset();

  // Loads, ends the rules whose lifetime is over and saves when any did. How many ended
  // (nothing when the file could not be loaded or saved).
  std::optional<std::size_t> expire(std::chrono::system_clock::time_point now,
                                    bool companionRunning);

 private:
  SharedStore& store_;
};

}  // namespace velto::companion
