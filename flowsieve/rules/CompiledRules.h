#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flowsieve/rules/AppRule.h"
#include "flowsieve/rules/IPMatcher.h"
#include "flowsieve/rules/LowercasedText.h"
#include "flowsieve/rules/RuleVerdict.h"

// The rules of "rules.json" prepared for evaluation: every destination trimmed, lower-cased and
// classified once per load, so that evaluating a flow only normalises the flow's own host name
// and address.
namespace velto::flowsieve {

using DomainSet = absl::flat_hash_set<std::string>;

// A destination rule ready to match. Exactly one of domain and ips is present.
struct CompiledDest {
  // A host-name destination: the one normalised name (kept as the text itself rather than a set
  // of one, which is all a destination ever holds).
  std::optional<std::string> domain;
  // An address destination: the normalised text compiled as a one-entry address list.
  std::optional<IPMatcher::Compiled> ips;
  std::optional<std::uint16_t> port;
  RuleVerdict verdict = RuleVerdict::ask;
};

struct CompiledRule {
  RuleVerdict appVerdict = RuleVerdict::ask;
  std::vector<CompiledDest> destinations;  // in the order of the rule's destinationRules
};

// Keyed by bundle identifier exactly as written (neither trimmed nor case-folded).
using RuleSnapshot = absl::flat_hash_map<std::string, CompiledRule>;

// A flow's host name prepared once for matching against many domains: lower-cased, without
// trailing dots, and with its labels (empty ones dropped) at hand for the parent names.
class HostName {
 public:
  explicit HostName(std::string_view hostName);

  // The lower-cased name without trailing dots; empty names match nothing.
  std::string_view name() const { return name_; }

  // Whether `domain` is the name itself or one of its parents of at least two labels.
  bool isWithin(std::string_view domain) const;

  // The parents of at least two labels, longest first (a.b.c.d gives b.c.d, then c.d).
  std::vector<std::string_view> parents() const;

 private:
  LowercasedText lowered_;
  std::string_view name_;
  // The labels joined again without the empty ones; the parents are its suffixes. Refers to
  // name_ unless the name has empty labels, which only odd names have.
  std::string joined_;
  std::string_view labels_;
};

// One destination's compiled form: trimmed (space, tab, Unicode space separators), lower-cased,
// then an address destination when it holds "/" or ":" or is a dotted quad, else a host name.
CompiledDest compileDestination(const DestinationRule& rule);

// Of several rules for one bundle identifier, the last one is kept.
RuleSnapshot compileRules(const std::vector<AppRule>& rules);

// The verdict of the first destination that matches (port first, then name or address), else
// the application's verdict; nothing when the bundle identifier has no rule.
std::optional<RuleVerdict> evaluate(const RuleSnapshot& snapshot, std::string_view bundleIdentifier,
                                    const std::optional<std::string>& hostName,
                                    std::string_view remoteAddress, std::uint16_t remotePort);

// Whether the host name, lower-cased and without trailing dots, is in the set or has a parent of
// at least two labels in it. A single top-level label is never tried as a parent.
bool domainMatches(std::string_view hostName, const DomainSet& domains);

}  // namespace velto::flowsieve
