#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ThreadShards.h"
#include "flowsieve/decisions/AppIdentity.h"
#include "flowsieve/rules/CompiledRules.h"
#include "flowsieve/rules/IPMatcher.h"
#include "flowsieve/rules/RuleVerdict.h"
#include "platform/CodeSigning.h"
#include "platform/ContentFilter.h"

namespace velto::shared {
class StatsReporter;
}

namespace velto::flowsieve {

class AppleAnchorRequirement;
class ConnectionLogWriter;
class FilterConfigMirror;
class IPBlocklistMirror;
class PromptCoordinator;
class RulesMirror;

// What the handler reads from a socket flow.
struct FlowFacts {
  std::string remoteAddress;  // the host as text, or "unknown"
  std::uint16_t remotePort = 0;
  std::optional<std::string> hostname;
  bool operator==(const FlowFacts&) const = default;
};

// Decides every new flow, in a fixed order: only socket flows are decided; the product's own
// applications pass unseen; the IP blocklist drops; unidentified processes pass; then the user's
// rules, with allowAppleServices for vendor-signed applications without a rule; ask goes to the
// prompt coordinator. Every flow it allows or drops itself (after the silent cases) is logged and
// then counted before the verdict is returned.
//
// Runs on the backend's flow threads, several at once. Its lock guards the identity cache and is
// never held while the code-signing services are asked or while another lock is taken. Each flow
// thread also keeps the identities it has looked up in a shard of its own (a copy of part of the
// cache, dropped whenever the cache empties itself), so a flow of a known process takes only that
// shard's lock, which no other thread takes at the same time.
class FlowHandler {
 public:
  static constexpr std::size_t kIdentityCacheLimit = 4096;
  // A thread's copy starts afresh past this; it only bounds memory (a shard of a busy thread).
  static constexpr std::size_t kThreadIdentitiesLimit = 1024;
  static constexpr std::size_t kAuditTokenSize = 32;
  static constexpr std::string_view kUnknownBundleID = "unknown";
  static constexpr std::string_view kUnknownAppName = "System";
  static constexpr std::string_view kUnknownAddress = "unknown";

  struct Components {
    std::shared_ptr<RulesMirror> rulesMirror;
    std::shared_ptr<PromptCoordinator> coordinator;
    std::shared_ptr<shared::StatsReporter> stats;
    std::shared_ptr<FilterConfigMirror> config;
    std::shared_ptr<IPBlocklistMirror> ipBlocklist;
    std::shared_ptr<ConnectionLogWriter> logWriter;
    std::shared_ptr<platform::CodeSigning> codeSigning;
    std::shared_ptr<AppleAnchorRequirement> appleAnchor;
    // Moves on after every change of the rules, the blocklist or the settings; read before a
    // decision, it dates the policy the decision used. Nothing: no verdict is handed on.
    std::shared_ptr<const std::atomic<std::uint64_t>> policyGeneration;
    // Receives the verdicts that stand for other flows than their own.
    std::function<void(const platform::FlowRef&, const platform::StandingVerdict&)> remember;
  };

  explicit FlowHandler(Components components);

  FlowHandler(const FlowHandler&) = delete;
  FlowHandler& operator=(const FlowHandler&) = delete;

  platform::NewFlowVerdict handleNewFlow(const platform::FlowRef& flow);
  // A flow the backend decided from a standing verdict: logged and counted as if decided here.
  void recordDecidedFlow(const platform::FlowRef& flow, platform::NewFlowVerdict verdict);

  // How far a verdict from the rules (or their fallback) for the application reaches: nowhere
  // when a host-name destination of its rule could decide its flows (names change with DNS);
  // every destination when its rule has no destinations and the blocklist, which goes first,
  // cannot change the verdict; else the flow's destination.
  static std::optional<platform::VerdictReach> reachOf(const RuleSnapshot& rules,
                                                       std::string_view bundleID,
                                                       RuleVerdict verdict,
                                                       const IPMatcher::Compiled& blocklist);

  static FlowFacts flowFacts(const platform::FilterSocketFlow& flow);

  // The identity behind the flow's audit token, cached per token (both outcomes). A flow without a
  // 32-byte token is unidentified and leaves the cache alone.
  AppIdentity appIdentity(const platform::FilterFlow& flow);
  // Uncached and slow: asks the code-signing services.
  AppIdentity resolveIdentity(std::span<const std::uint8_t> token);
  // The bundle identifier of the code's signed Info.plist, as written.
  std::optional<std::string> signedBundleIdentifier(const platform::GuestCode& code);

  // The last path component of an identifier that is an absolute path, else the text after the
  // last "." of the bundle identifier (all of it when there is none).
  static std::string_view appName(std::string_view bundleID);
  // The GUI, the DNS proxy and this filter.
  static bool isAlwaysAllowed(std::string_view bundleID);
  // "TCP" for 6, "UDP" for 17, "OTHER" for anything else.
  static std::string_view protocolType(int socketProtocol);

  std::size_t identityCacheSizeForTesting() const;
  const Components& componentsForTesting() const { return components_; }

 private:
  using Token = std::array<std::uint8_t, kAuditTokenSize>;
  using Identities = absl::flat_hash_map<Token, AppIdentity>;

  // Entries of identityCache_ as it was at `generation`.
  struct ThreadIdentities {
    std::mutex lock;  // guards the two fields below
    std::uint64_t generation = 0;
    Identities entries;
  };

  std::optional<AppIdentity> threadCached(const Token& token, std::uint64_t generation);
  void keepForThread(const Token& token, const AppIdentity& identity, std::uint64_t generation);

  platform::NewFlowVerdict decided(RuleVerdict verdict, std::string_view bundleID,
                                   std::string_view name, const FlowFacts& facts);
  void remember(const platform::FlowRef& flow, RuleVerdict verdict, platform::VerdictReach reach,
                std::string_view bundleID, std::uint64_t generation);

  const Components components_;
  mutable std::mutex cacheLock_;  // guards identityCache_ and the changes of cacheGeneration_
  Identities identityCache_;
  // Moves on each time identityCache_ empties itself, which voids every thread's copy. Read by
  // every flow, so kept off the lines that a cache miss writes.
  alignas(128) std::atomic<std::uint64_t> cacheGeneration_{0};
  base::ThreadShards<ThreadIdentities> threadIdentities_;
};

}  // namespace velto::flowsieve
