/*
 * Builds, publishes and tears down the filter's working parts, and passes each flow to whichever
 * handler is current. Start creates the parts and then publishes a handler that shares them; stop
 * withdraws the handler and lets go of the rest. Callbacks from the parts come back through weak
 * references to move the policy generation, resume a flow or remember a verdict.
 */
#include "flowsieve/decisions/FilterDataProvider.h"

#include "flowsieve/decisions/AppleAnchorRequirement.h"
#include "flowsieve/decisions/ConnectionLogWriter.h"
#include "flowsieve/decisions/FlowHandler.h"
#include "flowsieve/rules/FilterConfigMirror.h"
#include "flowsieve/rules/IPBlocklistMirror.h"
#include "flowsieve/rules/RulesMirror.h"
#include "shared/StatsReporter.h"

namespace velto::flowsieve {

FilterDataProvider::FilterDataProvider(std::weak_ptr<platform::FlowResumer> resumer,
                                       Environment environment)
    : FilterDataProviderBase(std::move(resumer)),
      environment_(std::move(environment)),
      appleAnchor_(std::make_shared<AppleAnchorRequirement>(environment_.codeSigning)) {}

FilterDataProvider::~FilterDataProvider() = default;

void FilterDataProvider::startFilter(std::function<void()> completion) {
  if (coordinator_ || stats_) stopComponents();
  const auto& env = environment_;
  // The handler keeps its callback and this object owns the handler, so a strong reference would
  // form a cycle. A callback that comes after the provider is gone does nothing.
  std::weak_ptr<FilterDataProvider> weak = weak_from_this();
  auto changed = [weak] {
    if (auto self = weak.lock()) self->policyChanged();
  };
  auto rules = RulesMirror::create(env.dispatch, env.registry, env.directory, changed);
  auto config = FilterConfigMirror::create(env.dispatch, env.registry, env.directory, changed);
  auto ipBlocklist = IPBlocklistMirror::create(env.dispatch, env.registry, env.directory, changed);
  auto logWriter = std::make_shared<ConnectionLogWriter>(env.dispatch, env.directory);
  auto stats =
      std::make_shared<shared::FilterStatsReporter>(env.dispatch, env.registry, env.directory);
  stats->start();
  auto coordinator = PromptCoordinator::create(
      env.dispatch, env.registry, env.directory, stats, logWriter,
      [weak](const platform::FlowRef& flow, platform::NewFlowVerdict verdict) {
        if (auto self = weak.lock()) self->resumeFlow(flow, verdict);
      },
      env.promptSettings);

  // The members take their copies before the handler's initialiser moves the locals away.
  rulesMirror_ = rules;
  config_ = config;
  ipBlocklist_ = ipBlocklist;
  stats_ = stats;
  coordinator_ = coordinator;
  logWriter_ = logWriter;
  flowHandler_.set(std::make_shared<FlowHandler>(FlowHandler::Components{
      .rulesMirror = std::move(rules),
      .coordinator = std::move(coordinator),
      .stats = std::move(stats),
      .config = std::move(config),
      .ipBlocklist = std::move(ipBlocklist),
      .logWriter = std::move(logWriter),
      .codeSigning = env.codeSigning,
      .appleAnchor = appleAnchor_,
      .policyGeneration = policyGeneration_,
      .remember =
          [weak](const platform::FlowRef& flow, const platform::StandingVerdict& standing) {
            if (auto self = weak.lock()) self->rememberVerdict(flow, standing);
          },
  }));
  if (completion) completion();
}

platform::NewFlowVerdict FilterDataProvider::handleNewFlow(const platform::FlowRef& flow) {
  auto handler = flowHandler_.get();
  if (!handler) return platform::NewFlowVerdict::allow;
  return handler->handleNewFlow(flow);
}

void FilterDataProvider::recordDecidedFlow(const platform::FlowRef& flow,
                                           platform::NewFlowVerdict verdict) {
  if (auto handler = flowHandler_.get()) handler->recordDecidedFlow(flow, verdict);
}

void FilterDataProvider::policyChanged() {
  // fetch_add returns the value before the step, so 1 is added to report the new one: from 4 the
  // counter goes to 5 and the backend is told 5.
  FilterDataProviderBase::policyChanged(policyGeneration_->fetch_add(1) + 1);
}

void FilterDataProvider::stopFilter(std::function<void()> completion) {
  stopComponents();
  if (completion) completion();
}

void FilterDataProvider::stopComponents() {
  // Taken while the handler and the coordinator can still hold the writer; the member is weak, so
  // after their release there might be nothing left to lock for the final flush.
  auto logWriter = logWriter_.lock();
  // Stopped before the statistics, so that counts made while paused flows are resumed can still
  // reach the final write.
  if (coordinator_) coordinator_->stop();
  if (stats_) stats_->stop();
  flowHandler_.set(nullptr);
  policyChanged();
  coordinator_.reset();
  rulesMirror_.reset();
  config_.reset();
  ipBlocklist_.reset();
  stats_.reset();
  // Every verdict given so far is in the file when stop completes, not a gather time later.
  if (logWriter) {
    logWriter->flush();
    // The queue is serial, so this empty task runs after the write queued by flush; when sync
    // returns, that write has finished.
    logWriter->logQueue()->sync([] {});
  }
}

}  // namespace velto::flowsieve
