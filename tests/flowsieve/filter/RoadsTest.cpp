/*
 * Follows flows from the first decision to the log line, the count and the removal of exchange
 * files, with the flow backend and the code-signing lookup replaced by fakes. A test may write
 * rules, then calls start(), hands flows to decide() and, where one is paused, waits until the
 * backend has recorded its resume. Answers and backstops work on other threads, so the log is read
 * only after settle() or a stop, and the statistics file only after a stop. The provider outlives
 * a stop and can be started again within one test.
 */
#include <gtest/gtest.h>

#include "flowsieve/decisions/ConnectionLogWriter.h"
#include "flowsieve/decisions/FlowHandler.h"
#include "platform/linux/core/AsioDispatch.h"
#include "platform/linux/core/InotifyNotificationCenter.h"
#include "shared/StatsReporter.h"
#include "tests/flowsieve/filter/FilterFixture.h"
#include "tests/flowsieve/filter/StandInGui.h"

// Whole roads of flows through the provider as a user sees them: a real shared directory, the real
// notification channel, the real dispatch, and a stand-in GUI answering prompts.
namespace velto::flowsieve {
namespace {

using namespace testing;
using platform::FlowRef;
using platform::NewFlowVerdict;
using Answer = StandInGui::Answer;
using velto::testing::TempDirectory;

constexpr std::chrono::seconds kDeadline{10};

class RoadsTest : public ::testing::Test {
 protected:
  // Also runs when an ASSERT ends a test early, so the filter stops while the fixture's
  // directories and dispatch still exist. After a test that stopped it already this is a second
  // stop, which the provider has to accept.
  void TearDown() override {
    if (provider) provider->stopFilter(nullptr);
  }

  // The settings count only when this call builds the provider. On a restart, or with a provider
  // the test made itself, they are ignored.
  void start(PromptSettings settings = {}) {
    if (!provider) {
      provider = std::make_shared<FilterDataProvider>(
          backend, FilterDataProvider::Environment{dispatch, registry, shared.path(), codeSigning,
                                                   settings});
    }
    provider->startFilter(nullptr);
    // Fetched at each start, because a start brings a new handler. The shared pointer keeps the
    // writer reachable for stop(), whatever the provider does with its handler by then.
    logWriter = provider->flowHandlerForTesting()->componentsForTesting().logWriter;
  }
  // Stops the filter and waits for every queued log line.
  void stop() {
    bool completed = false;
    provider->stopFilter([&] { completed = true; });
    // Demands that the completion has run before stopFilter returns. A call made later would write
    // to a local that is gone.
    EXPECT_TRUE(completed);
    logWriter->logQueue()->sync([] {});
  }

  // Waits until the answers seen so far are fully applied and their log lines written.
  void settle() {
    // The order matters: applying an answer is what produces its log line, so the coordinator's
    // queue must drain before the flush. The last sync waits for whatever is still queued for
    // writing.
    provider->coordinatorForTesting()->workQueue()->sync([] {});
    logWriter->flush();
    logWriter->logQueue()->sync([] {});
  }

  NewFlowVerdict decide(const FlowRef& flow) { return backend->newFlow(*provider, flow); }
  FlowRef flowOf(const std::string& bundleID, std::uint16_t port,
                 std::optional<std::string> host = std::nullopt) {
    // The fixed address returns wherever a flow has no host name: the backstop test finds it as
    // the destination key and in the log's host column.
    return Apps::flow(apps.app(bundleID), Apps::v4(192, 0, 2, 10, port), std::move(host));
  }

  // Blocked comes first and allowed second. Text that does not decode gives -1 for both, so it
  // cannot pass for zero counts.
  std::pair<std::int64_t, std::int64_t> statsFile() {
    auto snapshot =
        shared::Snapshot::decode(files::readFile(shared / "filter-stats.json").value_or(""));
    return snapshot ? std::make_pair(snapshot->blocked, snapshot->allowed)
                    : std::make_pair(std::int64_t{-1}, std::int64_t{-1});
  }
  std::vector<std::string> logLines() { return lines(shared / "recent-connections.log"); }
  std::vector<std::string> exchangeFiles() {
    auto names = files::listDirectory(shared.path()).value_or(std::vector<std::string>{});
    // Looks at the prefix alone, not the extension, so leftovers with another ending count as
    // well. The liveness file starts with "prompter-" and drops out.
    std::erase_if(names, [](const std::string& n) {
      return !n.starts_with("prompt-") && !n.starts_with("response-");
    });
    return names;
  }
  void writeRules(const std::vector<RuleSpec>& rules) {
    ASSERT_TRUE(files::writeAtomically(shared / "rules.json", rulesJson(rules)));
  }

