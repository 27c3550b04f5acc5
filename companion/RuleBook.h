#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/Lifetime.h"
#include "flowsieve/rules/AppRule.h"

namespace velto::companion {

// An application as rules name it: on Linux its identifier is the canonical path of its
// executable, which is also its path; the name is what people read.
struct AppName {
  std::string identifier;
  std::string name;
  std::string path;
};

struct BookDestination {
  flowsieve::DestinationRule rule;
  Lifetime lifetime;
};

// One application's rule with what only the companion reads: how long its verdict and each
// exception last.
struct BookApp {
  flowsieve::AppRule rule;  // its destinationRules stay empty here: see `destinations`
  std::vector<BookDestination> destinations;
  // Whether the file wrote a "destinationRules" list (absent and empty differ for the codec).
  bool listsDestinations = false;
  Lifetime verdictLifetime;
  // For a verdict that does not last forever: the verdict to go back to, or nothing when the
  // application had no rule before (it is then removed once nothing else holds it).
  std::optional<flowsieve::RuleVerdict> verdictBefore;
  // Made only to hold exceptions (its own verdict "ask" stands for "no rule"); removed with its
  // last exception.
  bool holdsOnlyExceptions = false;

  flowsieve::AppRule appRule() const;
};

// "rules.json" as the companion edits it. It reads and writes through FlowSieve's own codec, so a
// file it cannot decode is one FlowSieve cannot either, and what it writes FlowSieve reads. The
// lifetimes travel in keys of their own ("expires", "whileCompanionRuns", "verdictBefore",
// "holdsOnlyExceptions"), which FlowSieve's decoder ignores.
//
// FlowSieve keeps the last rule of an application listed twice, so edits go to the last one.
class RuleBook {
 public:
  // Nothing when FlowSieve's decoder rejects the bytes. Lifetime keys that cannot be read count
  // as absent: the rule then lasts forever, as FlowSieve already applies it.
  static std::optional<RuleBook> decode(std::string_view bytes);
  // FlowSieve's encoding of the rules, with the lifetime keys added where they apply.
  std::string encode() const;

  const std::vector<BookApp>& apps() const { return apps_; }
  const BookApp* find(std::string_view identifier) const;

  void setAppVerdict(const AppName& app, flowsieve::RuleVerdict verdict, Lifetime lifetime,
                     std::chrono::system_clock::time_point now);
  // Replaces the application's exception for the same destination and port, or puts a new one
  // first (exceptions are tried in order, so the latest decision wins). Destinations are
  // lower-cased.
  void setDestinationVerdict(const AppName& app, std::string destination,
                             std::optional<std::uint16_t> port, flowsieve::RuleVerdict verdict,
                             Lifetime lifetime, std::chrono::system_clock::time_point now);

  // The whole rule of the application; false when it had none.
  bool removeApp(std::string_view identifier);
  // Its exceptions for the destination (lower-cased; any port when `port` is nothing). How many
  // went.
  std::size_t removeDestination(std::string_view identifier, std::string_view destination,
                                std::optional<std::uint16_t> port);

  // Ends every rule whose lifetime is over; how many verdicts and exceptions ended.
  std::size_t expire(std::chrono::system_clock::time_point now, bool companionRunning);
  // The earliest moment a rule ends by the clock, if any does.
  std::optional<std::chrono::system_clock::time_point> nextExpiry() const;

 private:
  BookApp* findMutable(std::string_view identifier);
  BookApp& appFor(const AppName& app, std::chrono::system_clock::time_point now);
  void dropEmptyHolders();

  std::vector<BookApp> apps_;
};

}  // namespace velto::companion
