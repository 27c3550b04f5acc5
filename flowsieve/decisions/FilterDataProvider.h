#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/SnapshotPointer.h"
#include "flowsieve/prompting/PromptCoordinator.h"
#include "platform/CodeSigning.h"
#include "platform/ContentFilter.h"
#include "platform/Dispatch.h"
#include "platform/system/Files.h"

namespace velto::shared {
class NotificationRegistry;
class StatsReporter;
}  // namespace velto::shared

namespace velto::flowsieve {

class AppleAnchorRequirement;
class ConnectionLogWriter;
class FilterConfigMirror;
class FlowHandler;
class IPBlocklistMirror;
class RulesMirror;

// FlowSieve's content-filter provider: builds its components when the filter starts, hands every
// new flow to the flow handler, and tears everything down at stop. Before start and after stop
// every flow is allowed unchecked and leaves no trace.
//
// The backend calls startFilter and stopFilter one at a time; handleNewFlow may run on any number
// of threads at once, also while the filter starts or stops. Create it with std::make_shared.
class FilterDataProvider final : public platform::FilterDataProviderBase,
                                 public std::enable_shared_from_this<FilterDataProvider> {
 public:
  static constexpr std::string_view kBundleIdentifier = "com.tunmo.velto.FlowSieve";

  // The machine services the components use, and the prompt time-outs.
  struct Environment {
    std::shared_ptr<platform::Dispatch> dispatch;
    std::shared_ptr<shared::NotificationRegistry> registry;
    platform::files::Directory directory;
    std::shared_ptr<platform::CodeSigning> codeSigning;
    PromptCoordinator::Settings promptSettings = {};
  };

  FilterDataProvider(std::weak_ptr<platform::FlowResumer> resumer, Environment environment);
  ~FilterDataProvider() override;

  // Builds, in order: rules, settings, IP blocklist, connection log, statistics (started), prompt
  // coordinator, and last the flow handler. Starting a running filter stops it first, so its
  // paused flows are resumed and its counts written.
  void startFilter(std::function<void()> completion) override;
  platform::NewFlowVerdict handleNewFlow(const platform::FlowRef& flow) override;
  void recordDecidedFlow(const platform::FlowRef& flow, platform::NewFlowVerdict verdict) override;
  // Stops the coordinator (every paused flow resumed with allow), then the statistics (final
  // write), then releases every component and waits for the connection log's last write. No
  // standing verdict given before holds afterwards.
  void stopFilter(std::function<void()> completion) override;

  std::shared_ptr<FlowHandler> flowHandlerForTesting() const { return flowHandler_.get(); }
  std::shared_ptr<PromptCoordinator> coordinatorForTesting() const { return coordinator_; }

 private:
  void stopComponents();
  // Moves the policy generation on and tells the backend.
  void policyChanged();

  const Environment environment_;
  // The requirement lives as long as the provider, which lives as long as the process.
  const std::shared_ptr<AppleAnchorRequirement> appleAnchor_;

  // Every new flow takes the handler from here while start and stop replace it; a flow keeps the
  // handler it got to the end of its decision.
  base::SnapshotPointer<FlowHandler> flowHandler_;
  // Touched only by start and stop.
  std::shared_ptr<RulesMirror> rulesMirror_;
  std::shared_ptr<PromptCoordinator> coordinator_;
  std::shared_ptr<shared::StatsReporter> stats_;
  std::shared_ptr<FilterConfigMirror> config_;
  std::shared_ptr<IPBlocklistMirror> ipBlocklist_;
  // Held by the handler and the coordinator; known here to write its gathered lines at stop.
  std::weak_ptr<ConnectionLogWriter> logWriter_;
  // Moves on at every start and stop and after every reload of the rules, the blocklist or the
  // settings, so a standing verdict holds only for the policy it was decided by.
  const std::shared_ptr<std::atomic<std::uint64_t>> policyGeneration_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace velto::flowsieve
