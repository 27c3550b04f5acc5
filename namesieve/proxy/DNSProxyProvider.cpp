/*
 * Turns incoming flows into sessions and holds the policy for their queries. decideQuery settles a
 * parsed query against the special-use names first and the blocklist second, feeding the
 * statistics and the block log on the way; upstreamServers picks where a forwarded one goes, from
 * the system's settings or the fallback list. The TCP place counter and the fallback flag are
 * atomics, so these paths take no lock here. startProxy and stopProxy bracket the work of the
 * blocklist and the statistics.
 */
#include "namesieve/proxy/DNSProxyProvider.h"

#include <utility>

#include "namesieve/proxy/FlowSession.h"
#include "namesieve/proxy/TCPFlowSession.h"
#include "shared/Text.h"

namespace velto::namesieve {

namespace {

// RFC 9462: the special-use name of designated-resolver discovery, and the reverse-mapping zones
// under which "_dns." SVCB names are looked up (RFC 1035, RFC 3596).
constexpr std::string_view kResolverArpa = "resolver.arpa";
constexpr std::string_view kIPv4ReverseZone = "in-addr.arpa";
constexpr std::string_view kIPv6ReverseZone = "ip6.arpa";
constexpr std::uint16_t kTypeSVCB = 64;
constexpr std::uint16_t kTypeHTTPS = 65;

// Strictly below: the zone itself does not count, and the size test also keeps the index of the
// dot in range. "a.resolver.arpa" is below "resolver.arpa", "myresolver.arpa" is not.
bool isBelow(std::string_view name, std::string_view zone) {
  return name.size() > zone.size() && name.ends_with(zone) &&
         name[name.size() - zone.size() - 1] == '.';
}

// ".corp.example." becomes "corp.example". A domain of dots alone becomes empty, which
// upstreamServers takes as matching every name.
std::string trimDots(std::string domain) {
  const auto first = domain.find_first_not_of('.');
  if (first == std::string::npos) return {};
  const auto last = domain.find_last_not_of('.');
  return domain.substr(first, last - first + 1);
}

void appendServers(std::vector<std::string>& into, const platform::DNSSettings& settings) {
  into.insert(into.end(), settings.servers.begin(), settings.servers.end());
}

// Characters, not bytes: continuation bytes of UTF-8 are not counted.
long characterCount(std::string_view text) {
  long count = 0;
  // Continuation bytes have the form 10xxxxxx, so "bücher", seven bytes long, counts as 6.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

bool hasMatchDomains(const platform::DNSSettings& settings) {
  return settings.matchDomains && !settings.matchDomains->empty();
}

}  // namespace

std::vector<std::string> DNSProxyProvider::defaultFallbackResolvers() {
  std::vector<std::string> servers;
  std::string_view list = VELTO_FALLBACK_RESOLVERS;  // defined once, by namesieve/CMakeLists.txt
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Without a comma the count is npos, and substr takes the whole rest as the last server.
    servers.emplace_back(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return servers;
}

std::shared_ptr<DNSProxyProvider> DNSProxyProvider::create(Dependencies dependencies) {
  return std::shared_ptr<DNSProxyProvider>(new DNSProxyProvider(std::move(dependencies)));
}

// The dispatch, registry and directory go to several components, so they are copied; only what a
// single member takes is moved out of the dependencies.
DNSProxyProvider::DNSProxyProvider(Dependencies dependencies)
    : log_(kLogSubsystem, kLogCategory),
      blocklist_(BlocklistMirror::create(dependencies.dispatch, dependencies.registry,
                                         dependencies.directory)),
      resolver_(UpstreamResolver::create(dependencies.datagrams, dependencies.streams,
                                         dependencies.upstream)),
      stats_(std::make_shared<shared::DNSStatsReporter>(
          dependencies.dispatch, dependencies.registry, dependencies.directory)),
      blockLog_(DNSBlockLogWriter::create(dependencies.dispatch, dependencies.directory,
                                          std::move(dependencies.clientApplications))),
      clock_(dependencies.dispatch->clock()),
      dnsSettings_(std::move(dependencies.dnsSettings)),
      fallbackResolvers_(std::move(dependencies.fallbackResolvers)),
      tcpLimits_(dependencies.tcp),
      tcpTimers_(dependencies.dispatch->makeSerialQueue(std::string(kLogSubsystem) + ".tcp")) {}

bool DNSProxyProvider::takeTCPExchange() {
  // fetch_add returns the count before this call: with a limit of 2 and 2 places taken it yields
  // 2, the call fails and its own increment is undone. The count can thus pass the limit for a
  // moment, but the places granted cannot. Relaxed order is enough, as the counter publishes no
  // other data.
  if (tcpExchanges_.fetch_add(1, std::memory_order_relaxed) < tcpLimits_.maxInFlightTotal) {
    return true;
  }
  tcpExchanges_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

// Only for a take that returned true; a failed one has already given its count back, and a second
// decrement would let too many exchanges in.
void DNSProxyProvider::finishTCPExchange() {
  tcpExchanges_.fetch_sub(1, std::memory_order_relaxed);
}

void DNSProxyProvider::startProxy(
    const std::function<void(std::optional<platform::FlowError>)>& completion) {
  blocklist_->start();
  stats_->start();
  // Read after the blocklist's start, so that the count reflects what the start loaded.
  log_.info("DNS proxy started ({} blocked hosts)", static_cast<long>(blocklist_->hosts()->size()));
  completion(std::nullopt);
}

void DNSProxyProvider::stopProxy(long reason, const std::function<void()>& completion) {
  blocklist_->stop();
  stats_->stop();
  // Blocks until the waiting lines are handled, so stopProxy must not run on the log writer's own
  // queue.
  blockLog_->flush();
  resolver_->cancelAll();
  log_.info("DNS proxy stopped (reason {})", reason);
  completion();
}

bool DNSProxyProvider::handleNewFlow(const std::shared_ptr<platform::Flow>& flow) {
  if (auto datagrams = std::dynamic_pointer_cast<platform::DatagramFlow>(flow)) {
    // The session gets a weak reference, so an open flow does not keep the provider alive through
    // it. This needs the provider to be owned by a shared_ptr, which create ensures.
    FlowSession::create(weak_from_this(), std::move(datagrams))->start();
    return true;
  }
  if (auto stream = std::dynamic_pointer_cast<platform::StreamFlow>(flow)) {
    TCPFlowSession::create(weak_from_this(), std::move(stream))->start();
    return true;
  }
  return false;
}

bool DNSProxyProvider::isLocallyAnsweredName(std::string_view name, std::uint16_t qtype) {
  if (name == kResolverArpa || isBelow(name, kResolverArpa)) return true;
  // Reverse names are held back only for these two types and the "_dns." label: type 64 for
  // "_dns.1.2.0.192.in-addr.arpa" is answered here, while an ordinary PTR lookup goes on to the
  // blocklist.
  return (qtype == kTypeSVCB || qtype == kTypeHTTPS) && name.starts_with("_dns.") &&
         (isBelow(name, kIPv4ReverseZone) || isBelow(name, kIPv6ReverseZone));
}

DNSProxyProvider::Decision DNSProxyProvider::decideQuery(
    const std::optional<DNSMessage::Query>& query, const std::optional<std::string>& sourceApp,
    const Asker& asker) {
  if (!query) return Decision::refuse;
  // Comes before the blocklist, so these names are neither counted in the statistics nor logged.
  if (isLocallyAnsweredName(query->name, query->qtype)) return Decision::nxdomain;
  const auto hosts = blocklist_->hosts();
  if (!BlocklistMirror::isBlocked(query->name, *hosts)) {
    stats_->recordAllowed();
    return Decision::forward;
  }
  stats_->recordBlocked();
  // The socket is cheap to tell here; the application behind it is looked up only if the line is
  // written. The log is UTF-8 text: bytes of a name that are not UTF-8 go in as U+FFFD.
  const auto client = asker.flow ? asker.flow->clientSocket(asker.endpoint) : std::nullopt;
  // The count above is taken for each blocked query, while the writer may drop this line through
  // its throttle or its limit on waiting entries.
  blockLog_->append(
      shared::isValidUtf8(query->name) ? query->name : shared::lowercased(query->name), sourceApp,
      clock_->now(), client);
  return Decision::nxdomain;
}

std::vector<std::string> DNSProxyProvider::upstreamServers(
    const std::optional<DNSMessage::Query>& query) const {
  const auto settings = dnsSettings_ ? dnsSettings_->systemDNSSettings() : std::nullopt;
  if (settings && !settings->empty()) {
    if (query) {
      // Lower-cased already; a name that is not ASCII is compared in the form the match domains
      // take, its bytes that are not UTF-8 as U+FFFD.
      const bool ascii = shared::isAscii(query->name);
      const std::string folded = ascii ? std::string() : shared::lowercased(query->name);
      const std::string_view name = ascii ? std::string_view(query->name) : folded;
      const std::vector<std::string>* best = nullptr;
      // Below the length of an empty domain, so that a catch-all entry (length 0) can still win
      // when nothing longer fits.
      long bestLength = -1;
      for (const auto& entry : *settings) {
        // An entry without servers must not win, or the query would be left with an empty list.
        if (entry.servers.empty() || !hasMatchDomains(entry)) continue;
        for (const auto& matchDomain : *entry.matchDomains) {
          const std::string domain = trimDots(shared::lowercased(matchDomain));
          const bool matches = domain.empty() || name == domain || isBelow(name, domain);
          const auto length = characterCount(domain);
          // The longest match wins: for "a.corp.example.com", "corp.example.com" (16) beats
          // "example.com" (11). On equal lengths the earlier entry stays.
          if (matches && length > bestLength) {
            bestLength = length;
            best = &entry.servers;
          }
        }
      }
      if (best) {
        noteSystemServers();
        // Copied out, since best points into the local settings.
        return *best;
      }
    }
    std::vector<std::string> servers;
    for (const auto& entry : *settings) {
      // Entries without match domains are the defaults; their servers are joined in the order of
      // the settings.
      if (!hasMatchDomains(entry)) appendServers(servers, entry);
    }
    if (!servers.empty()) {
      noteSystemServers();
      return servers;
    }
    // Reached when no default entry has a server: servers meant for other domains are still
    // preferred to the fallback resolvers.
    for (const auto& entry : *settings) appendServers(servers, entry);
    if (!servers.empty()) {
      noteSystemServers();
      return servers;
    }
  }
  // Once each time the system's servers go missing, not on every query meanwhile.
  if (!usingFallback_.exchange(true, std::memory_order_relaxed)) {
    log_.error("no system DNS servers available; using fallback resolvers");
  }
  return fallbackResolvers_;
}

void DNSProxyProvider::noteSystemServers() const {
  // Read first: the common case writes nothing to the flag that every query reads.
  if (usingFallback_.load(std::memory_order_relaxed)) {
    // Rearms the message in upstreamServers for the next time the servers go missing.
    usingFallback_.store(false, std::memory_order_relaxed);
  }
}

}  // namespace velto::namesieve