  // Declaration order matters here. Members are destroyed in reverse, so the log writer and the
  // provider go before the backend and the dispatch, and the directories go last; `registry` needs
  // `channel` and `apps` needs `codeSigning` to be built already.
  TempDirectory shared;
  TempDirectory channel;
  std::shared_ptr<platform::AsioDispatch> dispatch = std::make_shared<platform::AsioDispatch>(4);
  std::shared_ptr<shared::NotificationRegistry> registry =
      std::make_shared<shared::NotificationRegistry>(
          std::make_shared<platform::InotifyNotificationCenter>(channel.path()));
  std::shared_ptr<platform::FakeCodeSigning> codeSigning =
      std::make_shared<platform::FakeCodeSigning>();
  std::shared_ptr<platform::FakeFilterBackend> backend =
      std::make_shared<platform::FakeFilterBackend>();
  Apps apps{*codeSigning};
  std::shared_ptr<FilterDataProvider> provider;
  std::shared_ptr<ConnectionLogWriter> logWriter;
};

TEST_F(RoadsTest, RulesAllowAndBlockWithALogLineAndACountEach) {
  // The application is allowed as a whole, with a block for ads.example. The flow to x.ads.example
  // shows that the host rule wins over the application's verdict and covers subdomains.
  writeRules({{"org.example.Browser", "allow", {{"ads.example", std::nullopt, "block"}}}});
  start();
  EXPECT_EQ(decide(flowOf("org.example.Browser", 443, "www.example.org")), NewFlowVerdict::allow);
  EXPECT_EQ(decide(flowOf("org.example.Browser", 80, "x.ads.example")), NewFlowVerdict::drop);
  stop();

  auto log = logLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(withoutTimes(log),
            (std::vector<std::string>{"org.example.Browser|Browser|www.example.org|443|allow",
                                      "org.example.Browser|Browser|x.ads.example|80|block"}));
  for (const auto& line : log) {
    // Five bars separate six fields: the time, which withoutTimes removed above, and the five
    // compared there. A time such as 2025-03-01T14:05:09Z has its T at index 10 and its Z at index
    // 19.
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 5) << line;
    EXPECT_EQ(line.size() > 20 && line[10] == 'T' && line[19] == 'Z', true) << line;
  }
  EXPECT_EQ(statsFile(), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  // Flows decided by a rule are never paused, so there is nothing to resume.
  EXPECT_TRUE(backend->resumes().empty());
}

TEST_F(RoadsTest, AskAnsweredByTheGuiResumesTheFlowWithTheAnswer) {
  // An answer of "ask" lets the flow through and counts as allowed, but the log keeps the word
  // "ask".
  struct Case {
    RuleVerdict answer;
    NewFlowVerdict resumed;
    const char* logWord;
  } cases[] = {{RuleVerdict::allow, NewFlowVerdict::allow, "allow"},
               {RuleVerdict::block, NewFlowVerdict::drop, "block"},
               {RuleVerdict::ask, NewFlowVerdict::allow, "ask"}};
  StandInGui gui(shared.path(), channel.path());
  start();
  std::int64_t blocked = 0, allowed = 0;
  for (const auto& c : cases) {
    gui.setPolicy([&](const PromptRequest&) { return Answer{c.answer}; });
    // Each round uses another application, so an earlier answer cannot decide the flow and it has
    // to pause again.
    auto bundle = "org.example." + std::string(rawText(c.answer));
    auto flow = flowOf(bundle, 443, "api.example.net");
    // Read before decide(), because the GUI may answer before the next line runs. A later reading
    // could already include this flow's resume, and the wait would then ask for one too many.
    auto already = backend->resumeCount();
    ASSERT_EQ(decide(flow), NewFlowVerdict::pause);
    ASSERT_TRUE(backend->waitForResumes(already + 1, kDeadline)) << rawText(c.answer);
    EXPECT_EQ(backend->resumesOf(flow), std::vector<NewFlowVerdict>{c.resumed});
    (c.answer == RuleVerdict::block ? blocked : allowed) += 1;
    // The resume can be visible before its line is in the log; without this wait back() could show
    // the previous round's line or be called on an empty vector.
    settle();
    EXPECT_EQ(withoutTime(logLines().back()),
              bundle + "|" + rawText(c.answer).data() + "|api.example.net|443|" + c.logWord);
  }
  auto requests = gui.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].destinationKey, "example.net");
  stop();
  EXPECT_TRUE(exchangeFiles().empty());  // requests and responses deleted as each closed
  EXPECT_EQ(statsFile(), std::make_pair(blocked, allowed));
}

