#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velto::companion {

// How long a rule the companion writes stays in force. FlowSieve knows nothing of lifetimes: it
// applies a rule until the companion takes it out of "rules.json", which the companion does when
// the wall clock passes `expires` (a suspended machine wakes up past it, and a restart reads the
// date again, so neither extends a rule), or, for `whileCompanionRuns`, when the companion that
// made it stops (or at the next start of any companion that finds none running).
struct Lifetime {
  std::optional<std::chrono::system_clock::time_point> expires;
  bool whileCompanionRuns = false;

  static Lifetime forever() { return {}; }
  static Lifetime until(std::chrono::system_clock::time_point when) { return {when, false}; }
  static Lifetime session() { return {std::nullopt, true}; }

  bool isForever() const { return !expires && !whileCompanionRuns; }
  // Whether the rule is over at `now`, given whether a companion still keeps "prompter-alive"
  // fresh.
  bool isOver(std::chrono::system_clock::time_point now, bool companionRunning) const;

  // "forever", "until the companion stops" or "until 2026-12-18T10:05:00Z".
  std::string describe() const;

  bool operator==(const Lifetime&) const = default;
};

// A duration as a person types it: "forever", "session" (until the companion stops), or a number
// with a unit: "90s", "5m", "1h", "1d" (and "5min", "1hour", "2days"). Nothing for anything else,
// zero, or more than ten years.
std::optional<Lifetime> parseLifetime(std::string_view text,
                                      std::chrono::system_clock::time_point now);

}  // namespace velto::companion
