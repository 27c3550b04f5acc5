/*
 * Tests RuleBook, the companion's editable form of rules.json: edits set verdicts and lifetimes,
 * encode writes the JSON, and both RuleBook::decode and FlowSieve's decodeRules must read it.
 * Times are passed in relative to a fixed kNow, so the outcome does not depend on when the tests
 * run. Lifetimes have to survive the file, which is why expiry is tried on books that were decoded
 * and not on the ones just edited.
 */
#include <gtest/gtest.h>

#include "companion/RuleBook.h"
#include "flowsieve/rules/RuleDocuments.h"

namespace velto::companion {
namespace {

using namespace std::chrono_literals;
using flowsieve::RuleVerdict;

const auto kNow = std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + 9h;
const AppName kCurl{"/usr/bin/curl", "curl", "/usr/bin/curl"};
const AppName kWget{"/usr/bin/wget", "wget", "/usr/bin/wget"};

// Reduces a book to the plain rules FlowSieve knows, which can be compared with what its decoder
// returns.
std::vector<flowsieve::AppRule> appRules(const RuleBook& book) {
  std::vector<flowsieve::AppRule> rules;
  for (const auto& app : book.apps()) rules.push_back(app.appRule());
  return rules;
}

RuleBook roundTrip(const RuleBook& book) {
  auto decoded = RuleBook::decode(book.encode());
  EXPECT_TRUE(decoded.has_value()) << book.encode();
  // After a failed decode the caller gets an empty book, so it goes on to fail its own checks and
  // does not read an empty optional.
  return decoded.value_or(RuleBook{});
}

TEST(RuleBookTest, FlowSieveDecodesWhatItWritesUnchanged) {
  RuleBook book;
  // The edits mix the three kinds of lifetime, a port, no port and port 0, an address range, and a
  // path with a quote that JSON must escape.
  book.setAppVerdict(kCurl, RuleVerdict::block, Lifetime::forever(), kNow);
  book.setDestinationVerdict(kCurl, "API.Example.com", 443, RuleVerdict::allow,
                             Lifetime::until(kNow + 5min), kNow);
  book.setDestinationVerdict(kCurl, "10.0.0.0/8", std::nullopt, RuleVerdict::ask,
                             Lifetime::session(), kNow);
  book.setAppVerdict(kWget, RuleVerdict::allow, Lifetime::until(kNow + 1h), kNow);
  book.setDestinationVerdict({"/opt/a|b\"c/d", "d", "/opt/a|b\"c/d"}, "x.test", 0,
                             RuleVerdict::block, Lifetime::forever(), kNow);

  std::string bytes = book.encode();
  auto decoded = flowsieve::decodeRules(bytes);
  ASSERT_TRUE(decoded.has_value()) << bytes;
  EXPECT_EQ(*decoded, appRules(book));
  // The keys FlowSieve reads are written as its own encoder writes them.
  EXPECT_EQ(flowsieve::encodeRules(*decoded), flowsieve::encodeRules(appRules(book)));

  RuleBook again = roundTrip(book);
  ASSERT_EQ(again.apps().size(), book.apps().size());
  for (std::size_t i = 0; i < book.apps().size(); ++i) {
    const auto& a = book.apps()[i];
    const auto& b = again.apps()[i];
    EXPECT_EQ(b.appRule(), a.appRule());
    // Equal app rules say nothing about lifetimes, so the companion's own fields are compared one
    // by one.
    EXPECT_EQ(b.verdictLifetime, a.verdictLifetime);
    EXPECT_EQ(b.verdictBefore, a.verdictBefore);
    EXPECT_EQ(b.holdsOnlyExceptions, a.holdsOnlyExceptions);
    ASSERT_EQ(b.destinations.size(), a.destinations.size());
    for (std::size_t d = 0; d < a.destinations.size(); ++d)
      EXPECT_EQ(b.destinations[d].lifetime, a.destinations[d].lifetime);
  }
  // Reading and writing without an edit gives the same bytes, so a file does not drift each time
  // it passes through the companion.
  EXPECT_EQ(again.encode(), bytes);
}

TEST(RuleBookTest, RefusesWhatFlowSieveRefuses) {
  // The last two are complete but for one fault each: the first of them has no appPath, the other
  // a capitalised verdict.
  const char* cases[] = {
      "",
      "{}",
      "[{\"id\":\"not-a-uuid\"}]",
      R"([{"id":"7A3C9F00-0000-4000-8000-000000000001","bundleIdentifier":"/usr/bin/curl",
          "appName":"curl","verdict":"allow","lastSeen":"2026-12-18T09:00:00Z",
          "connectionCount":0}])",
      R"([{"id":"7A3C9F00-0000-4000-8000-000000000001","bundleIdentifier":"/usr/bin/curl",
          "appName":"curl","appPath":"/usr/bin/curl","verdict":"Allow",
          "lastSeen":"2026-12-18T09:00:00Z","connectionCount":0}])",
  };
  for (const char* bytes : cases) {
    SCOPED_TRACE(bytes);
    // This line checks that FlowSieve really refuses the text; without it the companion could be
    // stricter than the daemon and the test would still pass.
    EXPECT_FALSE(flowsieve::decodeRules(bytes).has_value());
    EXPECT_FALSE(RuleBook::decode(bytes).has_value());
  }
}