TEST_F(RoadsTest, AnAnswerForTheWholeApplicationClosesItsThreePrompts) {
  StandInGui gui(shared.path(), channel.path());
  start();
  auto token = apps.app("org.example.Chat");
  std::vector<FlowRef> flows;
  for (const char* host : {"a.one.example", "b.two.example", "c.three.example"}) {
    flows.push_back(Apps::flow(token, Apps::v4(198, 51, 100, 1, 443), host));
    ASSERT_EQ(decide(flows.back()), NewFlowVerdict::pause);
  }
  auto other = flowOf("org.example.Other", 443, "a.one.example");
  ASSERT_EQ(decide(other), NewFlowVerdict::pause);
  // A pause verdict does not say that the GUI has read the request. Without this wait the search
  // below might find no request of the chat application and yield end().
  ASSERT_TRUE(gui.waitForRequests(4));

  auto requests = gui.requests();
  auto chat = std::find_if(requests.begin(), requests.end(), [](const PromptRequest& r) {
    return r.bundleIdentifier == "org.example.Chat";
  });
  // The three prompts have different destination keys (one.example, two.example, three.example),
  // so only the application scope can close them all. The other application shares a host with the
  // first flow, so a match by destination alone would wrongly resume it.
  gui.answer(*chat, Answer{RuleVerdict::block, PromptScope::app, true});
  ASSERT_TRUE(backend->waitForResumes(3, kDeadline));
  settle();
  for (const auto& flow : flows) {
    EXPECT_EQ(backend->resumesOf(flow), std::vector<NewFlowVerdict>{NewFlowVerdict::drop});
  }
  EXPECT_TRUE(backend->resumesOf(other).empty());
  EXPECT_EQ(exchangeFiles().size(), 1u);  // the other application's request

  stop();  // resumes the other application's flow with allow
  EXPECT_EQ(backend->resumesOf(other), std::vector<NewFlowVerdict>{NewFlowVerdict::allow});
  // Three and not four: a resume made by stop leaves neither a log line nor a count.
  EXPECT_EQ(logLines().size(), 3u);
  EXPECT_EQ(statsFile(), std::make_pair(std::int64_t{3}, std::int64_t{0}));
}

TEST_F(RoadsTest, TheBackstopAllowsAnUnansweredPrompt) {
  // No policy is set, so the GUI reads the request but never answers it, and only the backstop can
  // resume the flow.
  StandInGui gui(shared.path(), channel.path());
  start({.backstopTimeout = std::chrono::milliseconds(200)});
  auto flow = flowOf("org.example.Slow", 22, std::nullopt);
  ASSERT_EQ(decide(flow), NewFlowVerdict::pause);
  ASSERT_TRUE(backend->waitForResumes(1, kDeadline));
  settle();
  EXPECT_EQ(backend->resumesOf(flow), std::vector<NewFlowVerdict>{NewFlowVerdict::allow});
  ASSERT_TRUE(gui.waitForRequests(1));
  EXPECT_EQ(gui.requests()[0].destinationKey, "192.0.2.10");
  EXPECT_FALSE(gui.requests()[0].hostname);
  stop();
  EXPECT_TRUE(exchangeFiles().empty());
  EXPECT_EQ(withoutTimes(logLines()),
            std::vector<std::string>{"org.example.Slow|Slow|192.0.2.10|22|allow"});
  EXPECT_EQ(statsFile(), std::make_pair(std::int64_t{0}, std::int64_t{1}));
}

TEST_F(RoadsTest, WithoutAGuiAskedFlowsAreAllowedAtOnce) {
  // With no GUI there is no "prompter-alive" file, so the flow is not paused and no request stays
  // behind, yet it is logged and counted like any other.
  start();
  EXPECT_EQ(decide(flowOf("org.example.Lonely", 443, "lonely.example")), NewFlowVerdict::allow);
  stop();
  EXPECT_TRUE(exchangeFiles().empty());
  EXPECT_EQ(withoutTimes(logLines()),
            std::vector<std::string>{"org.example.Lonely|Lonely|lonely.example|443|allow"});
  EXPECT_EQ(statsFile(), std::make_pair(std::int64_t{0}, std::int64_t{1}));
}

