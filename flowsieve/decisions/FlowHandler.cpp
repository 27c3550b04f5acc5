/*
 * Decides one flow: gathers the remote facts, identifies the sending application, and tries the
 * blocklist, then the rules, then a fallback. A final verdict is logged and counted through
 * decided and may be remembered for later flows; a verdict of ask goes to the prompt coordinator
 * instead. Identities come from a per-thread copy or a shared map under cacheLock_, kept in step
 * by cacheGeneration_, and a miss in both leads to a signature check.
 */
#include "flowsieve/decisions/FlowHandler.h"

#include <algorithm>

#include "flowsieve/decisions/AppleAnchorRequirement.h"
#include "flowsieve/decisions/ConnectionLogWriter.h"
#include "flowsieve/prompting/DestinationKey.h"
#include "flowsieve/prompting/PromptCoordinator.h"
#include "flowsieve/rules/AbslKey.h"
#include "flowsieve/rules/FilterConfigMirror.h"
#include "flowsieve/rules/IPBlocklistMirror.h"
#include "flowsieve/rules/IPMatcher.h"
#include "flowsieve/rules/RulesMirror.h"
#include "shared/StatsReporter.h"
#include "shared/Text.h"

namespace velto::flowsieve {

using platform::NewFlowVerdict;

namespace {

std::string hostText(const platform::Host& host) {
  struct {
    std::string operator()(const std::string& name) const { return name; }
    std::string operator()(const platform::IPv4Address& a) const { return addressText(a); }
    std::string operator()(const platform::IPv6Address& a) const { return addressText(a); }
    std::string operator()(const platform::OtherHost&) const {
      return std::string(FlowHandler::kUnknownAddress);
    }
  } visitor;
  return std::visit(visitor, host);
}

}  // namespace

FlowHandler::FlowHandler(Components components) : components_(std::move(components)) {}

std::string_view FlowHandler::appName(std::string_view bundleID) {
  return shared::applicationName(bundleID);
}

bool FlowHandler::isAlwaysAllowed(std::string_view bundleID) {
  return bundleID == "com.tunmo.velto" || bundleID == "com.tunmo.velto.NameSieve" ||
         bundleID == "com.tunmo.velto.FlowSieve";
}

std::string_view FlowHandler::protocolType(int socketProtocol) {
  switch (socketProtocol) {
    case 6:
      return "TCP";
    case 17:
      return "UDP";
    default:
      return "OTHER";
  }
}

// Starts from placeholders, so a flow without a host and port endpoint keeps the unknown address
// and port 0. The flow's own remote host name wins over the URL's host.
FlowFacts FlowHandler::flowFacts(const platform::FilterSocketFlow& flow) {
  FlowFacts facts{std::string(kUnknownAddress), 0, std::nullopt};
  if (flow.remoteFlowEndpoint) {
    if (const auto* endpoint = std::get_if<platform::HostPortEndpoint>(&*flow.remoteFlowEndpoint)) {
      facts.remotePort = endpoint->port;
      facts.remoteAddress = hostText(endpoint->host);
    }
  }
  if (flow.remoteHostname) {
    facts.hostname = flow.remoteHostname;
  } else if (flow.urlHost) {
    facts.hostname = flow.urlHost;
  }
  return facts;
}

NewFlowVerdict FlowHandler::handleNewFlow(const platform::FlowRef& flow) {
  const auto* socketFlow = flow->socketFlow();
  if (socketFlow == nullptr) return NewFlowVerdict::allow;
  // Before anything the decision reads: a verdict handed on under this generation was decided by
  // a policy at least this new.
  std::uint64_t generation = components_.policyGeneration
                                 ? components_.policyGeneration->load(std::memory_order_acquire)
                                 : 0;

  FlowFacts facts = flowFacts(*socketFlow);
  AppIdentity identity = appIdentity(*flow);
  std::string_view bundleID = kUnknownBundleID;
  std::string_view name = kUnknownAppName;
  bool isApplePlatform = false;
  if (identity.identified) {
    bundleID = identity.identified->bundleID;
    name = appName(bundleID);
    isApplePlatform = identity.identified->isApplePlatform;
  }

  if (isAlwaysAllowed(bundleID)) return NewFlowVerdict::allow;

  auto blocklist = components_.ipBlocklist->compiled();
  // The blocklist comes before the rules, so an allow rule cannot override it, and it applies to
  // unidentified senders too. Only the address text is tested, not the separate host name.
  if (IPMatcher::matches(facts.remoteAddress, *blocklist)) {
    // Unidentified senders share one placeholder identifier, so a verdict remembered under it
    // would cover unrelated programs. The reach is the destination because other addresses may be
    // off the list.
    if (identity.identified)
      remember(flow, RuleVerdict::block, platform::VerdictReach::destination, bundleID, generation);
    return decided(RuleVerdict::block, bundleID, name, facts);
  }
  // Without an identity there is no key to look rules up by, so the flow passes unasked but is
  // still logged and counted.
  if (!identity.identified) return decided(RuleVerdict::allow, bundleID, name, facts);

  // Used only when evaluate gives no verdict, so a matching rule beats the setting for Apple's
  // software.
  RuleVerdict fallback = isApplePlatform && components_.config->allowAppleServices()
                             ? RuleVerdict::allow
                             : RuleVerdict::ask;
  auto rules = components_.rulesMirror->snapshot();
  RuleVerdict verdict =
      evaluate(*rules, bundleID, facts.hostname, facts.remoteAddress, facts.remotePort)
          .value_or(fallback);
  if (verdict != RuleVerdict::ask) {
    if (auto reach = reachOf(*rules, bundleID, verdict, *blocklist))
      remember(flow, verdict, *reach, bundleID, generation);
    return decided(verdict, bundleID, name, facts);
  }

  PromptCoordinator::FlowDescription description{
      .bundleID = std::string(bundleID),
      .appName = std::string(name),
      .destinationIP = facts.remoteAddress,
      .destinationPort = facts.remotePort,
      .hostname = facts.hostname,
      .destinationKey = makeDestinationKey(facts.hostname, facts.remoteAddress),
      .protocolType = std::string(protocolType(socketFlow->socketProtocol)),
  };
  return components_.coordinator->requestDecision(description, flow);
}

// Logs and counts a flow whose verdict is already settled, without evaluating the rules again.
// Anything other than drop is recorded as allowed.
void FlowHandler::recordDecidedFlow(const platform::FlowRef& flow, NewFlowVerdict verdict) {
  const auto* socketFlow = flow->socketFlow();
  if (socketFlow == nullptr) return;
  AppIdentity identity = appIdentity(*flow);
  std::string_view bundleID = kUnknownBundleID;
  std::string_view name = kUnknownAppName;
  if (identity.identified) {
    bundleID = identity.identified->bundleID;
    name = appName(bundleID);
  }
  decided(verdict == NewFlowVerdict::drop ? RuleVerdict::block : RuleVerdict::allow, bundleID, name,
          flowFacts(*socketFlow));
}

// Says how widely a verdict may be reused, or nothing when it must not be. A rule with a domain
// gives nothing, since one address can serve several host names; a rule with other destinations
// holds per destination. Otherwise a block covers the whole application, but an allow does so only
// while the blocklist is empty: with one address listed, the application's next connection might
// go there, so the allow holds per destination.
std::optional<platform::VerdictReach> FlowHandler::reachOf(const RuleSnapshot& rules,
                                                           std::string_view bundleID,
                                                           RuleVerdict verdict,
                                                           const IPMatcher::Compiled& blocklist) {
  if (auto rule = rules.find(abslKey(bundleID)); rule != rules.end()) {
    const auto& destinations = rule->second.destinations;
    if (std::any_of(destinations.begin(), destinations.end(),
                    [](const CompiledDest& destination) { return destination.domain.has_value(); }))
      return std::nullopt;
    if (!destinations.empty()) return platform::VerdictReach::destination;
  }
  bool blocklistEmpty = blocklist.exact.empty() && blocklist.v4.empty();
  return verdict == RuleVerdict::block || blocklistEmpty ? platform::VerdictReach::application
                                                         : platform::VerdictReach::destination;
}

void FlowHandler::remember(const platform::FlowRef& flow, RuleVerdict verdict,
                           platform::VerdictReach reach, std::string_view bundleID,
                           std::uint64_t generation) {
  // Generation 0 means that there is no counter or that it has not moved yet; in both cases
  // nothing is remembered.
  if (!components_.remember || generation == 0) return;
  components_.remember(flow, platform::StandingVerdict{
                                 .verdict = verdict == RuleVerdict::block ? NewFlowVerdict::drop
                                                                          : NewFlowVerdict::allow,
                                 .reach = reach,
                                 .application = std::string(bundleID),
                                 .generation = generation,
                             });
}

// Expects allow or block: anything but block is counted and returned as allowed, so ask must be
// dealt with before the call. The log shows the host name when there is one, else the address.
NewFlowVerdict FlowHandler::decided(RuleVerdict verdict, std::string_view bundleID,
                                    std::string_view name, const FlowFacts& facts) {
  components_.logWriter->append(bundleID, name,
                                facts.hostname ? *facts.hostname : facts.remoteAddress,
                                facts.remotePort, verdict);
  if (verdict == RuleVerdict::block) {
    components_.stats->recordBlocked();
    return NewFlowVerdict::drop;
  }
  components_.stats->recordAllowed();
  return NewFlowVerdict::allow;
}

// Looks in the thread's copy, then in the shared map, then asks code signing. That last step runs
// outside cacheLock_, so two threads may resolve the same token at once; the later insert replaces
// the earlier. Unidentified results are cached as well.
AppIdentity FlowHandler::appIdentity(const platform::FilterFlow& flow) {
  const auto& tokenBytes = flow.sourceAppAuditToken;
  if (!tokenBytes || tokenBytes->size() != kAuditTokenSize) return AppIdentity::unidentified();
  Token token;
  std::copy(tokenBytes->begin(), tokenBytes->end(), token.begin());
  auto generation = cacheGeneration_.load(std::memory_order_acquire);
  if (auto cached = threadCached(token, generation)) return std::move(*cached);
  std::optional<AppIdentity> cached;
  {
    std::lock_guard guard(cacheLock_);
    // Read under the lock that also covers its changes, so this number belongs to the map the
    // entry came from; relaxed order is enough for that.
    generation = cacheGeneration_.load(std::memory_order_relaxed);
    if (auto found = identityCache_.find(token); found != identityCache_.end()) {
      cached = found->second;
    }
  }
  if (cached) {
    keepForThread(token, *cached, generation);
    return std::move(*cached);
  }
  AppIdentity identity = resolveIdentity(token);
  {
    // The size is tested before the insert, so the map can hold one entry more than the limit:
    // with a limit of 4 it grows to 5, and the next insert clears it and leaves 1.
    std::lock_guard guard(cacheLock_);
    // Clearing everything at the limit bounds memory without per-entry bookkeeping.
    if (identityCache_.size() > kIdentityCacheLimit) {
      identityCache_.clear();
      // Makes the thread copies outdated, so each is emptied at its next lookup instead of keeping
      // entries that the shared map has dropped.
      cacheGeneration_.fetch_add(1, std::memory_order_acq_rel);
    }
    identityCache_.insert_or_assign(token, identity);
    generation = cacheGeneration_.load(std::memory_order_relaxed);
  }
  keepForThread(token, identity, generation);
  return identity;
}

std::optional<AppIdentity> FlowHandler::threadCached(const Token& token, std::uint64_t generation) {
  auto& local = threadIdentities_.local();
  // Declared before the guard and so destroyed after it, which keeps the freeing of a large map
  // out of the locked section.
  Identities stale;
  std::lock_guard guard(local.lock);
  if (local.generation != generation) {
    stale.swap(local.entries);  // freed after the lock
    local.generation = generation;
    return std::nullopt;
  }
  if (auto found = local.entries.find(token); found != local.entries.end()) return found->second;
  return std::nullopt;
}

void FlowHandler::keepForThread(const Token& token, const AppIdentity& identity,
                                std::uint64_t generation) {
  auto& local = threadIdentities_.local();
  Identities stale;
  std::lock_guard guard(local.lock);
  // A copy of an older cache stays out; the next lookup on this thread starts the copy afresh.
  if (local.generation != generation) return;
  // Emptying the copy costs only further lookups in the shared map, or a new signature check if
  // the entry is gone there too.
  if (local.entries.size() >= kThreadIdentitiesLimit) stale.swap(local.entries);
  local.entries.insert_or_assign(token, identity);
}

AppIdentity FlowHandler::resolveIdentity(std::span<const std::uint8_t> token) {
  auto& codeSigning = *components_.codeSigning;
  auto code = codeSigning.guestCode(token);
  if (!code) return AppIdentity::unidentified();
  const auto* requirement = components_.appleAnchor->get();
  // A pass against the requirement also proves the signature valid, so such code is checked once.
  // Other code gets a second check without a requirement; when the requirement did not compile,
  // only that second check runs.
  bool isApplePlatform = requirement != nullptr && codeSigning.checkValidity(*code, requirement);
  if (!isApplePlatform && !codeSigning.checkValidity(*code, nullptr)) {
    return AppIdentity::unidentified();
  }
  auto bundleID = signedBundleIdentifier(*code);
  if (!bundleID) return AppIdentity::unidentified();
  return AppIdentity::of(std::move(*bundleID), isApplePlatform);
}

// Goes from the running code to its static code, its signing information and its Info.plist. A
// missing step, or an identifier that is not a string, gives nothing, and the application then
// counts as unidentified.
std::optional<std::string> FlowHandler::signedBundleIdentifier(const platform::GuestCode& code) {
  auto& codeSigning = *components_.codeSigning;
  auto staticCode = codeSigning.staticCode(code);
  if (!staticCode) return std::nullopt;
  auto information = codeSigning.signingInformation(*staticCode);
  if (!information || !information->infoPList) return std::nullopt;
  auto entry = information->infoPList->find("CFBundleIdentifier");
  if (entry == information->infoPList->end()) return std::nullopt;
  const auto* text = std::get_if<std::string>(&entry->second);
  if (text == nullptr) return std::nullopt;
  return *text;
}

// Counts the shared map alone, not the thread copies.
std::size_t FlowHandler::identityCacheSizeForTesting() const {
  std::lock_guard guard(cacheLock_);
  return identityCache_.size();
}

}  // namespace velto::flowsieve