TEST(RuleBookTest, LifetimeKeysThatCannotBeReadMakeARuleLastForever) {
  // The rule itself is valid. Only the three lifetime keys are wrong: a number for a time, a
  // string for a flag and a verdict that does not exist.
  std::string bytes = R"([{"id":"7A3C9F00-0000-4000-8000-000000000001",
      "bundleIdentifier":"/usr/bin/curl","appName":"curl","appPath":"/usr/bin/curl",
      "verdict":"allow","lastSeen":"2026-12-18T09:00:00Z","connectionCount":0,
      "expires":17,"whileCompanionRuns":"yes","verdictBefore":"maybe"}])";
  auto book = RuleBook::decode(bytes);
  ASSERT_TRUE(book.has_value());
  ASSERT_EQ(book->apps().size(), 1u);
  EXPECT_TRUE(book->apps()[0].verdictLifetime.isForever());
  // Some ten years later and with no companion running, so both of the ways a rule can end are
  // tried at once.
  EXPECT_EQ(book->expire(kNow + std::chrono::days(3650), false), 0u);
  EXPECT_EQ(book->apps()[0].rule.verdict, RuleVerdict::allow);
}

// What stays after the clock passes, for rules made in different orders.
TEST(RuleBookTest, RulesEndWithTheirLifetime) {
  struct Case {
    const char* name;
    std::function<void(RuleBook&)> make;
    std::chrono::seconds later;
    bool companionRunning;
    std::size_t ended;
    // The curl rule afterwards: nothing (no rule) or its verdict and number of exceptions.
    std::optional<std::pair<RuleVerdict, std::size_t>> after;
  };
  const Case cases[] = {
      {"a temporary verdict over no rule goes with it",
       [](RuleBook& b) {
         // Five minutes later is the exact end, and the rule is already gone then; the next case,
         // one second earlier, still finds it.
         b.setAppVerdict(kCurl, RuleVerdict::allow, Lifetime::until(kNow + 5min), kNow);
       },
       5min, true, 1, std::nullopt},
      {"one second early it still holds",
       [](RuleBook& b) {
         b.setAppVerdict(kCurl, RuleVerdict::allow, Lifetime::until(kNow + 5min), kNow);
       },
       5min - 1s, true, 0, std::pair{RuleVerdict::allow, 0u}},
      {"a temporary verdict over a lasting one returns to it",
       [](RuleBook& b) {
         // Three verdicts are stacked: block for good, allow for 1 h, ask for 2 h. After 2 h only
         // one ending is counted and block is back, so the second temporary verdict replaced the
         // first and still returns to the lasting one, not to allow.
         b.setAppVerdict(kCurl, RuleVerdict::block, Lifetime::forever(), kNow);
         b.setAppVerdict(kCurl, RuleVerdict::allow, Lifetime::until(kNow + 1h), kNow);
         b.setAppVerdict(kCurl, RuleVerdict::ask, Lifetime::until(kNow + 2h), kNow);
       },
       2h, true, 1, std::pair{RuleVerdict::block, 0u}},
      {"a temporary verdict over exceptions leaves the exceptions",
       [](RuleBook& b) {
         b.setDestinationVerdict(kCurl, "a.test", std::nullopt, RuleVerdict::block,
                                 Lifetime::forever(), kNow);
         // The app had an exception but no verdict of its own before this, so what remains is ask
         // with that one exception.
         b.setAppVerdict(kCurl, RuleVerdict::allow, Lifetime::until(kNow + 1h), kNow);
       },
       1h, true, 1, std::pair{RuleVerdict::ask, 1u}},
      {"an exception ends alone and its holder goes with the last one",
       [](RuleBook& b) {
         // Two things disappear, the exception and the entry made to hold it, but only the
         // exception counts as ended.
         b.setDestinationVerdict(kCurl, "a.test", std::nullopt, RuleVerdict::block,
                                 Lifetime::until(kNow + 5min), kNow);
       },
       1h, true, 1, std::nullopt},
      {"a session rule lasts while a companion runs",
       [](RuleBook& b) {
         // Thirty days pass and nothing ends: for a session rule the clock does not matter while a
         // companion runs.
         b.setDestinationVerdict(kCurl, "a.test", 443, RuleVerdict::allow, Lifetime::session(),
                                 kNow);
       },
       std::chrono::days(30), true, 0, std::pair{RuleVerdict::ask, 1u}},
      {"a session rule ends when none runs",
       [](RuleBook& b) {
         // No time passes in this case. The missing companion alone ends a.test, and the lasting
         // b.test keeps the entry in place.
         b.setDestinationVerdict(kCurl, "a.test", 443, RuleVerdict::allow, Lifetime::session(),
                                 kNow);
         b.setDestinationVerdict(kCurl, "b.test", 443, RuleVerdict::allow, Lifetime::forever(),
                                 kNow);
       },
       0s, false, 1, std::pair{RuleVerdict::ask, 1u}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuleBook book;
    c.make(book);
    // The lifetimes survive the file: the ending is decided on what was read back.
    RuleBook read = roundTrip(book);
    EXPECT_EQ(read.expire(kNow + c.later, c.companionRunning), c.ended);
    const BookApp* curl = read.find(kCurl.identifier);
    // No value in `after` means the whole entry must be gone, not merely be left without
    // exceptions.
    if (!c.after) {
      EXPECT_EQ(curl, nullptr);
      continue;
    }
    ASSERT_NE(curl, nullptr);
    EXPECT_EQ(curl->rule.verdict, c.after->first);
    EXPECT_EQ(curl->destinations.size(), c.after->second);
  }
}

TEST(RuleBookTest, TheLatestDecisionForADestinationComesFirstAndReplacesTheOld) {
  RuleBook book;
  book.setDestinationVerdict(kCurl, "a.test", 443, RuleVerdict::block, Lifetime::forever(), kNow);
  book.setDestinationVerdict(kCurl, "b.test", std::nullopt, RuleVerdict::block, Lifetime::forever(),
                             kNow);
  // Host names are compared without regard to case, so this is the same destination and port as
  // the first decision. It replaces that one and moves ahead of b.test, leaving two rules and not
  // three.
  book.setDestinationVerdict(kCurl, "A.TEST", 443, RuleVerdict::allow, Lifetime::forever(), kNow);
  auto rule = book.find(kCurl.identifier)->appRule();
  ASSERT_TRUE(rule.destinationRules.has_value());
  ASSERT_EQ(rule.destinationRules->size(), 2u);
  EXPECT_EQ((*rule.destinationRules)[0].destination, "a.test");
  EXPECT_EQ((*rule.destinationRules)[0].verdict, RuleVerdict::allow);
  EXPECT_EQ((*rule.destinationRules)[1].destination, "b.test");

  EXPECT_EQ(book.removeDestination(kCurl.identifier, "B.test", std::nullopt), 1u);
  // The port is part of the match: asking for port 80 leaves the rule for 443 alone and reports 0
  // removed.
  EXPECT_EQ(book.removeDestination(kCurl.identifier, "a.test", 80), 0u);
  EXPECT_EQ(book.removeDestination(kCurl.identifier, "a.test", 443), 1u);
  // Made only for its exceptions, the rule goes with the last of them.
  EXPECT_EQ(book.find(kCurl.identifier), nullptr);
}

TEST(RuleBookTest, EditsGoToTheRuleFlowSieveApplies) {
  // FlowSieve keeps the last of two rules for one program.
  std::string bytes = R"([
    {"id":"7A3C9F00-0000-4000-8000-000000000001","bundleIdentifier":"/usr/bin/curl",
     "appName":"curl","appPath":"/usr/bin/curl","verdict":"allow",
     "lastSeen":"2026-12-18T09:00:00Z","connectionCount":0},
    {"id":"7A3C9F00-0000-4000-8000-000000000002","bundleIdentifier":"/usr/bin/curl",
     "appName":"curl","appPath":"/usr/bin/curl","verdict":"ask",
     "lastSeen":"2026-12-18T09:00:00Z","connectionCount":3,"destinationRules":[]}])";
  auto book = RuleBook::decode(bytes);
  ASSERT_TRUE(book.has_value());
  // Both entries carry curl's identifier, so the edit has to choose. Changing the first would have
  // no effect, since FlowSieve goes by the last.
  book->setAppVerdict(kCurl, RuleVerdict::block, Lifetime::forever(), kNow);
  auto rules = flowsieve::decodeRules(book->encode());
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].verdict, RuleVerdict::allow);
  EXPECT_EQ((*rules)[1].verdict, RuleVerdict::block);
  // The count of 3 was in the file, so changing a verdict must keep the rest of the entry.
  EXPECT_EQ((*rules)[1].connectionCount, 3);
  // An empty list stays a list: absent and empty differ for the codec.
  EXPECT_EQ((*rules)[1].destinationRules, std::optional<std::vector<flowsieve::DestinationRule>>(
                                              std::vector<flowsieve::DestinationRule>{}));
}

}  // namespace
}  // namespace velto::companion
