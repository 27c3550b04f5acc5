#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ContentFilter.h"

namespace velto::platform {

// Makes flows the way a backend would.
struct FlowBuilder {
  std::optional<Endpoint> remote;
  std::optional<std::string> remoteHostname;
  std::optional<std::string> urlHost;
  std::optional<std::vector<std::uint8_t>> auditToken;
  int socketProtocol = 6;

  std::shared_ptr<FilterSocketFlow> socketFlow() const;

  static Endpoint endpoint(Host host, std::uint16_t port) {
    return HostPortEndpoint{std::move(host), port};
  }
  // A dotted quad such as "192.0.2.1"; the parts are taken as they are.
  static IPv4Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return IPv4Address{{a, b, c, d}};
  }
};

// A flow that is not a socket flow.
class FakeNonSocketFlow : public FilterFlow {};

// A backend for tests: records every verdict the filter returned for a new flow, every late
// verdict it delivered, every standing verdict it handed on and the policy generation it is at,
// and lets a test wait for resumes with a deadline. Thread-safe.
class FakeFilterBackend : public FlowResumer {
 public:
  struct Resume {
    FlowRef flow;
    NewFlowVerdict verdict;
  };

  struct Remembered {
    FlowRef flow;
    StandingVerdict standing;
  };

  void resumeFlow(const FlowRef& flow, NewFlowVerdict verdict) override;
  void rememberVerdict(const FlowRef& flow, const StandingVerdict& standing) override;
  void policyChanged(std::uint64_t generation) override;

  std::vector<Remembered> remembered() const;
  std::uint64_t policyGeneration() const;

  // Shows the flow to the provider as a backend does, and records the verdict it returned.
  NewFlowVerdict newFlow(FilterDataProviderBase& provider, const FlowRef& flow);

  std::vector<Resume> resumes() const;
  // Resumes of this very flow.
  std::vector<NewFlowVerdict> resumesOf(const FlowRef& flow) const;
  std::size_t resumeCount() const;

  // True once at least `count` resumes were delivered; false when `deadline` passed first.
  bool waitForResumes(std::size_t count, std::chrono::milliseconds deadline) const;

 private:
  mutable std::mutex lock_;  // guards the three fields below
  mutable std::condition_variable changed_;
  std::vector<Resume> resumes_;
  std::vector<Remembered> remembered_;
  std::uint64_t policyGeneration_ = 0;
};

}  // namespace velto::platform
