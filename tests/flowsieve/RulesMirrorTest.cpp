/*
 * Tests how RulesMirror keeps an in-memory copy of the rules file: it loads once at creation, then
 * a notification queues a reload on the dispatch, which publishes a new rule set. The fixture
 * tests use virtual dispatch, so they can look at the state between posting and reloading. The
 * last two tests build their own services, one to receive a post from another process and one to
 * reload while several threads evaluate. Throughout, the file must be written before the
 * notification is posted or the reload is run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "flowsieve/rules/RulesMirror.h"
#include "platform/linux/core/AsioDispatch.h"
#include "platform/linux/core/InotifyNotificationCenter.h"
#include "tests/flowsieve/MirrorTestSupport.h"
#include "tests/support/Notifications.h"

namespace velto::flowsieve {
namespace {

using enum RuleVerdict;

// One application rule with one destination rule for "example.com".
std::string rule(const std::string& bundleIdentifier, const std::string& verdict,
                 const std::string& destinationVerdict = "block") {
  // The ids are the same in every rule, so documents built here may repeat them. The destination
  // has no port and is expected to match at port 443.
  return R"({"id":"6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","bundleIdentifier":")" + bundleIdentifier +
         R"(","appName":"A","appPath":"/A.app","verdict":")" + verdict +
         R"(","lastSeen":"2025-03-01T12:00:00Z","connectionCount":1,"destinationRules":[)"
         R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","destination":"example.com",)"
         R"("verdict":")" +
         destinationVerdict + R"("}]})";
}

// The size exceeds 1 once something follows the bracket, so a comma precedes every rule but the
// first; no rules give "[]".
std::string document(const std::vector<std::string>& rules) {
  std::string text = "[";
  for (const auto& r : rules) text += (text.size() > 1 ? "," : "") + r;
  return text + "]";
}

// Adds the mirror to the shared surroundings; the tests choose whether the file exists before or
// after creation.
class RulesMirrorTest : public MirrorTest {
 protected:
  // Reads the directory straight away, so a file meant for the initial load has to be put there
  // first.
  std::shared_ptr<RulesMirror> makeMirror() {
    return RulesMirror::create(dispatch, registry, dir.path());
  }

  // The default host matches no destination rule and so yields the application's verdict; pass
  // "example.com" to get the destination's.
  std::optional<RuleVerdict> verdictFor(const RulesMirror& mirror, const std::string& bundle,
                                        const std::string& host = "other.org") {
    return mirror.evaluate(bundle, host, "192.0.2.1", 443);
  }
};

// One mirror goes through all steps, so each starts with the rules the previous one left. Content
// that can't be read or decoded keeps them, while a missing file or an empty array clears them.
TEST_F(RulesMirrorTest, ReloadsFollowTheFile) {
  const std::string app = rule("com.example.App", "ask");
  struct Step {
    const char* name;
    FileState state;
    std::optional<RuleVerdict> expected;  // for com.example.App
  };
  // Order matters: the three failure steps expect "ask" only because the first step loaded it, and
  // "block" then proves that reloading still works after failures.
  const Step steps[] = {
      {"a valid file", file(document({app})), ask},
      {"invalid JSON keeps the rules", file("[{"), ask},
      {"a bad element keeps the rules", file(document({rule("x", "Allow")})), ask},
      {"an unreadable file keeps the rules", unreadableFile(), ask},
      {"a new valid file replaces them", file(document({rule("com.example.App", "block")})), block},
      {"an empty array removes them", file("[]"), std::nullopt},
      {"valid again", file(document({app})), ask},
      {"deleting the file removes them", missingFile(), std::nullopt},
      {"valid again after deletion", file(document({app})), ask},
      {"CR LF line ends are JSON whitespace", file("[\r\n" + app + "\r\n]\r\n"), ask},
  };
  auto mirror = makeMirror();
  EXPECT_EQ(verdictFor(*mirror, "com.example.App"), std::nullopt) << "no file at creation";
  for (const auto& step : steps) {
    put(RulesMirror::kFileName, step.state);
    notify(RulesMirror::kNotificationName);
    EXPECT_EQ(verdictFor(*mirror, "com.example.App"), step.expected) << step.name;
  }
}

// Also settles lookup: duplicates, case and destination rules.
TEST_F(RulesMirrorTest, LoadsAtCreationBeforeAnyNotification) {
  put(RulesMirror::kFileName,
      file(document({rule("a.b.app", "block"), rule("other", "allow"), rule("a.b.app", "allow")})));
  auto mirror = makeMirror();
  EXPECT_EQ(verdictFor(*mirror, "a.b.app"), allow) << "the last rule for a bundle wins";
  // The rule for "example.com" covers its subdomain, and its "block" takes precedence over the
  // application's "allow".
  EXPECT_EQ(verdictFor(*mirror, "a.b.app", "www.example.com"), block);
  EXPECT_EQ(verdictFor(*mirror, "A.B.App"), std::nullopt);
  // Three rules for two distinct bundles leave two entries.
  EXPECT_EQ(mirror->snapshot()->size(), 2u);
}

// Well-formed JSON of the wrong shape. With no earlier rules to keep, the mirror starts empty
// instead of failing to be created.
TEST_F(RulesMirrorTest, AnInvalidFileAtCreationLeavesNoRules) {
  put(RulesMirror::kFileName, file("{}"));
  auto mirror = makeMirror();
  EXPECT_TRUE(mirror->snapshot()->empty());
}

// The file appears after creation, so the mirror starts empty and only the queued reload can bring
// in the rule.
TEST_F(RulesMirrorTest, NotificationsQueueOneReloadOnItsOwnQueue) {
  auto mirror = makeMirror();
  put(RulesMirror::kFileName, file(document({rule("app", "block")})));
  registry->post(std::string(RulesMirror::kNotificationName));
  registry->post(std::string(RulesMirror::kNotificationName));
  EXPECT_EQ(verdictFor(*mirror, "app"), std::nullopt) << "nothing reloads on the posting thread";
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 1u) << "the second joins the waiting reload";
  dispatch->runUntilIdle();
  EXPECT_EQ(verdictFor(*mirror, "app"), block);
}

// Covers both paths that might reach a destroyed mirror: a task already queued and a notification
// still to come.
TEST_F(RulesMirrorTest, NothingHappensOnceTheMirrorIsGone) {
  auto mirror = makeMirror();
  std::weak_ptr<RulesMirror> weak = mirror;
  registry->post(std::string(RulesMirror::kNotificationName));  // a reload is queued
  // Drops the test's only owning reference while the reload is waiting, so expiry shows that the
  // task holds no ownership.
  mirror.reset();
  EXPECT_TRUE(weak.expired()) << "neither the handler nor the queued task keeps it alive";
  // The leftover task still runs and has to cope with the mirror being gone.
  dispatch->runUntilIdle();
  registry->post(std::string(RulesMirror::kNotificationName));
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 0u) << "its registration was removed";
}

// A reload publishes a new rule set and leaves the old one alone, so a reader can finish with the
// version it took.
TEST_F(RulesMirrorTest, ASnapshotInHandStaysValidAcrossAReload) {
  put(RulesMirror::kFileName, file(document({rule("app", "block")})));
  auto mirror = makeMirror();
  auto before = mirror->snapshot();
  put(RulesMirror::kFileName, missingFile());
  notify(RulesMirror::kNotificationName);
  // With no host and an empty address no destination rule matches, which leaves the application's
  // own verdict.
  EXPECT_EQ(evaluate(*before, "app", std::nullopt, "", 0), block);
  EXPECT_TRUE(mirror->snapshot()->empty());
}

// The GUI writes the file and posts from its own process.
TEST(RulesMirrorCrossProcessTest, ANotificationFromAnotherProcessReloads) {
  testing::TempDirectory dir;
  auto channel = dir / "notify";
  // Still virtual although notifications are real: the reload waits until the test runs it, so the
  // state before it can be checked.
  auto dispatch = std::make_shared<platform::VirtualDispatch>();
  auto registry = std::make_shared<shared::NotificationRegistry>(
      std::make_shared<platform::InotifyNotificationCenter>(channel));
  auto mirror = RulesMirror::create(dispatch, registry, dir.path());
  // One channel's deliveries arrive in order on one thread: once the barrier, posted last, is in,
  // the mirror's handler has queued its reload.
  testing::Deliveries deliveries;
  const std::string barrier = "com.tunmo.Velto.test.barrier";
  // Observed before anything is posted, so that the barrier's delivery can't be missed.
  registry->observe(barrier, deliveries.handler(barrier));

  // Complete on disk before the post, as the reload reads whatever the file holds when it runs.
  ASSERT_TRUE(
      platform::files::writeAtomically(dir / "rules.json", document({rule("app", "block")})));
  ASSERT_EQ(testing::runNotify({"post", std::string(RulesMirror::kNotificationName)}, channel), 0);
  ASSERT_EQ(testing::runNotify({"post", barrier}, channel), 0);
  ASSERT_TRUE(deliveries.waitFor(barrier, 1));
  EXPECT_EQ(mirror->evaluate("app", std::nullopt, "", 0), std::nullopt) << "not reloaded yet";
  dispatch->runUntilIdle();
  EXPECT_EQ(mirror->evaluate("app", std::nullopt, "", 0), block);
}

// Flow threads evaluate while the reload queue swaps the rules underneath them.
TEST(RulesMirrorConcurrencyTest, EvaluationsSeeTheOldOrTheNewRulesNeverAMixture) {
  testing::TempDirectory dir;
  // Runs reloads without the test draining a queue, so they overlap with the evaluating threads.
  auto dispatch = std::make_shared<platform::AsioDispatch>(2);
  auto center = std::make_shared<platform::FakeNotificationCenter>();
  auto registry = std::make_shared<shared::NotificationRegistry>(center);
  auto path = dir / "rules.json";
  // Within each document the application and destination verdicts agree, so one snapshot that
  // gives two different answers must have mixed versions.
  const std::string blockAll = document({rule("app", "block", "block")});
  const std::string allowAll = document({rule("app", "allow", "allow")});
  // Written before the mirror is created, so readers find a rule for "app" from their first pass.
  ASSERT_TRUE(platform::files::writeAtomically(path, blockAll));
  auto mirror = RulesMirror::create(dispatch, registry, dir.path());

  std::atomic<bool> done{false};
  std::atomic<int> mixtures{0};
  std::vector<std::thread> flows;
  for (int i = 0; i < 4; ++i) {
    flows.emplace_back([&] {
      while (!done) {
        // A snapshot never changes under its reader: both answers come from one version.
        auto snapshot = mirror->snapshot();
        auto app = evaluate(*snapshot, "app", "other.org", "192.0.2.1", 443);
        auto dest = evaluate(*snapshot, "app", "example.com", "192.0.2.1", 443);
        // A missing verdict counts too: both documents contain "app", so no reader may see an
        // empty set in between.
        if (!app || app != dest) ++mixtures;
        // evaluate() on the mirror may already use a newer version than the snapshot above, so it
        // is checked only for being one of the two verdicts.
        auto direct = mirror->evaluate("app", "example.com", "192.0.2.1", 443);
        if (direct != block && direct != allow) ++mixtures;
      }
    });
  }
  // Alternates the versions, starting with allowAll at i = 0, as the mirror already holds
  // blockAll. Posts may join a waiting reload, so there can be fewer than 200 reloads.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(platform::files::writeAtomically(path, i % 2 ? blockAll : allowAll));
    registry->post(std::string(RulesMirror::kNotificationName));
  }
  // The threads use the mirror and counters by reference, so they must be stopped and joined
  // before the total is read and the mirror released.
  done = true;
  for (auto& flow : flows) flow.join();
  EXPECT_EQ(mixtures, 0);
  mirror.reset();
}

}  // namespace
}  // namespace velto::flowsieve