TEST_F(RoadsTest, ARequestThatCannotBeWrittenAllowsTheFlow) {
  StandInGui gui(shared.path(), channel.path());
  std::vector<std::string> errors;
  std::mutex errorsLock;
  // Records can come from the dispatch's threads as well as from this one, hence the lock.
  auto previous = platform::Logger::setSink([&](const platform::LogRecord& record) {
    std::lock_guard guard(errorsLock);
    if (record.level == platform::LogLevel::error) errors.push_back(record.message);
  });
  // A liveness result kept long enough to outlast the directory's disappearance.
  start({.aliveCacheTTL = std::chrono::hours(1)});
  gui.setPolicy([](const PromptRequest&) { return Answer{RuleVerdict::allow}; });
  // This first flow fills the liveness cache. The second then still takes the GUI to be alive
  // although its file is gone, and so gets as far as writing a request.
  ASSERT_EQ(decide(flowOf("org.example.First", 443)), NewFlowVerdict::pause);
  ASSERT_TRUE(backend->waitForResumes(1, kDeadline));
  settle();

  // The shared directory is removed and a plain file takes its name: nothing can be written
  // there. (Moving the directory away would change nothing: the filter holds it open.)
  std::filesystem::remove_all(shared.path());
  ASSERT_TRUE(files::writeAtomically(shared.path(), "not a directory"));
  auto flow = flowOf("org.example.Second", 443);
  EXPECT_EQ(decide(flow), NewFlowVerdict::allow);
  // A real directory must be back before stop(), since the statistics are read from it afterwards
  // and have to show both flows as allowed.
  files::removeItem(shared.path());
  std::filesystem::create_directory(shared.path());

  stop();
  // Done after stop(), so errors logged during the shutdown would be collected too, and before the
  // locals that the sink refers to end.
  platform::Logger::setSink(previous);
  EXPECT_TRUE(backend->resumesOf(flow).empty());
  EXPECT_EQ(gui.requests().size(), 1u);
  ASSERT_EQ(errors.size(), 1u);
  // The ending is the system's text for ENOTDIR: a plain file stands where the path needs a
  // directory.
  EXPECT_EQ(errors[0], "Failed to write prompt request, allowing flow: Not a directory");
  EXPECT_EQ(statsFile(), std::make_pair(std::int64_t{0}, std::int64_t{2}));
}

TEST_F(RoadsTest, StopResumesPausedFlowsAndTheNextStartSweepsTheirRequests) {
  StandInGui gui(shared.path(), channel.path());
  start();
  auto first = flowOf("org.example.A", 443, "a.example");
  auto second = flowOf("org.example.B", 443, "b.example");
  ASSERT_EQ(decide(first), NewFlowVerdict::pause);
  ASSERT_EQ(decide(second), NewFlowVerdict::pause);
  ASSERT_TRUE(gui.waitForRequests(2));
  bool resumedBeforeCompletion = false;
  // The count is compared inside the completion, which proves the order: both flows are resumed
  // before the stop is reported as done.
  provider->stopFilter([&] { resumedBeforeCompletion = backend->resumeCount() == 2; });
  EXPECT_TRUE(resumedBeforeCompletion);
  EXPECT_EQ(backend->resumesOf(first), std::vector<NewFlowVerdict>{NewFlowVerdict::allow});
  EXPECT_EQ(backend->resumesOf(second), std::vector<NewFlowVerdict>{NewFlowVerdict::allow});
  // Stop leaves the request files where they are; the next start clears them.
  EXPECT_EQ(exchangeFiles().size(), 2u);
  EXPECT_EQ(statsFile(), std::make_pair(std::int64_t{0}, std::int64_t{0}));

  // After stop flows pass unchecked and leave no trace.
  EXPECT_EQ(decide(flowOf("org.example.C", 443)), NewFlowVerdict::allow);
  start();
  EXPECT_TRUE(exchangeFiles().empty());
  stop();
  EXPECT_TRUE(logLines().empty());
}

TEST_F(RoadsTest, StartStopStartRebuildsEverythingFromTheFiles) {
  auto beforeStart = flowOf("org.example.Early", 443);
  // Built by hand because start() would also start it. The later start() finds this provider and
  // keeps it.
  provider = std::make_shared<FilterDataProvider>(
      backend, FilterDataProvider::Environment{dispatch, registry, shared.path(), codeSigning});
  EXPECT_EQ(decide(beforeStart), NewFlowVerdict::allow);

  writeRules({{"org.example.App", "allow"}});
  start();
  auto token = apps.app("org.example.App");
  EXPECT_EQ(decide(Apps::flow(token, Apps::v4(192, 0, 2, 1, 80))), NewFlowVerdict::allow);
  stop();

  writeRules({{"org.example.App", "block"}});
  registry->post("com.tunmo.Velto.rulesUpdated");  // nobody listens now
  // The posted update reached nobody, so the block below can come only from reading rules.json
  // again at this start.
  start();
  EXPECT_EQ(decide(Apps::flow(token, Apps::v4(192, 0, 2, 1, 80))), NewFlowVerdict::drop);
  // One lookup for each start: the token is the same both times, so a cache kept across the
  // restart would leave the count at 1.
  EXPECT_EQ(codeSigning->calls().guestCode, 2u);  // the new handler's cache starts empty
  stop();
  EXPECT_EQ(logLines().size(), 2u);
  // Log and statistics carry on across the restart: the second run adds its block to the first
  // run's allow.
  EXPECT_EQ(statsFile(), std::make_pair(std::int64_t{1}, std::int64_t{1}));
}

}  // namespace
}  // namespace velto::flowsieve
