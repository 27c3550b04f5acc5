/*
 * Runs flows through the filter and checks the verdict, the log lines, the totals and the verdicts
 * handed on for reuse. A case writes its policy files, starts a provider on that directory, sends
 * a flow and then reads the results back; the files come before the start, because a running
 * filter rereads them when a notification is posted. Stopping comes last, since it writes the
 * statistics and also voids the verdicts handed on. The later tests take the handler out of the
 * provider and examine its parsing helpers, its identity lookup and the cache behind that lookup.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "flowsieve/decisions/ConnectionLogWriter.h"
#include "flowsieve/decisions/FlowHandler.h"
#include "flowsieve/prompting/PromptRequest.h"
#include "shared/StatsReporter.h"
#include "tests/flowsieve/filter/FilterFixture.h"
#include "tests/support/VirtualServices.h"

namespace velto::flowsieve {
namespace {

using namespace testing;
using platform::FakeCodeSigning;
using platform::FlowBuilder;
using platform::NewFlowVerdict;
using velto::testing::TempDirectory;

// A provider on virtual time with fake notifications and code signing; flows go in through the
// fake backend and the outcome is read from the files the GUI reads.
class FlowHandlerTest : public ::testing::Test, protected velto::testing::VirtualServices {
 protected:
  // Takes the values that backend and shared have at this moment, so a test that changes either
  // must do so before the call. Each call replaces the previous provider.
  void start() {
    provider = std::make_shared<FilterDataProvider>(
        backend, FilterDataProvider::Environment{dispatch, registry, shared, codeSigning});
    provider->startFilter(nullptr);
  }
  NewFlowVerdict decide(const platform::FlowRef& flow) { return backend->newFlow(*provider, flow); }

  // Stops the filter (writing the statistics) and returns (blocked, allowed) from the file.
  std::pair<std::int64_t, std::int64_t> stoppedTotals() {
    // The totals are read from the file that stopping writes, so this must be the last question a
    // case asks of its filter.
    provider->stopFilter(nullptr);
    auto snapshot =
        shared::Snapshot::decode(files::readFile(shared / "filter-stats.json").value_or(""));
    // A file that is absent or does not decode gives (-1, -1). Real totals are not negative, so
    // the failure cannot pass for a filter that counted nothing.
    return snapshot ? std::make_pair(snapshot->blocked, snapshot->allowed)
                    : std::make_pair(-1L, -1L);
  }
  std::vector<std::string> logLines() {
    // The flush spares the wait for the writer's gather time, and running the dispatcher then
    // performs the queued write. Both are needed before the file is read. Without a handler there
    // is nothing to flush, and the lines already in the file are still returned.
    if (auto handler = provider->flowHandlerForTesting())
      handler->componentsForTesting().logWriter->flush();
    dispatch->runUntilIdle();
    return withoutTimes(lines(shared / "recent-connections.log"));
  }
  void write(const char* name, const std::string& content) {
    ASSERT_TRUE(files::writeAtomically(shared / name, content));
  }
  // The date comes from the virtual clock, the time the provider runs on; the real clock could
  // make the file look stale or lie in the future.
  void guiAlive() { touch(shared / "prompter-alive", dispatch->clock()->now()); }

  TempDirectory dir;
  // Initialised from dir, so it must stay declared after it. The table tests point it at a
  // subdirectory for each case.
  std::filesystem::path shared = dir.path();  // the shared directory of the current case
  std::shared_ptr<FakeCodeSigning> codeSigning = std::make_shared<FakeCodeSigning>();
  std::shared_ptr<platform::FakeFilterBackend> backend =
      std::make_shared<platform::FakeFilterBackend>();
  // Holds a reference to the object, not the shared pointer. Giving codeSigning a new object
  // during a test would leave this reference behind on the old one.
  Apps apps{*codeSigning};
  // Declared last and therefore destroyed first, while the directory and the fakes declared above
  // still exist.
  std::shared_ptr<FilterDataProvider> provider;
};

TEST_F(FlowHandlerTest, DecidesInTheFixedOrderOfItsSteps) {
  struct Case {
    const char* hazard;
    std::function<platform::FlowRef(Apps&)> flow;
    std::string rules = "[]";
    std::string blocklist = "10.9.9.9\n";
    // Without a value no settings file is written, which is a different case from a file that says
    // true or false.
    std::optional<bool> allowAppleServices = std::nullopt;
    NewFlowVerdict verdict;
    // Expected lines without their time stamps. Empty lines together with zero totals mean that
    // the handler recorded nothing, as for a paused flow.
    std::vector<std::string> log = {};
    std::pair<std::int64_t, std::int64_t> totals = {0, 0};
  } cases[] = {
      {.hazard = "a flow that is not a socket flow is never decided",
       .flow = [](Apps&) { return std::make_shared<platform::FakeNonSocketFlow>(); },
       .verdict = NewFlowVerdict::allow},
      {.hazard = "the product's own applications pass even to a blocked address",
       .flow =
           [](Apps& a) {
             // The address is on the default blocklist, so the allow shows that the identifier is
             // checked first. The empty log and the zero totals show that such a flow leaves no
             // trace.
             return Apps::flow(a.app("com.tunmo.velto.NameSieve"), Apps::v4(10, 9, 9, 9, 53));
           },
       .verdict = NewFlowVerdict::allow},
      {.hazard = "an unidentified process to a blocked address is dropped",
       .flow = [](Apps&) { return Apps::flow(std::nullopt, Apps::v4(10, 9, 9, 9, 80)); },
       .verdict = NewFlowVerdict::drop,
       .log = {"unknown|System|10.9.9.9|80|block"},
       .totals = {1, 0}},
      {.hazard = "unidentified processes never reach the rules, even a rule named unknown",
       .flow =
           [](Apps&) {
             // A token of 31 bytes has the wrong length and counts as no identity. The log names
             // such a process "unknown", yet the block rule for that name does not apply. The log
             // also prefers the host name to the address 1.2.3.4.
             return Apps::flow(std::vector<std::uint8_t>(31, 1), Apps::v4(1, 2, 3, 4, 80),
                               "h.example");
           },
       .rules = rulesJson({{"unknown", "block"}}),
       .verdict = NewFlowVerdict::allow,
       .log = {"unknown|System|h.example|80|allow"},
       .totals = {0, 1}},
      {.hazard = "a vendor application without a rule passes when allowAppleServices is on",
       .flow =
           [](Apps& a) {
             // No settings file exists in this case, so the allow also shows that the setting is
             // on by default.
             return Apps::flow(a.app("com.apple.Safari", true), Apps::v4(1, 2, 3, 4, 443));
           },
       .verdict = NewFlowVerdict::allow,
       .log = {"com.apple.Safari|Safari|1.2.3.4|443|allow"},
       .totals = {0, 1}},
      {.hazard = "a vendor application without a rule is asked about when the setting is off",
       .flow =
           [](Apps& a) {
             // With the setting off and no rule, the flow falls through to the question: it is
             // paused and the handler records nothing yet.
             return Apps::flow(a.app("com.apple.Safari", true), Apps::v4(1, 2, 3, 4, 443));
           },
       .allowAppleServices = false,
       .verdict = NewFlowVerdict::pause},
      {.hazard = "a rule wins over the vendor fallback",
       .flow =
           [](Apps& a) {
             return Apps::flow(a.app("com.apple.Safari", true), Apps::v4(1, 2, 3, 4, 443));
           },
       .rules = rulesJson({{"com.apple.Safari", "block"}}),
       .verdict = NewFlowVerdict::drop,
       .log = {"com.apple.Safari|Safari|1.2.3.4|443|block"},
       .totals = {1, 0}},
      {.hazard = "the blocklist comes before the rules",
       .flow =
           [](Apps& a) { return Apps::flow(a.app("a.b.Editor"), Apps::v4(10, 9, 9, 9, 443), ""); },
       .rules = rulesJson({{"a.b.Editor", "allow"}}),
       .verdict = NewFlowVerdict::drop,
       .log = {"a.b.Editor|Editor||443|block"},
       .totals = {1, 0}},
      {.hazard = "a destination rule decides by host name and port",
       .flow =
           [](Apps& a) {
             // The application's own verdict is block, but the destination rule for example.com on
             // port 443 says allow. It covers the subdomain api.example.com and takes precedence,
             // so the flow is allowed.
             return Apps::flow(a.app("a.b.Editor"), Apps::v4(1, 2, 3, 4, 443), "api.example.com");
           },
       .rules = rulesJson({{"a.b.Editor", "block", {{"example.com", 443, "allow"}}}}),
       .verdict = NewFlowVerdict::allow,
       .log = {"a.b.Editor|Editor|api.example.com|443|allow"},
       .totals = {0, 1}},
      {.hazard =
           "a rule saying ask goes to the coordinator, which the handler neither logs nor counts",
       .flow = [](Apps& a) { return Apps::flow(a.app("a.b.Editor"), Apps::v4(1, 2, 3, 4, 443)); },
       .rules = rulesJson({{"a.b.Editor", "ask"}}),
       .verdict = NewFlowVerdict::pause},
      {.hazard = "an executable's name is the last component of its path, not its last dot",
       .flow =
           [](Apps& a) {
             // Cutting at the last dot would log this application as "11"; the expected name is
             // the whole file name, python3.11.
             return Apps::flow(a.app("/usr/bin/python3.11"), Apps::v4(10, 9, 9, 9, 443));
           },
       .verdict = NewFlowVerdict::drop,
       .log = {"/usr/bin/python3.11|python3.11|10.9.9.9|443|block"},
       .totals = {1, 0}},
      {.hazard = "an application without a rule is asked about while the GUI is alive",
       .flow = [](Apps& a) { return Apps::flow(a.app("org.example"), Apps::v4(1, 2, 3, 4, 22)); },
       .verdict = NewFlowVerdict::pause},
  };
  for (const auto& c : cases) {
    // The case's index names its directory, so logs, statistics and prompt files of one case
    // cannot reach the next. The subtraction works only while c is a reference into the array.
    shared = dir / std::to_string(&c - cases);
    std::filesystem::create_directory(shared);
    write("rules.json", c.rules);
    write("ip-blocklist.txt", c.blocklist);
    if (c.allowAppleServices) {
      write("filter-config.json", *c.allowAppleServices ? R"({"allowAppleServices":true})"
                                                        : R"({"allowAppleServices":false})");
    }
    guiAlive();
    start();
    EXPECT_EQ(decide(c.flow(apps)), c.verdict) << c.hazard;
    // The log is read before the totals because reading the totals stops the filter.
    EXPECT_EQ(logLines(), c.log) << c.hazard;
    EXPECT_EQ(stoppedTotals(), c.totals) << c.hazard;
  }
}

// A verdict handed on to the backend must be the one the handler would give every flow within
// its reach, for as long as the policy stays: nothing that can differ between such flows (a host
// name, a prompt answer, the blocklist) may have decided it.
TEST_F(FlowHandlerTest, VerdictsStandForOtherFlowsOnlyAsFarAsWhatDecidedThem) {
  using platform::VerdictReach;
  struct Case {
    const char* hazard;
    std::function<platform::FlowRef(Apps&)> flow;
    std::string rules = "[]";
    std::string blocklist = "10.9.9.9\n";
    // No value means that the backend must be handed nothing to reuse, whatever the verdict on the
    // flow itself is.
    std::optional<std::pair<NewFlowVerdict, VerdictReach>> standing = std::nullopt;
  } cases[] = {
      {.hazard = "the blocklist decides by the address alone",
       .flow = [](Apps& a) { return Apps::flow(a.app("a.b.Editor"), Apps::v4(10, 9, 9, 9, 443)); },
       .rules = rulesJson({{"a.b.Editor", "allow"}}),
       .standing = {{NewFlowVerdict::drop, VerdictReach::destination}}},
      {.hazard = "an unidentified process has no identity to hand a verdict to",
       .flow = [](Apps&) { return Apps::flow(std::nullopt, Apps::v4(10, 9, 9, 9, 80)); }},
      {.hazard = "the product's own applications are not decided at all",
       .flow =
           [](Apps& a) {
             // The flow passes, but no policy step decided it, so there is no verdict for the
             // backend to keep.
             return Apps::flow(a.app("com.tunmo.velto.NameSieve"), Apps::v4(1, 2, 3, 4, 53));
           }},
      {.hazard =
           "an application's own allow reaches only the destination: the blocklist goes first",
       .flow = [](Apps& a) { return Apps::flow(a.app("a.b.Editor"), Apps::v4(1, 2, 3, 4, 443)); },
       .rules = rulesJson({{"a.b.Editor", "allow"}}),
       .standing = {{NewFlowVerdict::allow, VerdictReach::destination}}},
      {.hazard = "an application's own allow reaches everywhere when no address is blocked",
       .flow = [](Apps& a) { return Apps::flow(a.app("a.b.Editor"), Apps::v4(1, 2, 3, 4, 443)); },
       .rules = rulesJson({{"a.b.Editor", "allow"}}),
       .blocklist = "",
       .standing = {{NewFlowVerdict::allow, VerdictReach::application}}},
      {.hazard = "an application's own block reaches everywhere: the blocklist only blocks too",
       .flow = [](Apps& a) { return Apps::flow(a.app("a.b.Editor"), Apps::v4(1, 2, 3, 4, 443)); },
       .rules = rulesJson({{"a.b.Editor", "block"}}),
       .standing = {{NewFlowVerdict::drop, VerdictReach::application}}},
      {.hazard = "an address destination decides by address and port: the destination only",
       .flow = [](Apps& a) { return Apps::flow(a.app("a.b.Editor"), Apps::v4(1, 2, 3, 4, 443)); },
       .rules = rulesJson({{"a.b.Editor", "block", {{"1.2.3.0/24", 443, "allow"}}}}),
       .blocklist = "",
       .standing = {{NewFlowVerdict::allow, VerdictReach::destination}}},
      {.hazard = "a host-name destination may match the next flow to the same address by name",
       .flow = [](Apps& a) { return Apps::flow(a.app("a.b.Editor"), Apps::v4(1, 2, 3, 4, 443)); },
       .rules = rulesJson({{"a.b.Editor", "allow", {{"example.com", std::nullopt, "block"}}}})},
      {.hazard = "a host name that decided the flow changes with DNS",
       .flow =
           [](Apps& a) {
             return Apps::flow(a.app("a.b.Editor"), Apps::v4(1, 2, 3, 4, 443), "example.com");
           },
       .rules = rulesJson({{"a.b.Editor", "allow", {{"example.com", std::nullopt, "block"}}}})},
      {.hazard = "the settings' fallback for a vendor application holds for every destination",
       .flow =
           [](Apps& a) {
             // The blocklist is empty here, so no address can contradict the allow, and it may
             // stand for the whole application.
             return Apps::flow(a.app("com.apple.Safari", true), Apps::v4(1, 2, 3, 4, 443));
           },
       .blocklist = "",
       .standing = {{NewFlowVerdict::allow, VerdictReach::application}}},
      {.hazard = "an asked flow's answer is for that flow only",
       .flow = [](Apps& a) { return Apps::flow(a.app("a.b.Editor"), Apps::v4(1, 2, 3, 4, 443)); },
       .rules = rulesJson({{"a.b.Editor", "ask"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hazard);
    shared = dir / std::to_string(&c - cases);
    std::filesystem::create_directory(shared);
    write("rules.json", c.rules);
    write("ip-blocklist.txt", c.blocklist);
    guiAlive();
    // A new backend for each case starts with no remembered verdicts, which the size checks below
    // rely on. It must exist before start(), which passes it to the provider.
    backend = std::make_shared<platform::FakeFilterBackend>();
    start();
    // Kept in a variable because the remembered entry is compared with this very flow object;
    // building the flow again would give a different one.
    auto flow = c.flow(apps);
    decide(flow);
    auto remembered = backend->remembered();
    if (!c.standing) {
      EXPECT_TRUE(remembered.empty());
    } else {
      // ASSERT and not EXPECT, since the next line reads the first element.
      ASSERT_EQ(remembered.size(), 1u);
      const auto& standing = remembered[0].standing;
      EXPECT_EQ(remembered[0].flow, flow);
      EXPECT_EQ(standing.verdict, c.standing->first);
      EXPECT_EQ(standing.reach, c.standing->second);
      // Compared while the filter still runs: stopping raises the backend's generation, and the
      // two numbers would then differ.
      EXPECT_EQ(standing.generation, backend->policyGeneration());
    }
    provider->stopFilter(nullptr);
  }
}

// A handed-on verdict carries the policy generation it was made under. A reload does not have to
// withdraw old verdicts one by one: raising the backend's generation is enough to tell them from
// current ones.
TEST_F(FlowHandlerTest, EveryReloadAndTheStopVoidTheVerdictsHandedOnBefore) {
  write("rules.json", rulesJson({{"a.b.Editor", "allow"}}));
  start();
  // Each call registers a new token for the same application, so the flows come from different
  // processes that fall under the same rule.
  auto flow = [&] { return Apps::flow(apps.app("a.b.Editor"), Apps::v4(1, 2, 3, 4, 443)); };
  // Only rules.json exists in the directory. The other two notifications announce files that are
  // absent, and they must raise the generation all the same.
  for (const auto& [file, notification] :
       {std::pair{"rules.json", "com.tunmo.Velto.rulesUpdated"},
        std::pair{"ip-blocklist.txt", "com.tunmo.Velto.blocklistUpdated"},
        std::pair{"filter-config.json", "com.tunmo.Velto.filterConfigUpdated"}}) {
    SCOPED_TRACE(file);
    decide(flow());
    auto before = backend->remembered().back().standing.generation;
    ASSERT_EQ(before, backend->policyGeneration());
    registry->post(notification);
    // Work queued by the notification has to run first, or the old generation could still be in
    // place.
    dispatch->runUntilIdle();
    EXPECT_GT(backend->policyGeneration(), before);
    // A flow decided after the reload must carry the new number; with the old one its verdict
    // would be void from the start.
    decide(flow());
    EXPECT_EQ(backend->remembered().back().standing.generation, backend->policyGeneration());
  }
  auto last = backend->policyGeneration();
  provider->stopFilter(nullptr);
  EXPECT_GT(backend->policyGeneration(), last);
}

// Flows the backend settled by itself do not pass through decide, so they are reported separately.
// A drop is logged as "block", and the host name is logged where there is one. One allow and one
// drop give totals of (1, 1).
TEST_F(FlowHandlerTest, AFlowTheBackendDecidedIsLoggedAndCountedOnce) {
  start();
  auto token = apps.app("/opt/app/bin/tool");
  provider->recordDecidedFlow(Apps::flow(token, Apps::v4(1, 2, 3, 4, 443)), NewFlowVerdict::allow);
  provider->recordDecidedFlow(Apps::flow(token, Apps::v4(1, 2, 3, 5, 22), "ssh.example"),
                              NewFlowVerdict::drop);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"/opt/app/bin/tool|tool|1.2.3.4|443|allow",
                                                  "/opt/app/bin/tool|tool|ssh.example|22|block"}));
  EXPECT_EQ(stoppedTotals(), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  // Once stopped, the filter records nothing more.
  provider->recordDecidedFlow(Apps::flow(token, Apps::v4(1, 2, 3, 4, 443)), NewFlowVerdict::allow);
  // Still the two lines from before the stop; a third would mean that the late report was
  // recorded.
  EXPECT_EQ(logLines().size(), 2u);
}

// The three identifiers become org.example.App1, /opt/app.d/bin/App2 and App3: a dotted name, a
// path and a bare name, which must all be shortened to "App" and the port.
TEST_F(FlowHandlerTest, AskedFlowsCarryTheirProtocolAndDestinationKeyToTheRequest) {
  struct Case {
    int protocol;
    const char* type;
    const char* directory;  // the identifier: directory + "App" + port
  } cases[] = {{6, "TCP", "org.example."}, {17, "UDP", "/opt/app.d/bin/"}, {1, "OTHER", ""}};
  guiAlive();
  start();
  // Serves as the key of a case. The directory is shared by all three, so earlier prompt files are
  // still there, and the port tells which request belongs to the current flow.
  int port = 1;
  for (const auto& c : cases) {
    auto flow = Apps::flow(apps.app(c.directory + ("App" + std::to_string(port))),
                           Apps::v4(192, 0, 2, 1, port), "Www.Example.ORG", c.protocol);
    ASSERT_EQ(decide(flow), NewFlowVerdict::pause);
    // The directory is listed without running the dispatcher first, so the request must be on disk
    // by the time decide returns.
    auto names = files::listDirectory(shared).value_or(std::vector<std::string>{});
    std::optional<PromptRequest> found;
    for (const auto& name : names) {
      auto request = name.starts_with("prompt-")
                         ? PromptRequest::decode(*files::readFile(shared / name))
                         : std::nullopt;
      if (request && request->destinationPort == port) found = request;
    }
    ASSERT_TRUE(found) << c.type;
    EXPECT_EQ(found->protocolType, c.type);
    EXPECT_EQ(found->destinationKey, "example.org");
    EXPECT_EQ(found->appName, "App" + std::to_string(port));
    EXPECT_EQ(found->destinationIP, "192.0.2.1");
    ++port;
  }
}

// An endpoint without a usable host gives "unknown", but a port is kept if there is one, as in
// ("unknown", 8080). The URL's host stands in only when the flow has no host name at all: an empty
// host name counts as present and stays empty, even beside "url.example".
TEST_F(FlowHandlerTest, FlowFactsReadTheEndpointAndTheHostName) {
  using platform::HostPortEndpoint;
  platform::IPv6Address v6{};
  // Sets the bytes of 2001:db8::1; the rest are already zero from the braces above.
  v6.bytes[0] = 0x20, v6.bytes[1] = 0x01, v6.bytes[2] = 0x0d, v6.bytes[3] = 0xb8, v6.bytes[15] = 1;
  struct Case {
    std::optional<platform::Endpoint> endpoint;
    std::optional<std::string> hostname;
    std::optional<std::string> urlHost;
    FlowFacts expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {"unknown", 0, std::nullopt}},
      {platform::OtherEndpoint{"/run/socket"},
       std::nullopt,
       std::nullopt,
       {"unknown", 0, std::nullopt}},
      {HostPortEndpoint{platform::OtherHost{"svc"}, 8080},
       std::nullopt,
       std::nullopt,
       {"unknown", 8080, std::nullopt}},
      {HostPortEndpoint{std::string("Name.Example"), 443},
       std::nullopt,
       std::nullopt,
       {"Name.Example", 443, std::nullopt}},
      {HostPortEndpoint{v6, 443}, std::nullopt, "url.example", {"2001:db8::1", 443, "url.example"}},
      {HostPortEndpoint{FlowBuilder::v4(1, 2, 3, 4), 80}, "", "url.example", {"1.2.3.4", 80, ""}},
  };
  for (const auto& c : cases) {
    FlowBuilder builder;
    builder.remote = c.endpoint;
    builder.remoteHostname = c.hostname;
    builder.urlHost = c.urlHost;
    EXPECT_EQ(FlowHandler::flowFacts(*builder.socketFlow()), c.expected);
  }
}

TEST_F(FlowHandlerTest, AppNameIsTheLastComponentOfTheIdentifier) {
  struct Case {
    const char* identifier;
    const char* name;
  } cases[] = {
      {"a.b.Editor", "Editor"},
      {"Editor", "Editor"},
      {"a.b.", ""},
      // Executables are identified by their canonical paths: the file's name, dots and all.
      {"/usr/bin/python3.11", "python3.11"},
      {"/usr/bin/curl", "curl"},
      {"/opt/app.d/bin/tool", "tool"},
      {"/init", "init"},
      // Only an absolute path is one; a relative text keeps the dot rule.
      {"bin/tool.sh", "sh"},
  };
  for (const auto& c : cases) EXPECT_EQ(FlowHandler::appName(c.identifier), c.name) << c.identifier;
  // The two identifiers differ only in the case of one letter, so the comparison must be exact.
  // Ignoring case would exempt a differently named application from filtering.
  EXPECT_TRUE(FlowHandler::isAlwaysAllowed("com.tunmo.velto"));
  EXPECT_FALSE(FlowHandler::isAlwaysAllowed("com.tunmo.Velto"));
}

// The fake counts its calls, so an unchanged total proves that an answer came from the cache. The
// key is the token, not the flow: a second flow to another address costs no new lookup.
TEST_F(FlowHandlerTest, IdentityIsAskedOncePerTokenAndCachedEitherWay) {
  start();
  auto handler = provider->flowHandlerForTesting();
  auto token = apps.app("org.example.App");
  auto flow = Apps::flow(token, Apps::v4(1, 2, 3, 4, 80));
  EXPECT_EQ(handler->appIdentity(*flow), AppIdentity::of("org.example.App", false));
  auto asked = codeSigning->calls();
  EXPECT_EQ(asked.guestCode, 1u);
  EXPECT_EQ(asked.requirement, 1u);
  EXPECT_EQ(handler->appIdentity(*Apps::flow(token, Apps::v4(5, 6, 7, 8, 80))),
            AppIdentity::of("org.example.App", false));
  EXPECT_EQ(codeSigning->calls().total(), asked.total());

  FakeCodeSigning::Process unsigned_ = FakeCodeSigning::Process::application("x.y");
  unsigned_.validSignature = false;
  // Far above the numbers that apps hands out from 1 upwards, so it cannot collide with the token
  // registered above.
  auto badToken = FakeCodeSigning::token(999);
  codeSigning->setProcess(badToken, unsigned_);
  EXPECT_EQ(handler->appIdentity(*Apps::flow(badToken, Apps::v4(1, 1, 1, 1, 1))),
            AppIdentity::unidentified());
  // One entry for the valid application and one for the invalid signature: failures are remembered
  // too, so such a process is not examined again for each flow.
  EXPECT_EQ(handler->identityCacheSizeForTesting(), 2u);
  auto before = codeSigning->calls().total();
  handler->appIdentity(*Apps::flow(badToken, Apps::v4(1, 1, 1, 1, 1)));
  EXPECT_EQ(codeSigning->calls().total(), before);

  // Lengths of 0, 31 and 33 miss the 32 bytes of an audit token. They are turned away before any
  // code-signing call and, as the checks below show, do not take up room in the cache.
  for (std::size_t size : {0u, 31u, 33u}) {
    auto odd = Apps::flow(std::vector<std::uint8_t>(size, 7), Apps::v4(1, 1, 1, 1, 1));
    EXPECT_EQ(handler->appIdentity(*odd), AppIdentity::unidentified());
  }
  EXPECT_EQ(handler->appIdentity(*Apps::flow(std::nullopt, Apps::v4(1, 1, 1, 1, 1))),
            AppIdentity::unidentified());
  EXPECT_EQ(handler->identityCacheSizeForTesting(), 2u);
  EXPECT_EQ(codeSigning->calls().total(), before);
}

TEST_F(FlowHandlerTest, IdentityFailuresEndUnidentified) {
  struct Case {
    const char* hazard;
    // Alters a process that would otherwise be identified as b.id, so each case has a single
    // cause. The vendor-signed case is the one that still ends with an identity.
    std::function<void(FakeCodeSigning::Process&)> change;
    AppIdentity expected;
  } cases[] = {
      {"vendor-signed", [](auto& p) { p.vendorSigned = true; }, AppIdentity::of("b.id", true)},
      {"no code", [](auto& p) { p.hasCode = false; }, AppIdentity::unidentified()},
      {"invalid signature", [](auto& p) { p.validSignature = false; }, AppIdentity::unidentified()},
      {"no static code", [](auto& p) { p.hasStaticCode = false; }, AppIdentity::unidentified()},
      {"no signing information", [](auto& p) { p.hasSigningInformation = false; },
       AppIdentity::unidentified()},
      {"a tool without Info.plist", [](auto& p) { p.infoPList.reset(); },
       AppIdentity::unidentified()},
      {"a bundle identifier that is not text",
       [](auto& p) { (*p.infoPList)["CFBundleIdentifier"] = platform::OtherPlistValue{}; },
       AppIdentity::unidentified()},
      {"an Info.plist without a bundle identifier", [](auto& p) { p.infoPList->clear(); },
       AppIdentity::unidentified()},
  };
  start();
  auto handler = provider->flowHandlerForTesting();
  // Every case needs its own token: with a repeated one the handler would answer from the cache
  // and never see the changed process.
  std::uint32_t seed = 5000;
  for (const auto& c : cases) {
    auto process = FakeCodeSigning::Process::application("b.id");
    c.change(process);
    auto token = FakeCodeSigning::token(seed++);
    codeSigning->setProcess(token, process);
    EXPECT_EQ(handler->appIdentity(*Apps::flow(token, Apps::v4(1, 1, 1, 1, 1))), c.expected)
        << c.hazard;
  }
}

// If the vendor requirement cannot be compiled, the application keeps its identifier but is not
// taken for the vendor's, so the vendor fallback does not apply to it. The failure is not retried,
// even by a later handler.
TEST_F(FlowHandlerTest, AFailedRequirementMakesNoApplicationTheVendorsForGood) {
  codeSigning->setRequirementCompiles(false);
  start();
  auto token = apps.app("com.apple.Safari", true);
  EXPECT_EQ(
      provider->flowHandlerForTesting()->appIdentity(*Apps::flow(token, Apps::v4(1, 1, 1, 1, 1))),
      AppIdentity::of("com.apple.Safari", false));
  codeSigning->setRequirementCompiles(true);
  provider->startFilter(nullptr);  // a new handler, the same requirement
  EXPECT_EQ(
      provider->flowHandlerForTesting()->appIdentity(*Apps::flow(token, Apps::v4(1, 1, 1, 1, 1))),
      AppIdentity::of("com.apple.Safari", false));
  // Still one attempt after two handlers, although a second one would have succeeded.
  EXPECT_EQ(codeSigning->calls().requirement, 1u);
}

// The size is checked before a new entry goes in, and only a size above 4096 empties the cache.
// The 4097th token therefore still fits, and the next one clears everything and is stored alone,
// leaving a size of 1. The tokens are not registered, but unidentified results count as entries
// too.
TEST_F(FlowHandlerTest, TheCacheEmptiesItselfPastItsLimit) {
  start();
  auto handler = provider->flowHandlerForTesting();
  for (std::uint32_t i = 0; i < 4097; ++i) {
    handler->appIdentity(*Apps::flow(FakeCodeSigning::token(100000 + i), Apps::v4(1, 1, 1, 1, 1)));
  }
  EXPECT_EQ(handler->identityCacheSizeForTesting(), 4097u);
  handler->appIdentity(*Apps::flow(FakeCodeSigning::token(1), Apps::v4(1, 1, 1, 1, 1)));
  EXPECT_EQ(handler->identityCacheSizeForTesting(), 1u);
}

// Each flow thread keeps a copy of the identities it looked up; the cache itself is one for all
// threads, and its emptying at the limit is seen by every thread's copy.
TEST_F(FlowHandlerTest, ThreadsShareOneCacheAndItsEmptyingReachesEveryThread) {
  start();
  auto handler = provider->flowHandlerForTesting();
  auto token = apps.app("org.example.App");
  auto flow = Apps::flow(token, Apps::v4(1, 2, 3, 4, 80));
  const auto expected = AppIdentity::of("org.example.App", false);
  // The first latch holds this thread until the worker has filled its copy, the second holds the
  // worker until the cache has been emptied. Only EXPECT is used in between: an ASSERT that
  // returned early would destroy a thread that is still joinable and end the program.
  std::latch firstDone(1), emptied(1);
  std::size_t askedAgain = 0;
  std::thread worker([&] {
    EXPECT_EQ(handler->appIdentity(*flow), expected);
    EXPECT_EQ(handler->appIdentity(*flow), expected);
    firstDone.count_down();
    emptied.wait();
    // Read after the wait, so the thousands of lookups made by the other thread are not counted as
    // the worker's.
    auto before = codeSigning->calls().guestCode;
    EXPECT_EQ(handler->appIdentity(*flow), expected);
    askedAgain = codeSigning->calls().guestCode - before;
  });
  firstDone.wait();
  EXPECT_EQ(codeSigning->calls().guestCode, 1u);
  EXPECT_EQ(handler->appIdentity(*flow), expected);  // found in the cache the worker filled
  EXPECT_EQ(codeSigning->calls().guestCode, 1u);

  // The worker's entry and these 4096 make 4097, the largest size the cache reaches; the lookup
  // after the loop empties it.
  for (std::uint32_t i = 0; i < 4096; ++i) {
    handler->appIdentity(*Apps::flow(FakeCodeSigning::token(200000 + i), Apps::v4(1, 1, 1, 1, 1)));
  }
  EXPECT_EQ(handler->identityCacheSizeForTesting(), 4097u);
  handler->appIdentity(*Apps::flow(FakeCodeSigning::token(300000), Apps::v4(1, 1, 1, 1, 1)));
  EXPECT_EQ(handler->identityCacheSizeForTesting(), 1u);
  emptied.count_down();
  worker.join();
  EXPECT_EQ(askedAgain, 1u) << "the worker answered from a copy of an emptied cache";
  // The entry that followed the emptying and the one the worker has just looked up again. The join
  // above also makes askedAgain safe to read without a lock.
  EXPECT_EQ(handler->identityCacheSizeForTesting(), 2u);
}

}  // namespace
}  // namespace velto::flowsieve
