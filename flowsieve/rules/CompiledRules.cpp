/*
 * Compiles rule documents into a snapshot keyed by bundle identifier and decides flows against it.
 * compileRules classifies each destination once, as host name or address text; evaluate then looks
 * up the application and walks its destinations in order until one matches. HostName and
 * IPMatcher::Address carry the flow's side of the comparison, and are built only when a
 * destination needs them. domainMatches applies the same parent rule to a plain set of domains.
 */
#include "flowsieve/rules/CompiledRules.h"

#include "flowsieve/rules/AbslKey.h"
#include "shared/Text.h"

namespace velto::flowsieve {

namespace {

// Expects trailing dots to be gone already, so it looks only for a leading dot or two dots in a
// row.
bool hasEmptyLabel(std::string_view name) {
  return name.starts_with('.') || name.find("..") != std::string_view::npos;
}

std::string joinedLabels(std::string_view name) {
  std::string joined;
  joined.reserve(name.size());
  std::size_t start = 0;
  // The bound includes name.size(), where find gives npos, min turns that into the size, and the
  // empty last piece is skipped. For example, ".a..b.com" becomes "a.b.com".
  while (start <= name.size()) {
    auto dot = std::min(name.find('.', start), name.size());
    if (dot > start) {
      if (!joined.empty()) joined += '.';
      joined.append(name.substr(start, dot - start));
    }
    start = dot + 1;
  }
  return joined;
}

// Any "/" or ":" decides for address text, so "example.com:443" is compared with the remote
// address and never with the host name.
bool isAddressDestination(std::string_view normalised) {
  return normalised.find_first_of("/:") != std::string_view::npos ||
         IPMatcher::parseIPv4(normalised).has_value();
}

}  // namespace

// name_ and labels_ are views into this object's own members, and lowered_ must be initialised
// before name_ looks at it. A name of dots only ends up empty.
HostName::HostName(std::string_view hostName) : lowered_(hostName), name_(lowered_.view()) {
  while (name_.ends_with('.')) name_.remove_suffix(1);
  if (hasEmptyLabel(name_)) {
    joined_ = joinedLabels(name_);
    labels_ = joined_;
  } else {
    labels_ = name_;
  }
}

// For the name a.b.com, b.com matches, com fails for want of a dot, and "b.com" against "ab.com"
// fails because no dot stands before the suffix.
bool HostName::isWithin(std::string_view domain) const {
  if (name_.empty()) return false;
  if (domain == name_) return true;
  // A parent is a proper suffix that starts a label and holds at least two of them.
  return domain.size() < labels_.size() && labels_.ends_with(domain) &&
         labels_[labels_.size() - domain.size() - 1] == '.' &&
         domain.find('.') != std::string_view::npos;
}

std::vector<std::string_view> HostName::parents() const {
  std::vector<std::string_view> result;
  std::string_view rest = labels_;
  for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    rest.remove_prefix(dot + 1);
    // What is left is a single label such as "com", which is not offered as a parent.
    if (rest.find('.') == std::string_view::npos) break;
    result.push_back(rest);
  }
  return result;
}

CompiledDest compileDestination(const DestinationRule& rule) {
  std::string normalised = shared::lowercased(shared::trimmedSpaces(rule.destination));
  CompiledDest compiled{
      .domain = std::nullopt, .ips = std::nullopt, .port = rule.port, .verdict = rule.verdict};
  if (isAddressDestination(normalised)) {
    compiled.ips = IPMatcher::compile({std::move(normalised)});
  } else {
    compiled.domain = std::move(normalised);
  }
  return compiled;
}

RuleSnapshot compileRules(const std::vector<AppRule>& rules) {
  RuleSnapshot snapshot;
  snapshot.reserve(rules.size());
  for (const AppRule& rule : rules) {
    CompiledRule compiled{.appVerdict = rule.verdict, .destinations = {}};
    if (rule.destinationRules) {
      compiled.destinations.reserve(rule.destinationRules->size());
      for (const auto& destination : *rule.destinationRules) {
        compiled.destinations.push_back(compileDestination(destination));
      }
    }
    // A later rule replaces the earlier one whole: its destinations are not merged with those
    // already stored.
    snapshot.insert_or_assign(rule.bundleIdentifier, std::move(compiled));
  }
  return snapshot;
}

std::optional<RuleVerdict> evaluate(const RuleSnapshot& snapshot, std::string_view bundleIdentifier,
                                    const std::optional<std::string>& hostName,
                                    std::string_view remoteAddress, std::uint16_t remotePort) {
  auto found = snapshot.find(abslKey(bundleIdentifier));
  if (found == snapshot.end()) return std::nullopt;
  const CompiledRule& rule = found->second;
  // Each is prepared on first use, then serves every later destination of this evaluation.
  std::optional<HostName> host;
  std::optional<IPMatcher::Address> address;
  for (const CompiledDest& destination : rule.destinations) {
    if (destination.port && *destination.port != remotePort) continue;
    if (destination.domain) {
      // Without a host name, domain destinations are passed over, and the walk can still reach an
      // address destination or the application's verdict.
      if (!hostName) continue;
      if (!host) host.emplace(*hostName);
      if (host->isWithin(*destination.domain)) return destination.verdict;
    } else if (destination.ips) {
      if (!address) address.emplace(remoteAddress);
      if (IPMatcher::matches(*address, *destination.ips)) return destination.verdict;
    }
  }
  return rule.appVerdict;
}

bool domainMatches(std::string_view hostName, const DomainSet& domains) {
  if (domains.empty()) return false;
  HostName host(hostName);
  if (host.name().empty()) return false;
  // The full name is tried even when it is a single label, so "localhost" can match; the label
  // minimum applies to parents only.
  if (domains.contains(abslKey(host.name()))) return true;
  for (std::string_view parent : host.parents()) {
    if (domains.contains(abslKey(parent))) return true;
  }
  return false;
}

}  // namespace velto::flowsieve
