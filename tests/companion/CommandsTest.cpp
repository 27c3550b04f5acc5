/*
 * Runs the companion's command lines against a temporary shared directory and checks exit status,
 * printed text, the files left behind and the notifications posted. A test plants files or
 * prompts, moves the fixture's clock where time matters, calls velto and decodes the results with
 * FlowSieve's own codecs, so both sides must agree on the format. Post counts add up over a whole
 * test, so a later check compares a total and not the effect of one command. The serve test calls
 * Server directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "companion/Serve.h"
#include "flowsieve/prompting/PromptRequest.h"
#include "flowsieve/prompting/PromptResponse.h"
#include "flowsieve/rules/RuleDocuments.h"
#include "tests/companion/CompanionFixture.h"
#include "tests/companion/PromptRequests.h"

namespace velto::companion {
namespace {

using namespace std::chrono_literals;
using flowsieve::RuleVerdict;
using testing::CompanionFixture;

constexpr const char* kRulesUpdated = "com.tunmo.Velto.rulesUpdated";
constexpr const char* kPromptAnswered = "com.tunmo.Velto.promptAnswered";
constexpr const char* kBlocklistUpdated = "com.tunmo.Velto.blocklistUpdated";

class CommandsTest : public CompanionFixture {
 protected:
  std::vector<flowsieve::AppRule> rules() {
    // A missing file and one that does not decode both come back as an empty list, so a test that
    // must tell them apart looks at the file itself.
    return flowsieve::decodeRules(readFile("rules.json"))
        .value_or(std::vector<flowsieve::AppRule>{});
  }

  // A prompt as FlowSieve asks it, at the current time.
  flowsieve::PromptRequest ask(const std::string& app, const std::string& host) {
    auto request = testing::promptAbout(app, host, now());
    writeFile(testing::requestFileName(request), request.encode().value());
    return request;
  }

  std::vector<flowsieve::PromptResponse> responses() {
    std::vector<flowsieve::PromptResponse> result;
    auto names =
        platform::files::listDirectory(directory_.path()).value_or(std::vector<std::string>{});
    for (const auto& name : names) {
      // Requests and rule files share this directory, so the prefix picks out the answers. One
      // that does not decode fails the test, but the others are still collected.
      if (!name.starts_with("response-")) continue;
      auto response = flowsieve::PromptResponse::decode(readFile(name));
      EXPECT_TRUE(response.has_value()) << name;
      if (response) result.push_back(*response);
    }
    return result;
  }
};

TEST_F(CommandsTest, AProgramIsNamedByItsCanonicalPathHoweverItIsGiven) {
  std::filesystem::create_symlink("/usr/bin/curl", directory_ / "link-to-curl");
  // The expected path is asked of the file system because /usr/bin/curl may itself be a link on
  // the machine that runs the test.
  std::string canonical = std::filesystem::canonical("/usr/bin/curl").string();
  for (const std::string& given :
       std::vector<std::string>{"curl", "/usr/bin/curl", (directory_ / "link-to-curl").string(),
                                std::string("/usr/bin/../bin/curl")}) {
    SCOPED_TRACE(given);
    auto run = velto({"rules", "block", given});
    EXPECT_EQ(run.status, kSuccess) << run.err;
    auto written = rules();
    // The rounds share one rules file. If two spellings gave different identifiers, a later round
    // would find two rules here.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].bundleIdentifier, canonical);
    EXPECT_EQ(written[0].appPath, canonical);
    EXPECT_EQ(written[0].verdict, RuleVerdict::block);
  }
  // Four runs post four times although the last three repeat the same verdict: setting a rule
  // again still counts as an update.
  EXPECT_EQ(posts(kRulesUpdated), 4u);
  EXPECT_EQ(velto({"rules", "allow", "no-such-program-anywhere"}).status, kFailure);
}

TEST_F(CommandsTest, ARulesFileFlowSieveCannotReadIsNeverOverwritten) {
  std::filesystem::path elsewhere = directory_ / "elsewhere.json";
  ASSERT_TRUE(platform::files::writeAtomically(elsewhere, "[]"));
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"not JSON", [&] { writeFile("rules.json", "[{"); }},
      {"a capitalised verdict",
       [&] {
         writeFile("rules.json", R"([{"id":"7A3C9F00-0000-4000-8000-000000000001",
           "bundleIdentifier":"/usr/bin/curl","appName":"curl","appPath":"/usr/bin/curl",
           "verdict":"Block","lastSeen":"2026-12-18T09:00:00Z","connectionCount":0}])");
       }},
      {"a link to another file",
       [&] {
         // create_symlink throws when the name is taken, and the case before this one left a file
         // there.
         std::filesystem::remove(directory_ / "rules.json");
         std::filesystem::create_symlink(elsewhere, directory_ / "rules.json");
       }},
  };
  // Listing belongs here too: it must report an unreadable file with the same status as an edit,
  // not show an empty list.
  const std::vector<std::vector<std::string>> edits = {
      {"rules", "allow", "curl"},
      {"rules", "remove", "curl"},
      {"rules", "list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    std::string before = readFile("rules.json");
    for (const auto& edit : edits) {
      auto run = velto(edit);
      EXPECT_EQ(run.status, kRulesUnreadable);
      EXPECT_NE(run.err.find("rules.json"), std::string::npos) << run.err;
      EXPECT_EQ(readFile("rules.json"), before);
    }
    EXPECT_EQ(posts(kRulesUpdated), 0u);
  }
  // Starting over replaces the link itself, never the file it points to, and keeps nothing it
  // could not read; a bad file is kept as it was.
  auto reset = velto({"rules", "allow", "curl", "--reset"});
  EXPECT_EQ(reset.status, kSuccess) << reset.err;
  EXPECT_FALSE(std::filesystem::is_symlink(directory_ / "rules.json"));
  EXPECT_EQ(platform::files::readFile(elsewhere), std::optional<std::string>("[]"));
  EXPECT_EQ(rules().size(), 1u);

  writeFile("rules.json", "[{");
  EXPECT_EQ(velto({"rules", "block", "curl", "--reset"}).status, kSuccess);
  EXPECT_EQ(readFile("rules.json.unreadable"), "[{");
}

TEST_F(CommandsTest, TemporaryRulesAreGoneAtTheNextStartAfterTheirEnd) {
  // The session rule below lasts only while a companion seems alive; without this fresh file the
  // next command would end it.
  keepAlive();
  ASSERT_EQ(velto({"rules", "allow", "curl", "--for", "5m"}).status, kSuccess);
  ASSERT_EQ(velto({"rules", "block", "curl", "--host", "ads.test", "--for", "1h"}).status,
            kSuccess);
  ASSERT_EQ(velto({"rules", "allow", "curl", "--host", "ok.test", "--for", "session"}).status,
            kSuccess);
  // Taken after the three edits, so the later checks count only what expiry writes.
  std::size_t written = posts(kRulesUpdated);

  // This is 4 min 59 s after the rules were made, one second short of the shortest lifetime.
  advance(5min - 1s);
  keepAlive();
  EXPECT_EQ(velto({"rules", "list"}).status, kSuccess);
  EXPECT_EQ(posts(kRulesUpdated), written) << "nothing ended, nothing written";

  // The machine slept through the end: the first command after it ends the rule.
  advance(1s);
  keepAlive();
  velto({"rules", "list"});
  EXPECT_EQ(posts(kRulesUpdated), written + 1);
  auto after = rules();
  ASSERT_EQ(after.size(), 1u);
  // The app's own verdict ended with no earlier one to return to, so it falls back to ask. The
  // entry stays because it still holds two exceptions.
  EXPECT_EQ(after[0].verdict, RuleVerdict::ask);
  ASSERT_TRUE(after[0].destinationRules.has_value());
  EXPECT_EQ(after[0].destinationRules->size(), 2u);

  // No companion has kept "prompter-alive" fresh for 45 s: the session rule ends too.
  advance(45s);
  velto({"rules", "list"});
  after = rules();
  ASSERT_EQ(after.size(), 1u);
  ASSERT_EQ(after[0].destinationRules->size(), 1u);
  EXPECT_EQ((*after[0].destinationRules)[0].destination, "ads.test");

  // The clock now stands 1 h 5 min 45 s after the start, past the hour given to ads.test. With its
  // last exception gone, the app's entry goes as well.
  advance(1h);
  velto({"rules", "list"});
  EXPECT_TRUE(rules().empty());
}

TEST_F(CommandsTest, AnAnsweredPromptReachesFlowSieveAndARememberedOneBecomesARule) {
  auto first = ask("/usr/bin/curl", "www.example.test");
  advance(1s);
  auto second = ask("/usr/bin/curl", "other.test");
  auto listed = velto({"prompts", "list", "--json"});
  auto list = nlohmann::json::parse(listed.out);
  ASSERT_EQ(list.size(), 2u);
  // A prompt stays open for 35 s. The first was asked one second before the second, so it shows 34
  // and the newer one still shows 35.
  EXPECT_EQ(list[0]["secondsLeft"], 34);
  EXPECT_EQ(list[0]["host"], "www.example.test");
  EXPECT_EQ(list[1]["secondsLeft"], 35);

  advance(3s);
  // The first eight characters of the flow ID are enough to name the prompt; the second answer
  // below gives the whole ID.
  auto run = velto({"prompts", "answer", first.flowID.toString().substr(0, 8), "block",
                    "--remember", "destination", "--for", "1h"});
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_EQ(posts(kPromptAnswered), 1u);
  auto answers = responses();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], (flowsieve::PromptResponse{first.flowID, RuleVerdict::block, true,
                                                   flowsieve::PromptScope::destination}));
  // One command has two results: the response FlowSieve waits for, and a rule that holds the
  // verdict for this host as an exception of the app.
  auto written = rules();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].bundleIdentifier, "/usr/bin/curl");
  ASSERT_TRUE(written[0].destinationRules.has_value());
  EXPECT_EQ((*written[0].destinationRules)[0].destination, "www.example.test");
  EXPECT_EQ((*written[0].destinationRules)[0].verdict, RuleVerdict::block);

  run = velto({"prompts", "answer", second.flowID.toString(), "allow"});
  EXPECT_EQ(run.status, kSuccess) << run.err;
  EXPECT_EQ(responses().size(), 2u);
  EXPECT_EQ(posts(kRulesUpdated), 1u) << "an answer without --remember writes no rule";
}

TEST_F(CommandsTest, APromptThatTimedOutNeverBecomesARule) {
  auto request = ask("/usr/bin/curl", "late.test");
  auto gone = ask("/usr/bin/wget", "gone.test");
  // Removing the request file plays the part of FlowSieve closing the prompt.
  std::filesystem::remove(directory_ / ("prompt-" + gone.flowID.toString() + ".json"));
  // Exactly the 35 s a new prompt has, so zero seconds remain and the limit itself already counts
  // as too late.
  advance(35s);
  struct Case {
    const char* name;
    std::string id;
  };
  for (const auto& c : {Case{"past its backstop", request.flowID.toString()},
                        Case{"closed by FlowSieve", gone.flowID.toString()},
                        Case{"never asked", platform::Uuid::random().toString()}}) {
    SCOPED_TRACE(c.name);
    auto run = velto({"prompts", "answer", c.id, "allow", "--remember", "app"});
    EXPECT_EQ(run.status, kFailure);
  }
  EXPECT_TRUE(responses().empty());
  // Each command asked to remember its answer, so a missing rules file shows that the refusal came
  // before any rule was written.
  EXPECT_FALSE(std::filesystem::exists(directory_ / "rules.json"));
  EXPECT_EQ(posts(kPromptAnswered), 0u);
}

TEST_F(CommandsTest, ServeAnswersEachPromptOnceAndRemembersNothing) {
  std::ostringstream log;
  Server server(store_, RuleVerdict::block, log);
  auto first = ask("/usr/bin/curl", "a.test");
  EXPECT_EQ(server.answerOpen(now()), 1u);
  // FlowSieve has not read the answer yet: the request is still there, and not answered again.
  EXPECT_EQ(server.answerOpen(now()), 0u);
  ask("/usr/bin/curl", "b.test");
  // The name is that of a prompt but the content is not. The next pass must step over it and still
  // answer b.test, which gives a count of 1.
  writeFile("prompt-00000000-0000-4000-8000-000000000000.json", "{not a prompt");
  EXPECT_EQ(server.answerOpen(now()), 1u);
  EXPECT_EQ(posts(kPromptAnswered), 2u);
  for (const auto& response : responses()) {
    EXPECT_EQ(response.verdict, RuleVerdict::block);
    EXPECT_FALSE(response.remember);
  }
  EXPECT_FALSE(std::filesystem::exists(directory_ / "rules.json"));
  // The address and port come from promptAbout, which gives the same ones to each request.
  EXPECT_NE(log.str().find("block curl (/usr/bin/curl) -> a.test [192.0.2.10]:443 TCP"),
            std::string::npos)
      << log.str();
}

TEST_F(CommandsTest, StatusSaysWhetherAnythingEnforces) {
  writeFile("filter-stats.json", R"({"blocked":2,"allowed":5,"updated":787741200})");
  auto idle = velto({"status"});
  // The saved counters are still printed while no daemon runs, so the exit status is what tells a
  // script that nothing is enforced.
  EXPECT_EQ(idle.status, kFilterNotRunning);
  EXPECT_NE(idle.out.find("Nothing is enforcing"), std::string::npos) << idle.out;
  EXPECT_NE(idle.out.find("5 connections allowed, 2 blocked"), std::string::npos) << idle.out;
  // One running daemon is enough for success; the JSON then reports each of them separately.
  processes_.running.insert("flowsieve");
  auto running = velto({"status", "--json"});
  EXPECT_EQ(running.status, kSuccess);
  auto json = nlohmann::json::parse(running.out);
  EXPECT_EQ(json["flowsieve"], true);
  EXPECT_EQ(json["namesieve"], false);
  EXPECT_EQ(json["filterStats"]["blocked"], 2);
}

TEST_F(CommandsTest, ListEditsWriteWhatTheDaemonsReadAndAnnounceIt) {
  writeFile("hosts-blocklist.txt", "# mine\nkeep.test\n");
  // One line for each outcome: a.test is new, keep.test is already listed, the third line carries
  // an option and the fourth holds a space. That makes 2 names taken (1 added, 1 known) and 2
  // lines skipped.
  writeFile("paste.txt", "0.0.0.0 a.test\n0.0.0.0 keep.test\n||b.test^$popup\nbad name\n");
  auto imported = velto({"hosts", "import", (directory_ / "paste.txt").string()});
  EXPECT_EQ(imported.status, kSuccess) << imported.err;
  EXPECT_NE(imported.out.find("took 2 names: 1 added, 1 already listed"), std::string::npos)
      << imported.out;
  EXPECT_NE(imported.out.find("skipped 2 lines"), std::string::npos) << imported.out;
  EXPECT_EQ(readFile("hosts-blocklist.txt"), "# mine\nkeep.test\na.test\n");
  EXPECT_EQ(posts(kBlocklistUpdated), 1u);

  auto protectedName = velto({"hosts", "block", "GitHub.com"});
  // A name that is never blocked brings a warning on the error stream, not a failure.
  EXPECT_EQ(protectedName.status, kSuccess);
  EXPECT_NE(protectedName.err.find("never blocks github.com"), std::string::npos)
      << protectedName.err;
  // Names are matched without regard to case or a final dot, so "KEEP.test." removes keep.test.
  EXPECT_EQ(velto({"hosts", "unblock", "KEEP.test.", "github.com"}).status, kSuccess);
  EXPECT_EQ(readFile("hosts-blocklist.txt"), "# mine\na.test\n");
  // An edit is not all or nothing: the good address is written even though the bad one makes the
  // command fail.
  EXPECT_EQ(velto({"ips", "block", "192.0.2.1", "not-an-address"}).status, kFailure);
  EXPECT_EQ(readFile("ip-blocklist.txt"), "192.0.2.1\n");
  // Nothing changed, nothing written or announced.
  EXPECT_EQ(velto({"ips", "block", "192.0.2.1"}).status, kSuccess);
  // The four posts are the import, the block of GitHub.com, the unblock and the first address. The
  // repeated address adds none.
  EXPECT_EQ(posts(kBlocklistUpdated), 4u);

  EXPECT_EQ(velto({"settings", "--trust-packages", "no"}).status, kSuccess);
  // The option speaks of packages, but the field it sets in FlowSieve's format is
  // allowAppleServices.
  EXPECT_EQ(flowsieve::decodeFilterConfig(readFile("filter-config.json")),
            std::optional(flowsieve::FilterConfig{.allowAppleServices = false}));
  EXPECT_EQ(posts("com.tunmo.Velto.filterConfigUpdated"), 1u);
}

TEST_F(CommandsTest, BadCommandLinesSayWhatIsWrong) {
  // A port must fit in 16 bits, so 70000 is refused, and a port without a host has nothing to
  // narrow. No prompt here is called ABC, yet the answer must be kUsage and not kFailure: a wrong
  // verdict or scope is reported ahead of an unknown prompt.
  const std::vector<std::vector<std::string>> cases = {
      {"frobnicate"},
      {"rules"},
      {"rules", "allow"},
      {"rules", "allow", "curl", "--port", "70000", "--host", "a.test"},
      {"rules", "allow", "curl", "--port", "80"},
      {"rules", "allow", "curl", "--for", "soon"},
      {"prompts", "answer", "ABC", "maybe"},
      {"prompts", "answer", "ABC", "allow", "--remember", "everything"},
      {"serve", "--answer", "ask"},
      {"log", "--lines", "many"},
      {"status", "--colour"},
      {"--now", "yesterday", "status"},
  };
  for (const auto& arguments : cases) {
    // A case of one word has no second word to show, hence the size check.
    SCOPED_TRACE(arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : ""));
    auto run = velto(arguments);
    EXPECT_EQ(run.status, kUsage);
    EXPECT_TRUE(run.err.starts_with("velto: ")) << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(directory_ / "rules.json"));
  auto help = velto({"hosts", "--help"});
  EXPECT_EQ(help.status, kSuccess);
  EXPECT_TRUE(help.out.starts_with("usage: velto hosts")) << help.out;
}

}  // namespace
}  // namespace velto::companion
