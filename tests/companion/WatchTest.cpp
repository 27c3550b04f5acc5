/*
 * Drives Watch without a terminal: the tests put request or log files into the store's directory,
 * call refresh(), press keys and join the lines of render() into one text. The time passed in
 * comes from the fixture's clock, which moves only through advance() here, so countdowns and
 * expiry times can be compared exactly. Outcomes are read back from the response file, from
 * rules.json and from message().
 */
#include <gtest/gtest.h>

#include "companion/RuleBook.h"
#include "companion/Watch.h"
#include "flowsieve/prompting/PromptRequest.h"
#include "flowsieve/prompting/PromptResponse.h"
#include "flowsieve/rules/RuleDocuments.h"
#include "tests/companion/CompanionFixture.h"
#include "tests/companion/PromptRequests.h"

namespace velto::companion {
namespace {

using namespace std::chrono_literals;
using flowsieve::PromptScope;
using flowsieve::RuleVerdict;

class WatchTest : public testing::CompanionFixture {
 protected:
  // Dated by the fixture's clock, so the full 35 s remain when it is first shown. No notification
  // is posted; the test calls refresh() itself.
  flowsieve::PromptRequest ask(const std::string& host) {
    auto request = testing::promptAbout("/usr/bin/curl", host, now());
    writeFile(testing::requestFileName(request), request.encode().value());
    return request;
  }

  // Gives nothing both when there is no response file and when its content does not decode.
  std::optional<flowsieve::PromptResponse> response(const flowsieve::PromptRequest& request) {
    auto bytes =
        platform::files::readFile(directory_ / ("response-" + request.flowID.toString() + ".json"));
    return bytes ? flowsieve::PromptResponse::decode(*bytes) : std::nullopt;
  }

  // Rows come before columns here, while the too-small message prints columns first. The defaults
  // are well above the minimum of 12 rows and 60 columns.
  std::string screen(Watch& watch, int rows = 30, int columns = 120) {
    std::string text;
    for (const auto& line : watch.render(rows, columns, now()).lines) text += line + "\n";
    return text;
  }

