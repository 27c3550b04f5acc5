/*
 * Drives a prompt coordinator through virtual time, a temporary directory and a fake backend. A
 * request for a decision either returns a final verdict or pauses the flow, writes a request file
 * and announces it. A paused flow is later resumed through the callback: by an answer file picked
 * up after a notification, by the 35 second backstop, or by stopping the coordinator. The tests
 * compare the resumed verdicts with the counters, the connection log and the files left behind. A
 * heartbeat file must be fresh before a request, or the flow is allowed without a prompt.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "flowsieve/decisions/ConnectionLogWriter.h"
#include "flowsieve/prompting/PromptCoordinator.h"
#include "flowsieve/prompting/PromptRequest.h"
#include "flowsieve/prompting/PromptResponse.h"
#include "shared/StatsReporter.h"
#include "tests/flowsieve/filter/FilterFixture.h"
#include "tests/support/VirtualServices.h"

namespace velto::flowsieve {
namespace {

using namespace testing;
using platform::FlowRef;
using platform::NewFlowVerdict;
using platform::Uuid;
using velto::testing::TempDirectory;
using Totals = std::pair<std::int64_t, std::int64_t>;  // blocked, allowed

constexpr const char* kRequested = "com.tunmo.Velto.promptRequested";
constexpr const char* kAnswered = "com.tunmo.Velto.promptAnswered";

// Holds what the tests share: one directory that serves as the exchange between coordinator and
// prompter, the counters, the log writer and the backend that records resumed flows. The clock
// moves only when a test advances or sets it, so limits can be checked to the nanosecond.
class PromptCoordinatorTest : public ::testing::Test, protected velto::testing::VirtualServices {
 protected:
  // The record is stored before the hook runs, so the list keeps its order even if the hook causes
  // more logging.
  void SetUp() override {
    previousSink = platform::Logger::setSink([this](const platform::LogRecord& record) {
      logRecords.push_back(record);
      if (onLog) onLog(record);
    });
  }
  // The sink captures this fixture, so it has to be replaced before the fixture is destroyed.
  void TearDown() override { platform::Logger::setSink(previousSink); }

  // Creating a coordinator also sweeps old request files out of the directory. Only verdicts given
  // through the callback reach the backend; one returned straight from the request does not show
  // up among its resumes.
  std::shared_ptr<PromptCoordinator> makeCoordinator(PromptSettings settings = {}) {
    return PromptCoordinator::create(
        dispatch, registry, dir.path(), stats, logWriter,
        [this](const FlowRef& flow, NewFlowVerdict verdict) { backend->resumeFlow(flow, verdict); },
        settings);
  }

  std::vector<std::string> errorMessages() const {
    std::vector<std::string> messages;
    for (const auto& record : logRecords) {
      if (record.level == platform::LogLevel::error) messages.push_back(record.message);
    }
    return messages;
  }

  // The age is measured on the virtual clock, so the file grows older as a test advances time. A
  // test that clears or moves the clock far enough has to call this again before it expects a
  // pause.
  void guiAlive(std::chrono::seconds age = 10s) {
    touch(dir / "prompter-alive", dispatch->clock()->now() - age);
  }

  // Bundle and key decide which flows share a prompt. The host only affects what is shown: without
  // one, the log line carries the IP address instead.
  PromptCoordinator::FlowDescription flow(std::string bundle, std::string key,
                                          std::optional<std::string> host = std::nullopt) {
    return {.bundleID = bundle,
            .appName = "App",
            .destinationIP = "192.0.2.7",
            .destinationPort = 443,
            .hostname = host,
            .destinationKey = key,
            .protocolType = "TCP"};
  }

  FlowRef newFlow() { return std::make_shared<platform::FilterSocketFlow>(); }

  // A directory that cannot be listed counts as empty. Sorting makes the result independent of the
  // listing order.
  std::vector<std::string> requestFiles() const {
    auto names = files::listDirectory(dir.path()).value_or(std::vector<std::string>{});
    std::erase_if(names, [](const std::string& n) { return !n.starts_with("prompt-"); });
    std::sort(names.begin(), names.end());
    return names;
  }

  // The request files' prompt ids.
  std::vector<Uuid> promptIDs() const {
    std::vector<Uuid> ids;
    // Ids come in the order of the file names, which is the order of the ids' text and not that of
    // the requests. With several prompts open, an index does not tell which application an id
    // belongs to. Files that fail to decode are skipped.
    for (const auto& name : requestFiles()) {
      auto request = PromptRequest::decode(files::readFile(dir / name).value_or(""));
      if (request) ids.push_back(request->flowID);
    }
    return ids;
  }

  // A failed assertion here ends only this helper, not the calling test. The assertion macro also
  // requires the void return type.
  void answer(const std::string& fileName, const PromptResponse& response) {
    ASSERT_TRUE(files::writeAtomically(dir / fileName, response.encode()));
  }
  // Running the queue until idle ensures that the answer files have been handled when this
  // returns.
  void postAnswered() {
    registry->post(kAnswered);
    dispatch->runUntilIdle();
  }

  // Lines are buffered and written through the queue, so the writer is flushed and the queue run
  // before the file is read. Times are stripped to allow comparison with fixed text.
  std::vector<std::string> logLines() {
    logWriter->flush();
    dispatch->runUntilIdle();
    return withoutTimes(lines(dir / "recent-connections.log"));
  }
  Totals totals() const { return stats->totalsForTesting(); }

  // Declared before the counters and the log writer because their initialisers use its path.
  // Members are destroyed in reverse order, so the directory also outlives the fixture's own
  // references to both.
  TempDirectory dir;
  std::shared_ptr<shared::StatsReporter> stats =
      std::make_shared<shared::FilterStatsReporter>(dispatch, registry, dir.path());
  std::shared_ptr<ConnectionLogWriter> logWriter =
      std::make_shared<ConnectionLogWriter>(dispatch, dir.path());
  std::shared_ptr<platform::FakeFilterBackend> backend =
      std::make_shared<platform::FakeFilterBackend>();
  std::vector<platform::LogRecord> logRecords;
  // Runs inside the logging call, which lets a test call back into the coordinator while it is in
  // the middle of a step.
  std::function<void(const platform::LogRecord&)> onLog;
  platform::LogSink previousSink;
};

TEST_F(PromptCoordinatorTest, BackstopAllowsTheFlowsAtExactly35Seconds) {
  guiAlive();
  auto coordinator = makeCoordinator();
  auto first = newFlow(), second = newFlow();
  // The two flows agree in bundle and key but not in host, and still share one prompt, one file
  // and one announcement.
  EXPECT_EQ(coordinator->requestDecision(flow("a.b.App", "example.org", "www.example.org"), first),
            NewFlowVerdict::pause);
  EXPECT_EQ(coordinator->requestDecision(flow("a.b.App", "example.org"), second),
            NewFlowVerdict::pause);
  EXPECT_EQ(requestFiles().size(), 1u);
  EXPECT_EQ(center->postCountForTesting(kRequested), 1u);

  // The backstop must not fire one nanosecond early; the next advance lands on 35 seconds exactly.
  dispatch->advance(35s - 1ns);
  EXPECT_EQ(backend->resumeCount(), 0u);
  dispatch->advance(1ns);
  ASSERT_EQ(backend->resumeCount(), 2u);
  EXPECT_EQ(backend->resumes()[0].flow, first);
  EXPECT_EQ(backend->resumes()[1].flow, second);
  EXPECT_EQ(backend->resumes()[1].verdict, NewFlowVerdict::allow);
  // Counters go by flow and the log goes by prompt: two flows were allowed, but one line is
  // written, with the host of the flow that opened the prompt.
  EXPECT_EQ(totals(), Totals(0, 2));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"a.b.App|App|www.example.org|443|allow"}));
  EXPECT_TRUE(requestFiles().empty());
  EXPECT_EQ(coordinator->openPromptCountForTesting(), 0u);
}

TEST_F(PromptCoordinatorTest, RequestFileCarriesItsOwnUpperCaseIdAndTheFlowDescription) {
  guiAlive();
  auto coordinator = makeCoordinator();
  coordinator->requestDecision(flow("org.example.Mail", "example.org", "imap.example.org"),
                               newFlow());
  auto names = requestFiles();
  ASSERT_EQ(names.size(), 1u);
  auto request = PromptRequest::decode(*files::readFile(dir / names[0]));
  ASSERT_TRUE(request);
  EXPECT_EQ(names[0], "prompt-" + request->flowID.toString() + ".json");
  // The prefix "prompt-" takes 7 characters and the text of a UUID takes 36.
  EXPECT_EQ(request->flowID.toString(), names[0].substr(7, 36));
  EXPECT_NE(std::find_if(names[0].begin(), names[0].end(), ::islower), names[0].begin() + 6);
  EXPECT_EQ(request->bundleIdentifier, "org.example.Mail");
  EXPECT_EQ(request->hostname, "imap.example.org");
  EXPECT_EQ(request->destinationKey, "example.org");
  EXPECT_EQ(request->protocolType, "TCP");
  EXPECT_EQ(request->timestamp, dispatch->clock()->now());
}

TEST_F(PromptCoordinatorTest, FlowsCoalesceByApplicationAndDestinationKey) {
  guiAlive();
  auto coordinator = makeCoordinator();
  coordinator->requestDecision(flow("app.One", "example.org"), newFlow());
  coordinator->requestDecision(flow("app.One", "example.org"), newFlow());
  EXPECT_EQ(requestFiles().size(), 1u);
  // A new key or a new application is enough to open another prompt, so the four requests of this
  // test end in three files.
  coordinator->requestDecision(flow("app.One", "example.net"), newFlow());
  EXPECT_EQ(requestFiles().size(), 2u);
  coordinator->requestDecision(flow("app.Two", "example.org"), newFlow());
  EXPECT_EQ(requestFiles().size(), 3u);
  EXPECT_EQ(center->postCountForTesting(kRequested), 3u);
  EXPECT_EQ(coordinator->openPromptCountForTesting(), 3u);
}

TEST_F(PromptCoordinatorTest, FlowsPastTheHeldBoundsAreRefusedAndTheBoundsFreeAsPromptsClose) {
  guiAlive();
  // The bounds are small enough for a few flows to reach both: two for one application, three in
  // all.
  auto coordinator = makeCoordinator({.maxHeldFlowsPerApp = 2, .maxHeldFlows = 3});
  auto a1 = newFlow(), a2 = newFlow();
  EXPECT_EQ(coordinator->requestDecision(flow("a", "k1", "h.k1"), a1), NewFlowVerdict::pause);
  EXPECT_EQ(coordinator->requestDecision(flow("a", "k1", "h.k1"), a2), NewFlowVerdict::pause);
  const auto aPrompt = promptIDs().at(0);

  struct Case {
    const char* name;
    PromptCoordinator::FlowDescription flow;
    NewFlowVerdict verdict;
  };
  // Application a already holds 2 of 2, so both of its rows are dropped. The flow of b is the
  // third of 3, after which c is refused, and b too, although b itself holds just one.
  const Case cases[] = {
      {"a third flow of a joins nothing", flow("a", "k1", "h.k1"), NewFlowVerdict::drop},
      {"nor opens a prompt", flow("a", "k2", "h.k2"), NewFlowVerdict::drop},
      {"another app still waits", flow("b", "k1", "h.b1"), NewFlowVerdict::pause},
      {"past the total, every app is refused", flow("c", "k1", "h.c1"), NewFlowVerdict::drop},
      {"and refused again", flow("b", "k1", "h.b1"), NewFlowVerdict::drop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(coordinator->requestDecision(c.flow, newFlow()), c.verdict);
  }
  // Refused flows open no prompt; the two files belong to a and b.
  EXPECT_EQ(requestFiles().size(), 2u);
  EXPECT_EQ(center->postCountForTesting(kRequested), 2u);
  EXPECT_EQ(backend->resumeCount(), 0u);
  // The four refusals are counted and logged at once, one line each. The three flows still waiting
  // appear in neither place until they are decided.
  EXPECT_EQ(totals(), Totals(4, 0));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"a|App|h.k1|443|block", "a|App|h.k2|443|block",
                                                  "c|App|h.c1|443|block", "b|App|h.b1|443|block"}));
  // Once per application, and once for the total, until a prompt closes.
  EXPECT_EQ(errorMessages(),
            (std::vector<std::string>{
                "2 connections of <private> wait for an answer, refusing its new ones that would "
                "wait",
                "3 connections wait for an answer, refusing new ones that would wait"}));

  // Answering a's prompt lets its flows go and makes room for a and for the others.
  answer("response-a.json", {.flowID = aPrompt, .verdict = RuleVerdict::allow, .scope = {}});
  postAnswered();
  EXPECT_EQ(backend->resumesOf(a1), std::vector<NewFlowVerdict>{NewFlowVerdict::allow});
  EXPECT_EQ(backend->resumesOf(a2), std::vector<NewFlowVerdict>{NewFlowVerdict::allow});
  // The answer released two flows and left the one of b. These two requests fill the total of 3
  // again, so the one of d is dropped.
  EXPECT_EQ(coordinator->requestDecision(flow("a", "k2"), newFlow()), NewFlowVerdict::pause);
  EXPECT_EQ(coordinator->requestDecision(flow("c", "k1"), newFlow()), NewFlowVerdict::pause);
  EXPECT_EQ(coordinator->requestDecision(flow("d", "k1"), newFlow()), NewFlowVerdict::drop);
  EXPECT_EQ(errorMessages().size(), 3u);  // the total refuses again after a prompt closed

  // The backstop frees the rest; the bounds never outlast the flows they count.
  dispatch->advance(35s);
  // Two flows were resumed by the answer and three by the backstop.
  EXPECT_EQ(backend->resumeCount(), 5u);
  EXPECT_EQ(coordinator->openPromptCountForTesting(), 0u);
  // The heartbeat was 10 seconds old at the start, and 35 more have passed. At 45 seconds the
  // prompter would count as absent and the flows would be allowed instead of paused.
  guiAlive();
  for (const char* app : {"a", "b", "c"}) {
    SCOPED_TRACE(app);
    EXPECT_EQ(coordinator->requestDecision(flow(app, "k9"), newFlow()), NewFlowVerdict::pause);
  }
}

TEST_F(PromptCoordinatorTest, LivenessIsReadAtMostEveryTwoSeconds) {
  guiAlive();
  auto coordinator = makeCoordinator();
  EXPECT_EQ(coordinator->requestDecision(flow("app", "k1"), newFlow()), NewFlowVerdict::pause);
  files::removeItem(dir / "prompter-alive");

  dispatch->advance(2s - 1ns);  // the cached "present" still holds
  EXPECT_EQ(coordinator->requestDecision(flow("app", "k2"), newFlow()), NewFlowVerdict::pause);
  dispatch->advance(1ns);
  // At exactly 2 seconds the cached reading has expired. The file is looked for again and is gone,
  // so the flow is allowed, counted and logged without a request file.
  EXPECT_EQ(coordinator->requestDecision(flow("app", "k3", "h.k3"), newFlow()),
            NewFlowVerdict::allow);
  EXPECT_EQ(totals(), Totals(0, 1));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"app|App|h.k3|443|allow"}));
  EXPECT_EQ(requestFiles().size(), 2u);
}

TEST_F(PromptCoordinatorTest, AClockSetBackMakesTheCachedLivenessStale) {
  auto coordinator = makeCoordinator();
  // There is no heartbeat file yet, so this request caches "absent".
  EXPECT_EQ(coordinator->requestDecision(flow("app", "k1"), newFlow()), NewFlowVerdict::allow);
  // The cached reading now lies an hour in the future. Its age is negative, and a plain "less than
  // 2 seconds old" test would keep it for over an hour.
  dispatch->setWallClock(dispatch->clock()->now() - 1h);
  // Must follow the clock change, because the file's time is set relative to the current virtual
  // time.
  guiAlive();
  EXPECT_EQ(coordinator->requestDecision(flow("app", "k2"), newFlow()), NewFlowVerdict::pause);
}

TEST_F(PromptCoordinatorTest, AGuiSilentFor45SecondsIsAbsent) {
  // Exactly at the limit, 45 seconds already counts as absent.
  guiAlive(45s);
  auto coordinator = makeCoordinator();
  EXPECT_EQ(coordinator->requestDecision(flow("app", "k"), newFlow()), NewFlowVerdict::allow);
  EXPECT_TRUE(requestFiles().empty());
  EXPECT_EQ(center->postCountForTesting(kRequested), 0u);
}

TEST_F(PromptCoordinatorTest, BlockAnswerDropsEveryCoalescedFlowInOrder) {
  guiAlive();
  auto coordinator = makeCoordinator();
  std::vector<FlowRef> flows{newFlow(), newFlow(), newFlow()};
  for (const auto& f : flows) coordinator->requestDecision(flow("a.b.Editor", "example.org"), f);
  auto ids = promptIDs();
  ASSERT_EQ(ids.size(), 1u);

  answer("response-1.json", {ids[0], RuleVerdict::block, true, std::nullopt});
  postAnswered();

  auto resumes = backend->resumes();
  ASSERT_EQ(resumes.size(), 3u);
  // Resumes follow the order in which the flows were admitted, and each flow gets the verdict of
  // the one answer.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(resumes[i].flow, flows[i]);
    EXPECT_EQ(resumes[i].verdict, NewFlowVerdict::drop);
  }
  EXPECT_EQ(totals(), Totals(3, 0));
  // One line stands for all three flows, with the IP address because none of them had a host.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"a.b.Editor|App|192.0.2.7|443|block"}));
  EXPECT_TRUE(requestFiles().empty());
  EXPECT_FALSE(files::exists(dir / "response-1.json"));
  ASSERT_FALSE(logRecords.empty());
  EXPECT_EQ(logRecords.back().level, platform::LogLevel::debug);
  EXPECT_EQ(logRecords.back().message, "Resolved " + ids[0].toString() + " as block for 3 flow(s)");

  dispatch->advance(35s);  // the cancelled backstop never runs
  EXPECT_EQ(backend->resumeCount(), 3u);
}

TEST_F(PromptCoordinatorTest, AnswersMapToVerdictsCountsAndLogWords) {
  // An "ask" answer lets the flow go and counts it as allowed, yet the log keeps its own word for
  // it.
  struct Case {
    RuleVerdict answer;
    NewFlowVerdict resumed;
    Totals totals;
    const char* logWord;
  } cases[] = {
      {RuleVerdict::allow, NewFlowVerdict::allow, {0, 1}, "allow"},
      {RuleVerdict::block, NewFlowVerdict::drop, {1, 0}, "block"},
      {RuleVerdict::ask, NewFlowVerdict::allow, {0, 1}, "ask"},
  };
  for (const auto& c : cases) {
    // Each row has its own directory, counters, log and backend, so totals start at zero and no
    // file of an earlier row is seen.
    TempDirectory local;
    auto localStats =
        std::make_shared<shared::FilterStatsReporter>(dispatch, registry, local.path());
    auto localBackend = std::make_shared<platform::FakeFilterBackend>();
    auto localLog = std::make_shared<ConnectionLogWriter>(dispatch, local.path());
    touch(local / "prompter-alive", dispatch->clock()->now());
    auto coordinator = PromptCoordinator::create(
        dispatch, registry, local.path(), localStats, localLog,
        [localBackend](const FlowRef& f, NewFlowVerdict v) { localBackend->resumeFlow(f, v); });
    coordinator->requestDecision(flow("app", "k"), newFlow());
    auto names = files::listDirectory(local.path()).value();
    auto prompt = std::find_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.starts_with("prompt-"); });
    ASSERT_NE(prompt, names.end());
    auto id = PromptRequest::decode(*files::readFile(local / *prompt))->flowID;
    // Two answers to the same prompt, differing only in the remember flag, go out as
    // response-1.json and response-0.json. The first one handled closes the prompt and the other
    // finds nothing, hence the single resume.
    for (bool remember : {true, false}) {
      ASSERT_TRUE(
          files::writeAtomically(local / ("response-" + std::to_string(remember) + ".json"),
                                 PromptResponse{id, c.answer, remember, std::nullopt}.encode()));
    }
    registry->post(kAnswered);
    localLog->flush();
    dispatch->runUntilIdle();
    ASSERT_EQ(localBackend->resumeCount(), 1u) << rawText(c.answer);
    EXPECT_EQ(localBackend->resumes()[0].verdict, c.resumed);
    EXPECT_EQ(localStats->totalsForTesting(), c.totals);
    EXPECT_EQ(withoutTimes(lines(local / "recent-connections.log")),
              (std::vector<std::string>{std::string("app|App|192.0.2.7|443|") + c.logWord}));
    // The next row posts through the same registry, so this row's coordinator is stopped before
    // that.
    coordinator->stop();
  }
}

TEST_F(PromptCoordinatorTest, ScopeAppClosesEveryOpenPromptOfThatApplicationOnly) {
  guiAlive();
  auto coordinator = makeCoordinator();
  for (const char* key : {"k1", "k2", "k3"})
    coordinator->requestDecision(flow("app", key), newFlow());
  auto other = newFlow();
  coordinator->requestDecision(flow("other", "k1"), other);
  auto ids = promptIDs();
  ASSERT_EQ(ids.size(), 4u);
  // The ids are sorted by their random text, so the request files are read to find one that
  // belongs to "app".
  auto appPrompt = *std::find_if(ids.begin(), ids.end(), [&](const Uuid& id) {
    return PromptRequest::decode(*files::readFile(dir / PromptExchange::requestFileName(id)))
               ->bundleIdentifier == "app";
  });

  // The answer names one prompt, but its scope closes all three of the application. Each closed
  // prompt writes its own log line, and the other application's flow stays paused.
  answer("response-x.json", {appPrompt, RuleVerdict::block, false, PromptScope::app});
  postAnswered();
  EXPECT_EQ(backend->resumeCount(), 3u);
  EXPECT_TRUE(backend->resumesOf(other).empty());
  EXPECT_EQ(requestFiles().size(), 1u);
  EXPECT_EQ(logLines().size(), 3u);
  EXPECT_EQ(coordinator->openPromptCountForTesting(), 1u);

  answer("response-y.json", {Uuid::random(), RuleVerdict::block, false, PromptScope::app});
  postAnswered();  // an unknown prompt id closes nothing
  EXPECT_EQ(coordinator->openPromptCountForTesting(), 1u);
  EXPECT_FALSE(files::exists(dir / "response-y.json"));
}

TEST_F(PromptCoordinatorTest, ScanDeletesBadAndDuplicateResponsesAndLeavesForeignNames) {
  guiAlive();
  auto coordinator = makeCoordinator();
  auto f = newFlow();
  coordinator->requestDecision(flow("app", "k"), f);
  auto id = promptIDs().at(0);
  // Two valid answers to one prompt contradict each other. Either may win, so the test checks for
  // one resume and one counted flow, not for a particular verdict.
  PromptResponse allow{id, RuleVerdict::allow, false, std::nullopt};
  answer("response-1.json", allow);
  answer("response-2.json", {id, RuleVerdict::block, false, std::nullopt});
  // An answer that cannot be decoded is deleted as well, so it is not met again on later scans.
  ASSERT_TRUE(files::writeAtomically(dir / "response-bad.json", R"({"flowID":"x"})"));
  // The contents of this file and the next are valid, but the names are not: the suffix is matched
  // with its case, and the prefix includes the hyphen. Both files are left alone.
  answer("response-3.JSON", allow);
  answer("responses.json", allow);
  postAnswered();

  EXPECT_EQ(backend->resumesOf(f).size(), 1u);  // whichever file the listing gave first
  for (const char* gone : {"response-1.json", "response-2.json", "response-bad.json"}) {
    EXPECT_FALSE(files::exists(dir / gone)) << gone;
  }
  EXPECT_TRUE(files::exists(dir / "response-3.JSON"));
  EXPECT_TRUE(files::exists(dir / "responses.json"));
  EXPECT_EQ(totals().first + totals().second, 1);
}

TEST_F(PromptCoordinatorTest, AnAnswerAfterTheBackstopIsDeletedWithoutEffect) {
  guiAlive();
  auto coordinator = makeCoordinator();
  coordinator->requestDecision(flow("app", "k"), newFlow());
  auto id = promptIDs().at(0);
  dispatch->advance(35s);
  // The backstop has already closed the prompt with allow. The block answer can neither change
  // that verdict nor resume the flow again, and its file is still cleaned up.
  answer("response-late.json", {id, RuleVerdict::block, false, std::nullopt});
  postAnswered();
  EXPECT_EQ(backend->resumes().at(0).verdict, NewFlowVerdict::allow);
  EXPECT_EQ(backend->resumeCount(), 1u);
  EXPECT_EQ(totals(), Totals(0, 1));
  EXPECT_FALSE(files::exists(dir / "response-late.json"));
}

TEST_F(PromptCoordinatorTest, StopAllowsEveryPausedFlowAndLeavesTheRequestsForTheNextSweep) {
  guiAlive();
  auto coordinator = makeCoordinator();
  std::vector<FlowRef> flows{newFlow(), newFlow(), newFlow()};
  coordinator->requestDecision(flow("app", "k1"), flows[0]);
  coordinator->requestDecision(flow("app", "k1"), flows[1]);
  coordinator->requestDecision(flow("app", "k2"), flows[2]);
  // Stopping resumes all held flows with allow but neither counts nor logs them, and it leaves
  // both request files in place.
  coordinator->stop();

  for (const auto& f : flows) {
    EXPECT_EQ(backend->resumesOf(f), std::vector<NewFlowVerdict>{NewFlowVerdict::allow});
  }
  EXPECT_EQ(totals(), Totals(0, 0));
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(requestFiles().size(), 2u);

  // After the stop, a request is allowed straight away as the returned value. The backend
  // therefore stays at three resumes, also once 35 seconds have passed, as no backstop is left to
  // fire.
  EXPECT_EQ(coordinator->requestDecision(flow("app", "k3"), newFlow()), NewFlowVerdict::allow);
  dispatch->advance(35s);
  EXPECT_EQ(backend->resumeCount(), 3u);
  EXPECT_TRUE(logLines().empty());

  auto next = makeCoordinator();  // its sweep removes the leftovers
  EXPECT_TRUE(requestFiles().empty());
}

TEST_F(PromptCoordinatorTest, WriteFailureAllowsTheFlowAtOnceAndItsCompanionsHalfASecondLater) {
  guiAlive();
  auto coordinator = makeCoordinator();
  // Removing the directory takes the heartbeat file with it. The cached reading keeps the prompter
  // "present" for the request below, as no virtual time passes in between.
  coordinator->requestDecision(flow("app", "warm-up"), newFlow());  // caches "present"
  // The shared directory is removed: nothing can be written there any more.
  std::filesystem::remove_all(dir.path());
  std::vector<FlowRef> joined{newFlow(), newFlow()};
  std::vector<NewFlowVerdict> joinedVerdicts;
  // The hook runs while the request below is still reporting its failure, when the prompt is open
  // but has no file. Both flows join that prompt and are paused. Joining writes no file, so it
  // causes no second error and the hook does not call itself.
  onLog = [&](const platform::LogRecord& record) {
    if (record.level != platform::LogLevel::error) return;
    // Two more flows for the same key arrive while the failed write is being reported.
    for (const auto& f : joined) {
      joinedVerdicts.push_back(coordinator->requestDecision(flow("app", "k", "h.k"), f));
    }
  };
  auto first = newFlow();
  // The opening flow gets its verdict as the return value, so it must not be resumed later as
  // well.
  EXPECT_EQ(coordinator->requestDecision(flow("app", "k", "h.k"), first), NewFlowVerdict::allow);
  // The hook refers to local variables of this test, so it is cleared as soon as it has done its
  // work.
  onLog = nullptr;
  std::filesystem::create_directory(dir.path());

  EXPECT_EQ(joinedVerdicts,
            (std::vector<NewFlowVerdict>{NewFlowVerdict::pause, NewFlowVerdict::pause}));
  EXPECT_EQ(logRecords.at(0).message,
            "Failed to write prompt request, allowing flow: No such file or directory");
  EXPECT_EQ(center->postCountForTesting(kRequested), 1u);  // the warm-up only
  EXPECT_EQ(totals(), Totals(0, 1));

  // The companions were told to pause, so they need a resume through the callback, which comes 500
  // ms after the failure.
  dispatch->advance(500ms - 1ns);
  EXPECT_EQ(backend->resumeCount(), 0u);
  dispatch->advance(1ns);
  ASSERT_EQ(backend->resumeCount(), 2u);
  EXPECT_EQ(backend->resumes()[0].flow, joined[0]);
  EXPECT_EQ(backend->resumes()[1].flow, joined[1]);
  EXPECT_TRUE(backend->resumesOf(first).empty());
  // The total stays at the one flow that was allowed directly; the two companions add neither a
  // count nor a log line.
  EXPECT_EQ(totals(), Totals(0, 1));
  EXPECT_EQ(logLines(), (std::vector<std::string>{"app|App|h.k|443|allow"}));
}

TEST_F(PromptCoordinatorTest, APromptClosedWhileItsRequestIsWrittenDecidesItsFlowOnce) {
  std::function<void()> onRequested;
  // The observer runs inside the coordinator's announcement. Taking the hook out before calling it
  // makes it run once per row, even if closing the prompt were to announce something again.
  center->addObserver(kRequested, [&](const std::string&) {
    if (auto run = std::exchange(onRequested, nullptr)) run();
  });
  struct Case {
    const char* name;
    std::function<void(PromptCoordinator&, const Uuid&)> closeEarly;
    NewFlowVerdict resumed;
    bool requestFileLeft;
  } cases[] = {
      {"answer", [](PromptCoordinator& c, const Uuid& id) { c.resolve(id, RuleVerdict::block); },
       NewFlowVerdict::drop, false},
      {"stop", [](PromptCoordinator& c, const Uuid&) { c.stop(); }, NewFlowVerdict::allow, true},
  };
  for (const auto& c : cases) {
    TempDirectory local;
    auto localBackend = std::make_shared<platform::FakeFilterBackend>();
    touch(local / "prompter-alive", dispatch->clock()->now());
    auto coordinator = PromptCoordinator::create(
        dispatch, registry, local.path(), stats, logWriter,
        [localBackend](const FlowRef& f, NewFlowVerdict v) { localBackend->resumeFlow(f, v); });
    // The announcement comes after the write and before the coordinator looks again.
    onRequested = [&] {
      auto listed = files::listDirectory(local.path()).value_or(std::vector<std::string>{});
      for (const auto& n : listed) {
        if (n.starts_with("prompt-")) {
          // The id is cut out of the file name, 36 characters after the 7 of "prompt-", because
          // the request has not yet returned to the test.
          c.closeEarly(*coordinator, *Uuid::parse(std::string_view(n).substr(7, 36)));
        }
      }
    };
    auto f = newFlow();
    // The caller is told to pause although the flow was already resumed during the call. The
    // verdict has gone out through the callback, and returning it here too would decide the flow
    // twice.
    EXPECT_EQ(coordinator->requestDecision(flow("app", "k"), f), NewFlowVerdict::pause) << c.name;
    EXPECT_EQ(localBackend->resumesOf(f), std::vector<NewFlowVerdict>{c.resumed}) << c.name;
    auto names = files::listDirectory(local.path()).value();
    bool requestLeft = std::any_of(names.begin(), names.end(),
                                   [](const std::string& n) { return n.starts_with("prompt-"); });
    // An answer removes the request file, while a stop leaves it for the sweep of a later
    // coordinator.
    EXPECT_EQ(requestLeft, c.requestFileLeft) << c.name;
    // Closing the prompt early must leave no backstop behind, so the count is still one after the
    // full 35 seconds.
    dispatch->advance(35s);
    EXPECT_EQ(localBackend->resumeCount(), 1u) << c.name;
  }
}

TEST_F(PromptCoordinatorTest, ANotificationAfterTheCoordinatorIsGoneDoesNothing) {
  guiAlive();
  auto coordinator = makeCoordinator();
  auto f = newFlow();
  coordinator->requestDecision(flow("app", "k"), f);
  auto id = promptIDs().at(0);
  coordinator->stop();
  // Drops the test's reference, so the notification below arrives when the coordinator is stopped
  // and released.
  coordinator.reset();
  answer("response-1.json", {id, RuleVerdict::block, false, std::nullopt});
  postAnswered();
  // The answer file is still there because nothing scanned the directory. The flow's one verdict
  // is the allow given by the stop.
  EXPECT_TRUE(files::exists(dir / "response-1.json"));
  EXPECT_EQ(backend->resumesOf(f), std::vector<NewFlowVerdict>{NewFlowVerdict::allow});
}

}  // namespace
}  // namespace velto::flowsieve
