#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "namesieve/dns/DNSMessage.h"
#include "namesieve/dns/UpstreamResolver.h"
#include "namesieve/lists/BlocklistMirror.h"
#include "namesieve/lists/DNSBlockLogWriter.h"
#include "namesieve/proxy/TCPFlowSession.h"
#include "platform/DNSProxy.h"
#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "platform/system/Files.h"
#include "shared/NotificationRegistry.h"
#include "shared/StatsReporter.h"

namespace velto::namesieve {

// The DNS proxy: takes the platform's datagram and stream flows, gives each a session, and
// decides every query read from them: a few special-use names and the names on the host
// blocklist are answered NXDOMAIN here, everything else is forwarded upstream and the reply
// relayed unchanged. Owns its components for the life of the process.
class DNSProxyProvider : public std::enable_shared_from_this<DNSProxyProvider> {
 public:
  static constexpr const char* kLogSubsystem = "com.tunmo.velto.NameSieve";
  static constexpr const char* kLogCategory = "proxy";

  // refuse: the message is not a query whose name can be read; it gets DNSMessage::makeRefusal's
  // answer (or none) and never goes upstream, where it could be read as a name not decided here.
  enum class Decision { nxdomain, forward, refuse };
  // The response codes of the replies built here: a blocked name, and a forwarded query that no
  // server answered.
  static constexpr std::uint8_t kNXDomain = 3;
  static constexpr std::uint8_t kServFail = 2;

  struct Dependencies {
    std::shared_ptr<platform::Dispatch> dispatch;
    std::shared_ptr<shared::NotificationRegistry> registry;
    // The shared directory.
    platform::files::Directory directory;
    std::shared_ptr<const platform::DNSSettingsSource> dnsSettings;
    // Where forwarded queries go: those of datagram flows, and those of stream flows.
    std::shared_ptr<platform::DatagramExchanges> datagrams;
    std::shared_ptr<platform::StreamExchanges> streams;
    UpstreamResolver::Settings upstream;
    // Used when the system has no usable servers.
    std::vector<std::string> fallbackResolvers = defaultFallbackResolvers();
    // Names the application behind a blocked query's client in the block log; may be null.
    std::shared_ptr<platform::ClientApplications> clientApplications = nullptr;
    TCPFlowSession::Limits tcp{};
  };

  // The flow a query came in on, and the endpoint it came with (datagrams only), so that a
  // blocked query can be traced to its application when its line is written. Either may be
  // null; `{}` is neither.
  struct Asker {
    const platform::Flow* flow;
    const platform::FlowEndpoint* endpoint;
  };

  // The four public resolvers of the build (first service IPv4, IPv6, second service IPv4, IPv6).
  static std::vector<std::string> defaultFallbackResolvers();

  static std::shared_ptr<DNSProxyProvider> create(Dependencies dependencies);

  DNSProxyProvider(const DNSProxyProvider&) = delete;
  DNSProxyProvider& operator=(const DNSProxyProvider&) = delete;

  // Loads the blocklist, registers for its notification, starts the statistics. Never fails.
  void startProxy(const std::function<void(std::optional<platform::FlowError>)>& completion);
  // Stops listening for the blocklist, writes the final statistics and the block log's waiting
  // lines, cancels every upstream exchange. Open flows stay open.
  void stopProxy(long reason, const std::function<void()>& completion);

  // Starts a session for a datagram or stream flow; refuses any other flow.
  bool handleNewFlow(const std::shared_ptr<platform::Flow>& flow);

  // A message's fate from what DNSMessage::parseQuery read of it, its only reading: nothing read
  // is refuse.
  Decision decideQuery(const std::optional<DNSMessage::Query>& query,
                       const std::optional<std::string>& sourceApp, const Asker& asker = {});

  // The servers for a query: those of the settings whose match domain fits its name best, else
  // the default servers, else any servers, else the fallback resolvers. Never empty. A query
  // whose name was not read gets the default servers, else any.
  std::vector<std::string> upstreamServers(const std::optional<DNSMessage::Query>& query) const;

  const std::shared_ptr<UpstreamResolver>& resolver() const { return resolver_; }
  const TCPFlowSession::Limits& tcpLimits() const { return tcpLimits_; }
  const std::shared_ptr<const platform::Clock>& clock() const { return clock_; }
  // Where the stream sessions' time-outs run.
  const std::shared_ptr<platform::Queue>& tcpTimers() const { return tcpTimers_; }
  // Takes one of the maxInFlightTotal places of forwarded TCP queries; false when none is free.
  // Every place taken is given back with finishTCPExchange.
  bool takeTCPExchange();
  void finishTCPExchange();
  const platform::Logger& log() const { return log_; }
  const std::shared_ptr<shared::DNSStatsReporter>& statsForTesting() const { return stats_; }

 private:
  explicit DNSProxyProvider(Dependencies dependencies);

  // The system has servers (again).
  void noteSystemServers() const;

  // The names that RFC 9462 clients look up to discover designated resolvers.
  static bool isLocallyAnsweredName(std::string_view name, std::uint16_t qtype);

  const platform::Logger log_;
  const std::shared_ptr<BlocklistMirror> blocklist_;
  const std::shared_ptr<UpstreamResolver> resolver_;
  const std::shared_ptr<shared::DNSStatsReporter> stats_;
  const std::shared_ptr<DNSBlockLogWriter> blockLog_;
  const std::shared_ptr<const platform::Clock> clock_;
  const std::shared_ptr<const platform::DNSSettingsSource> dnsSettings_;
  const std::vector<std::string> fallbackResolvers_;
  const TCPFlowSession::Limits tcpLimits_;
  const std::shared_ptr<platform::Queue> tcpTimers_;
  std::atomic<std::int64_t> tcpExchanges_{0};
  // The last query's servers were the fallback resolvers.
  mutable std::atomic<bool> usingFallback_{false};
};

}  // namespace velto::namesieve