  Watch watch_{store_};
};

TEST_F(WatchTest, SingleKeysAnswerOnceOrRememberForTheHostOrTheProgram) {
  struct Case {
    std::string keys;  // the last one answers
    RuleVerdict verdict;
    // Nothing means the answer holds once and must leave no rules.json behind.
    std::optional<PromptScope> scope;
    // The curl rule afterwards: its own verdict (nothing: only exceptions) and exceptions.
    std::optional<std::optional<RuleVerdict>> rule;
    std::size_t exceptions;
    std::optional<std::chrono::seconds> lasts;  // nothing: forever
  };
  // In the rule column std::nullopt means no rule at all, while an empty
  // std::optional<RuleVerdict> means a rule without a verdict of its own. For example "ttD"
  // presses t twice, which selects 5 minutes, and D then blocks the host: one rule, one exception,
  // expiring 5 minutes from now.
  const Case cases[] = {
      {"a", RuleVerdict::allow, std::nullopt, std::nullopt, 0, std::nullopt},
      {"b", RuleVerdict::block, std::nullopt, std::nullopt, 0, std::nullopt},
      {"d", RuleVerdict::allow, PromptScope::destination, std::optional<RuleVerdict>(), 1,
       std::nullopt},
      {"ttD", RuleVerdict::block, PromptScope::destination, std::optional<RuleVerdict>(), 1, 5min},
      {"tttp", RuleVerdict::allow, PromptScope::app, RuleVerdict::allow, 0, 1h},
      {"ttttP", RuleVerdict::block, PromptScope::app, RuleVerdict::block, 0, std::chrono::days(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // Each case starts without rules and with a new Watch, so neither an earlier rule nor a
    // lifetime chosen with t carries over into the count of one.
    std::filesystem::remove(directory_ / "rules.json");
    Watch watch(store_);
    auto request = ask("www.example.test");
    watch.refresh(now());
    EXPECT_NE(screen(watch).find("curl (/usr/bin/curl) -> www.example.test [192.0.2.10]:443 TCP  "
                                 "35 s left"),
              std::string::npos)
        << screen(watch);
    for (char key : c.keys) EXPECT_TRUE(watch.press(key, now()));
    EXPECT_EQ(response(request),
              (flowsieve::PromptResponse{request.flowID, c.verdict, c.scope.has_value(), c.scope}));
    auto rules = flowsieve::decodeRules(readFile("rules.json"));
    if (!c.rule) {
      EXPECT_FALSE(std::filesystem::exists(directory_ / "rules.json"));
    } else {
      ASSERT_TRUE(rules.has_value());
      ASSERT_EQ(rules->size(), 1u);
      if (*c.rule) {
        EXPECT_EQ((*rules)[0].verdict, **c.rule);
      }
      EXPECT_EQ(
          (*rules)[0].destinationRules.value_or(std::vector<flowsieve::DestinationRule>{}).size(),
          c.exceptions);
      // The same file is read a second time through RuleBook for the lifetime. It belongs to the
      // exception when the host was remembered and to the rule's own verdict when the program was.
      auto book = RuleBook::decode(readFile("rules.json"));
      const BookApp& app = book->apps()[0];
      const Lifetime& lifetime = c.exceptions ? app.destinations[0].lifetime : app.verdictLifetime;
      EXPECT_EQ(lifetime.expires, c.lasts ? std::optional(now() + *c.lasts) : std::nullopt);
    }
    // Answered: it no longer shows while FlowSieve has yet to remove the request.
    watch.refresh(now());
    EXPECT_NE(screen(watch).find("No open prompts."), std::string::npos);
    // Stands in for FlowSieve removing the request; otherwise it would still be in the directory
    // when the next case's new Watch reads it.
    std::filesystem::remove(directory_ / ("prompt-" + request.flowID.toString() + ".json"));
  }
}

TEST_F(WatchTest, APromptThatTimedOutNeverBecomesARule) {
  auto request = ask("late.test");
  watch_.refresh(now());
  // render() counts down from the time it is given, without another refresh: 35 - 34 leaves 1 s,
  // and at exactly 35 s the prompt has timed out. D would have remembered a block a second
  // earlier.
  advance(34s);
  EXPECT_NE(screen(watch_).find("1 s left"), std::string::npos);
  advance(1s);
  EXPECT_NE(screen(watch_).find("timed out"), std::string::npos);
  watch_.press('D', now());
  EXPECT_NE(watch_.message().find("No rule was made"), std::string::npos) << watch_.message();
  EXPECT_FALSE(response(request).has_value());
  EXPECT_FALSE(std::filesystem::exists(directory_ / "rules.json"));
}

TEST_F(WatchTest, ALineOfTheFeedBecomesARule) {
  // The two logs are merged newest first: curl at 09:00:00, the blocked name at 08:59:30, then
  // wget at 08:59:00, although wget comes first in its file.
  writeFile("recent-connections.log",
            "2026-12-18T08:59:00Z|/usr/bin/wget|wget|old.test|80|allow\n"
            "2026-12-18T09:00:00Z|/usr/bin/curl|curl|tracker.test|443|allow\n");
  writeFile("dns-blocks.log", "2026-12-18T08:59:30Z|unknown|unknown|ads.test|53|block\n");
  watch_.refresh(now());
  std::string shown = screen(watch_);
  EXPECT_LT(shown.find("curl -> tracker.test:443 allow"),
            shown.find("DNS unknown asked for ads.test"));
  EXPECT_LT(shown.find("DNS unknown asked for ads.test"), shown.find("wget -> old.test:80 allow"));
  // Tab moves from the prompts to the feed, where the newest line is selected. There b makes a
  // lasting exception for that line's host, whereas on a prompt it answers just once.
  watch_.press('\t', now());
  watch_.press('b', now());
  auto rules = flowsieve::decodeRules(readFile("rules.json"));
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].bundleIdentifier, "/usr/bin/curl");
  EXPECT_EQ((*rules)[0].destinationRules->at(0).destination, "tracker.test");
  EXPECT_EQ((*rules)[0].destinationRules->at(0).verdict, RuleVerdict::block);
  // A blocked name has no program to make a rule for.
  watch_.press('j', now());
  watch_.press('a', now());
  EXPECT_NE(watch_.message().find("no"), std::string::npos);
  EXPECT_EQ(flowsieve::decodeRules(readFile("rules.json"))->size(), 1u);
}

TEST_F(WatchTest, ATerminalTooSmallSaysSo) {
  // Each pair falls one short in a single dimension, so either alone must trigger the message; 12
  // rows by 60 columns is just enough.
  for (auto [rows, columns] : {std::pair{11, 120}, std::pair{30, 59}}) {
    std::string shown = screen(watch_, rows, columns);
    // Compares only the text before "Make", leaving the wording after it open.
    EXPECT_EQ(shown.substr(0, shown.find("Make")),
              "Terminal too small: " + std::to_string(columns) + "x" + std::to_string(rows) +
                  ".\nvelto needs at least 60x12.\n");
  }
  EXPECT_FALSE(screen(watch_, 12, 60).starts_with("Terminal too small"));
}

}  // namespace
}  // namespace velto::companion
