/*
 * Checks how application rules turn into a verdict for one connection: compileRules builds a
 * snapshot, and evaluate picks the application's entry, tries its destinations in order and falls
 * back to the application's own verdict. The dest and app builders fill in the fields these tests
 * don't look at, and expectVerdicts runs a table of flows against one snapshot. Further tables pin
 * how destinations are classified and how host names match domains. The last test holds both
 * domain tests against a slow reference on random names.
 */
#include <gtest/gtest.h>

#include <random>

#include "flowsieve/rules/CompiledRules.h"
#include "shared/Text.h"

namespace velto::flowsieve {
namespace {

using enum RuleVerdict;

// Without a port the destination applies on every port. Port 0 is not a wildcard: it is a port
// like the others and matches only flows to port 0.
DestinationRule dest(std::string destination, RuleVerdict verdict,
                     std::optional<std::uint16_t> port = std::nullopt) {
  return {.id = platform::Uuid::random(),
          .destination = std::move(destination),
          .port = port,
          .verdict = verdict};
}

// Destinations are absent by default, which is a different input from an empty list; a test below
// passes both and expects the same verdict.
AppRule app(std::string bundleIdentifier, RuleVerdict verdict,
            std::optional<std::vector<DestinationRule>> destinations = std::nullopt) {
  return {.id = platform::Uuid::random(),
          .bundleIdentifier = std::move(bundleIdentifier),
          .appName = "App",
          .appPath = "/Applications/App.app",
          .verdict = verdict,
          .lastSeen = {},
          .connectionCount = 0,
          .destinationRules = std::move(destinations)};
}

// One connection and the verdict it must get. A host of nullopt means that no name is known, and
// an empty string is tried as a separate case.
struct Flow {
  const char* name;
  std::optional<std::string> host;
  std::string address;
  std::uint16_t port;
  // nullopt stands for "no rule for this application", which is not the same as ask.
  std::optional<RuleVerdict> expected;
};

void expectVerdicts(const RuleSnapshot& snapshot, const char* bundleIdentifier,
                    const std::vector<Flow>& flows) {
  for (const auto& flow : flows) {
    // EXPECT, not ASSERT, so that one wrong flow does not hide the flows after it.
    EXPECT_EQ(evaluate(snapshot, bundleIdentifier, flow.host, flow.address, flow.port),
              flow.expected)
        << flow.name;
  }
}

TEST(CompiledRulesTest, BundleIdentifiersAreComparedExactly) {
  auto snapshot = compileRules({app("a.b.app", block)});
  EXPECT_EQ(evaluate(snapshot, "a.b.app", "x.com", "1.2.3.4", 443), block);
  // Near misses: other case, a space on either side, a mere prefix, nothing at all. Identifiers
  // are neither trimmed nor lower-cased, although destinations are.
  for (const char* other : {"A.B.App", "a.b.app ", " a.b.app", "a.b", ""}) {
    EXPECT_EQ(evaluate(snapshot, other, "x.com", "1.2.3.4", 443), std::nullopt) << other;
  }
  // An empty rule list gives no verdict rather than a default one, so the caller can still tell
  // that no rule spoke.
  EXPECT_EQ(evaluate(compileRules({}), "a.b.app", "x.com", "1.2.3.4", 443), std::nullopt);
}

TEST(CompiledRulesTest, TheLastRuleForABundleIdentifierWins) {
  // The second a.app replaces the first, so three rules leave two entries, and b.app between them
  // keeps its own verdict.
  auto snapshot = compileRules({app("a.app", block), app("b.app", ask), app("a.app", allow)});
  EXPECT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(evaluate(snapshot, "a.app", std::nullopt, "1.2.3.4", 1), allow);
  EXPECT_EQ(evaluate(snapshot, "b.app", std::nullopt, "1.2.3.4", 1), ask);
}

TEST(CompiledRulesTest, TheFirstMatchingDestinationDecides) {
  auto snapshot = compileRules({app("app", ask,
                                    std::vector{
                                        dest("b.c", allow),
                                        dest("a.b.c", block),
                                        dest("10.0.0.0/8", block, 443),
                                        dest("10.1.0.0/16", allow),
                                        dest("1.2.3.4", block),
                                        dest("1.2.3.5/32", block),
                                        dest(" FE80::1 ", block),
                                        dest("  Shop.Example.ORG\t", block),
                                        dest("trailing.dot.", block),
                                        dest("*.wild.com", block),
                                        dest("", block),
                                        dest("# 9.9.9.9/8", block),
                                        dest("port.zero", block, 0),
                                    })});
  expectVerdicts(
      snapshot, "app",
      {
          {"first match wins over a later, longer one", "a.b.c", "", 80, allow},
          {"no destination matches", "other.org", "8.8.8.8", 80, ask},
          {"a block with its port", std::nullopt, "10.1.2.3", 443, block},
          {"a block on another port falls through", std::nullopt, "10.1.2.3", 80, allow},
          {"and then to the app verdict", std::nullopt, "10.2.2.3", 80, ask},
          {"an exact address", std::nullopt, "1.2.3.4", 80, block},
          {"an exact address written otherwise", std::nullopt, "001.2.3.4", 80, ask},
          {"a /32 address written otherwise", std::nullopt, "001.2.3.5", 80, block},
          {"IPv6 in other case", std::nullopt, "fe80::1", 80, block},
          {"IPv4-mapped is not the IPv4 block", std::nullopt, "::ffff:10.1.2.3", 443, ask},
          {"trimmed, lower-cased destination", "WWW.shop.example.org", "", 80, block},
          {"a destination with a trailing dot", "trailing.dot.", "", 80, ask},
          {"an asterisk is an ordinary character", "x.wild.com", "", 80, ask},
          {"the asterisk name itself", "*.wild.com", "", 80, block},
          {"no host name: only addresses can match", std::nullopt, "9.9.9.9", 80, ask},
          {"an empty host name", "", "9.9.9.9", 80, ask},
          {"port 0 only on port 0", "port.zero", "", 0, block},
          {"port 0 not on another port", "port.zero", "", 1, ask},
      });
}

TEST(CompiledRulesTest, AnApplicationWithoutDestinationsGetsItsVerdict) {
  auto snapshot =
      compileRules({app("none", block), app("empty", block, std::vector<DestinationRule>{})});
  // The second flow has neither name nor usable address, yet the application verdict must still
  // come out.
  for (const char* bundle : {"none", "empty"}) {
    EXPECT_EQ(evaluate(snapshot, bundle, "x.com", "1.1.1.1", 1), block) << bundle;
    EXPECT_EQ(evaluate(snapshot, bundle, std::nullopt, "", 0), block) << bundle;
  }
}

TEST(CompiledRulesTest, DestinationsAreClassifiedOnce) {
  struct Case {
    const char* destination;
    std::optional<std::string> domain;  // else an address destination
  };
  // What decides is the form, not whether the text is usable: a/b and host:80 count as addresses,
  // while 1.2.3, which lacks a fourth part, counts as a domain.
  const Case cases[] = {
      {"Example.COM", "example.com"},
      {" example.com.\t", "example.com."},
      {"\u2003example.com\u00A0", "example.com"},  // Unicode space separators
      {"example.com\n", "example.com\n"},          // line breaks are not trimmed
      {"", ""},
      {"1.2.3.4", std::nullopt},
      {"010.1.2.3", std::nullopt},
      {"1.2.3", "1.2.3"},
      {"10.0.0.0/8", std::nullopt},
      {"a/b", std::nullopt},
      {"::1", std::nullopt},
      {"host:80", std::nullopt},
  };
  for (const auto& c : cases) {
    auto compiled = compileDestination(dest(c.destination, allow, 7));
    EXPECT_EQ(compiled.domain, c.domain) << c.destination;
    // Exactly one of domain and ips is set, whichever kind the destination is.
    EXPECT_EQ(compiled.ips.has_value(), !c.domain.has_value()) << c.destination;
    EXPECT_EQ(compiled.port, 7);
  }
}

TEST(CompiledRulesTest, DomainMatches) {
  struct Case {
    const char* host;
    std::vector<std::string> domains;
    bool expected;
  };
  // The host is lower-cased and loses its trailing dots, while the domains in the set are taken as
  // they stand. The whole name is tried first, empty labels included; parents are then built from
  // the labels that are not empty. So a..b.c finds b.c and also a..b.c, but not a.b.c.
  const Case cases[] = {
      {"b.c", {"b.c"}, true},
      {"a.b.c", {"b.c"}, true},
      {"x.a.b.c", {"b.c"}, true},
      {"A.B.C.", {"b.c"}, true},
      {"a.b.c...", {"b.c"}, true},
      {"xb.c", {"b.c"}, false},  // no label boundary
      {"b.c.d", {"b.c"}, false},
      {"c", {"c"}, true},
      {"b.c", {"c"}, false},  // a single top-level label is never a parent
      {"y.x.b.c", {"b.c"}, true},
      {"a.b.c", {"a.b.c."}, false},  // a destination's trailing dot stays
      {"x.a.b.c", {"*.b.c"}, false},
      {"a..b.c", {"b.c"}, true},  // empty labels are dropped
      {"a.b..c", {"b.c"}, true},
      {".b.c", {"b.c"}, false},  // two labels: only the name itself is tried
      {".b.c", {".b.c"}, true},
      {"a..b.c", {"a..b.c"}, true},
      {"a..b.c", {"a.b.c"}, false},
      {"", {""}, false},
      {"...", {""}, false},
      {"a.b.c", {}, false},
      {"ÉCOLE.fr", {"école.fr"}, true},
      {"www.ÉCOLE.fr", {"école.fr"}, true},
      {"a.b.c", {"x.y", "b.c"}, true},
  };
  for (const auto& c : cases) {
    DomainSet domains(c.domains.begin(), c.domains.end());
    EXPECT_EQ(domainMatches(c.host, domains), c.expected)
        << c.host << " in " << (c.domains.empty() ? "nothing" : c.domains.back());
  }
}

// The definition, step by step, for one domain.
bool referenceMatches(const std::string& hostName, const std::string& domain) {
  // Only the host is normalized; the domain is compared as the caller wrote it.
  std::string name = shared::lowercased(hostName);
  while (name.ends_with('.')) name.pop_back();
  // A name made only of dots ends here, so it does not match even an empty domain.
  if (name.empty()) return false;
  if (name == domain) return true;
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (start <= name.size()) {
    // npos is cut to the name's length, so the last label is still taken; start then becomes size
    // + 1 and ends the loop.
    std::size_t dot = std::min(name.find('.', start), name.size());
    if (dot > start) labels.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  // Starting at 1 leaves out the first label, and the bound keeps at least two labels in each
  // parent: x.a.b.c tries a.b.c and b.c but never c. The addition matters, since size() - 2 would
  // wrap around for a single label.
  for (std::size_t i = 1; i + 2 <= labels.size(); ++i) {
    std::string parent = labels[i];
    for (std::size_t j = i + 1; j < labels.size(); ++j) parent += "." + labels[j];
    if (parent == domain) return true;
  }
  return false;
}

TEST(CompiledRulesTest, BothDomainTestsFollowTheDefinitionOnRandomNames) {
  // A fixed seed, so a failure comes back with the same names on the next run.
  std::mt19937 random(7);
  // Few letters make host and domain meet often, and two dots among five pieces make empty labels
  // and trailing dots common. The names are 0 to 8 characters long.
  const char pieces[] = {'a', 'b', '.', '.', 'A'};
  auto randomName = [&] {
    std::string name;
    for (std::size_t n = random() % 9; n > 0; --n) name += pieces[random() % sizeof pieces];
    return name;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string host = randomName();
    // The domain is lower-cased because the matchers expect it that way; the host keeps its
    // capitals to test the folding.
    std::string domain = shared::lowercased(randomName());
    bool expected = referenceMatches(host, domain);
    ASSERT_EQ(HostName(host).isWithin(domain), expected) << "'" << host << "' '" << domain << "'";
    ASSERT_EQ(domainMatches(host, DomainSet{domain}), expected)
        << "'" << host << "' '" << domain << "'";
  }
}

}  // namespace
}  // namespace velto::flowsieve
