#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "namesieve/proxy/DNSProxyProvider.h"
#include "platform/Logger.h"
#include "platform/fake/FakeClientApplications.h"
#include "platform/fake/FakeDNSFlows.h"
#include "platform/fake/FakeServerExchanges.h"
#include "platform/system/Files.h"
#include "tests/namesieve/proxy/DNSServers.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/VirtualServices.h"

// A provider wired to fakes on virtual time, with an upstream server at 127.0.0.1 that answers only
// once the test opens its gate (so that a test controls when replies arrive).
namespace velto::testing {

using namespace std::chrono_literals;

// Captures the log records of the process while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = platform::Logger::setSink([this](const platform::LogRecord& record) {
      std::lock_guard guard(lock_);
      records_.push_back(record);
    });
  }
  ~LogCapture() { platform::Logger::setSink(previous_); }

  // Messages of the category, in order.
  std::vector<std::string> messages(const std::string& category) const {
    return find([&](const platform::LogRecord& record) { return record.category == category; });
  }
  std::vector<std::string> errors(const std::string& category) const {
    return find([&](const platform::LogRecord& record) {
      return record.category == category && record.level == platform::LogLevel::error;
    });
  }

 private:
  template <class Predicate>
  std::vector<std::string> find(Predicate predicate) const {
    std::lock_guard guard(lock_);
    std::vector<std::string> found;
    for (const auto& record : records_) {
      if (predicate(record)) found.push_back(record.message);
    }
    return found;
  }

  mutable std::mutex lock_;
  std::vector<platform::LogRecord> records_;
  platform::LogSink previous_;
};

// Both sides closed, read side first, neither with an error.
inline bool closedCleanly(const std::vector<platform::CloseCall>& closes) {
  using Side = platform::CloseCall::Side;
  return closes.size() == 2 && closes[0].side == Side::read && !closes[0].error &&
         closes[1].side == Side::write && !closes[1].error;
}

class ProxyFixture : public ::testing::Test, protected VirtualServices {
 protected:
  static constexpr const char* kBlocked = "blocked.example";

  void SetUp() override {
    ASSERT_TRUE(platform::files::writeAtomically(dir / "hosts-blocklist.txt",
                                                 std::string(kBlocked) + "\nresolver.arpa\n"));
    provider = namesieve::DNSProxyProvider::create({
        .dispatch = dispatch,
        .registry = registry,
        .directory = dir.path(),
        .dnsSettings = settings,
        .datagrams = upstream,
        .streams = upstream,
        .upstream = {.perServerTimeout = perServerTimeout},
        .fallbackResolvers = {"127.0.0.9"},
        .clientApplications = applications,
        .tcp = tcpLimits,
    });
    provider->startProxy([](auto) {});
  }

  void TearDown() override {
    openGate();
    if (provider) provider->stopProxy(0, [] {});
    // A read still pending holds its session, which holds the flow.
    for (const auto& release : releasers) release();
  }

  template <class Flow>
  std::shared_ptr<Flow> track(std::shared_ptr<Flow> flow) {
    releasers.push_back([flow] { flow->releasePending(); });
    return flow;
  }

  // Runs what is ready on the virtual dispatch: upstream replies, time-outs due.
  void settle() { dispatch->runUntilIdle(); }
  // The upstream answers what it holds and everything after.
  void openGate() {
    upstream->release();
    settle();
  }
  int upstreamQueries() const { return static_cast<int>(upstream->requests().size()); }

  std::pair<std::int64_t, std::int64_t> totals() const {
    return provider->statsForTesting()->totalsForTesting();
  }
  std::string blockLog() {
    dispatch->runUntilIdle();
    return platform::files::readFile(dir / "dns-blocks.log").value_or("");
  }

  static std::shared_ptr<const platform::FlowEndpoint> endpoint(const std::string& name) {
    return std::make_shared<platform::FakeFlowEndpoint>(name);
  }

  LogCapture logs;
  TempDirectory dir;
  // Empty queries get no answer; every other query is answered once the gate is open.
  std::shared_ptr<platform::FakeServerExchanges> upstream = [this] {
    auto servers = platform::FakeServerExchanges::create(dispatch);
    servers->setServer("127.0.0.1", dnsServer([](const Bytes& query) -> std::optional<Bytes> {
                         if (query.empty()) return std::nullopt;
                         return defaultAnswer(query);
                       }));
    servers->hold();
    return servers;
  }();
  std::shared_ptr<platform::FakeDNSSettingsSource> settings =
      std::make_shared<platform::FakeDNSSettingsSource>(
          std::vector<platform::DNSSettings>{{.servers = {"127.0.0.1"}}});
  std::shared_ptr<platform::FakeClientApplications> applications =
      std::make_shared<platform::FakeClientApplications>();
  // A fixture that tests the bounds sets smaller ones in its constructor.
  namesieve::TCPFlowSession::Limits tcpLimits{};
  std::chrono::nanoseconds perServerTimeout =
      namesieve::UpstreamResolver::Settings{}.perServerTimeout;
  std::shared_ptr<namesieve::DNSProxyProvider> provider;
  std::vector<std::function<void()>> releasers;
};

}  // namespace velto::testing
