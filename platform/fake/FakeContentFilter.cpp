/*
 * Records what a filter reports to its backend, so a test can inspect it or wait for it. The
 * getters return copies made under the lock, so a result does not change as more reports arrive.
 * The lists only grow, and only resumeFlow wakes a waiting test.
 */
#include "platform/fake/FakeContentFilter.h"

#include <algorithm>

namespace velto::platform {

std::shared_ptr<FilterSocketFlow> FlowBuilder::socketFlow() const {
  // Each call makes a separate flow object, even from an unchanged builder.
  auto flow = std::make_shared<FilterSocketFlow>();
  flow->remoteFlowEndpoint = remote;
  flow->remoteHostname = remoteHostname;
  flow->urlHost = urlHost;
  flow->sourceAppAuditToken = auditToken;
  flow->socketProtocol = socketProtocol;
  return flow;
}

void FakeFilterBackend::resumeFlow(const FlowRef& flow, NewFlowVerdict verdict) {
  std::lock_guard guard(lock_);
  resumes_.push_back({flow, verdict});
  changed_.notify_all();
}

void FakeFilterBackend::rememberVerdict(const FlowRef& flow, const StandingVerdict& standing) {
  std::lock_guard guard(lock_);
  remembered_.push_back({flow, standing});
}

void FakeFilterBackend::policyChanged(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  // Generations may arrive out of order: after 5, a late 3 leaves 5 in place.
  policyGeneration_ = std::max(policyGeneration_, generation);
}

std::vector<FakeFilterBackend::Remembered> FakeFilterBackend::remembered() const {
  std::lock_guard guard(lock_);
  return remembered_;
}

std::uint64_t FakeFilterBackend::policyGeneration() const {
  std::lock_guard guard(lock_);
  return policyGeneration_;
}

NewFlowVerdict FakeFilterBackend::newFlow(FilterDataProviderBase& provider, const FlowRef& flow) {
  // The lock is not held here, so the provider may call resumeFlow from inside this call without
  // deadlock.
  return provider.handleNewFlow(flow);
}

std::vector<FakeFilterBackend::Resume> FakeFilterBackend::resumes() const {
  std::lock_guard guard(lock_);
  return resumes_;
}

std::vector<NewFlowVerdict> FakeFilterBackend::resumesOf(const FlowRef& flow) const {
  std::lock_guard guard(lock_);
  std::vector<NewFlowVerdict> verdicts;
  for (const auto& resume : resumes_) {
    if (resume.flow == flow) verdicts.push_back(resume.verdict);
  }
  return verdicts;
}

std::size_t FakeFilterBackend::resumeCount() const {
  std::lock_guard guard(lock_);
  return resumes_.size();
}

bool FakeFilterBackend::waitForResumes(std::size_t count,
                                       std::chrono::milliseconds deadline) const {
  std::unique_lock guard(lock_);
  // The count is a total since construction, checked before sleeping: with two resumes already
  // recorded, waiting for 2 returns at once, and waiting for one more means asking for 3.
  return changed_.wait_for(guard, deadline, [&] { return resumes_.size() >= count; });
}

}  // namespace velto::platform
