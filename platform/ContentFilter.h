#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The content filter's view of the machine's traffic: flows, their endpoints, the verdicts a
// filter gives, and the base of a filter provider. A backend (a netfilter queue on Linux) creates
// one flow object per new connection, asks the provider for a verdict and, when the verdict is
// pause, holds the connection until the provider resumes the flow with its late verdict.
namespace velto::platform {

struct IPv4Address {
  std::array<std::uint8_t, 4> bytes{};
  bool operator==(const IPv4Address&) const = default;
};

struct IPv6Address {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const IPv6Address&) const = default;
};

// A host of a kind the filter does not read (for example a service name).
struct OtherHost {
  std::string description;
  bool operator==(const OtherHost&) const = default;
};

// A host name as the connection named it, an address, or another kind of host.
using Host = std::variant<std::string, IPv4Address, IPv6Address, OtherHost>;

struct HostPortEndpoint {
  Host host;
  std::uint16_t port = 0;
  bool operator==(const HostPortEndpoint&) const = default;
};

// An endpoint that is not a host and port (for example a local socket path).
struct OtherEndpoint {
  std::string description;
  bool operator==(const OtherEndpoint&) const = default;
};

using Endpoint = std::variant<HostPortEndpoint, OtherEndpoint>;

// "192.0.2.1".
std::string addressText(const IPv4Address& address);
// RFC 5952: lower case, leading zeros dropped, the longest run of two or more zero groups (the
// first of equal runs) written "::", and the IPv4-mapped form as ::ffff:192.0.2.1. No zone.
std::string addressText(const IPv6Address& address);

class FilterSocketFlow;

// A new flow shown to the filter. A backend fills the fields before it hands the flow over and
// never changes them afterwards, so any thread may read them. The object is the flow's identity:
// a backend derives from the flow types to keep what it needs to resume the connection (for a
// netfilter queue, the held packet's id).
class FilterFlow {
 public:
  virtual ~FilterFlow() = default;

  // The host part of the URL the flow was opened for, when the system knows one.
  std::optional<std::string> urlHost;
  // The audit token of the process that opened the flow (32 bytes when well formed).
  std::optional<std::vector<std::uint8_t>> sourceAppAuditToken;

  // Only socket flows are decided.
  virtual const FilterSocketFlow* socketFlow() const { return nullptr; }
};

class FilterSocketFlow : public FilterFlow {
 public:
  std::optional<Endpoint> remoteFlowEndpoint;
  std::optional<std::string> remoteHostname;
  int socketProtocol = 0;  // the IP protocol number: 6 TCP, 17 UDP

  const FilterSocketFlow* socketFlow() const override { return this; }
};

using FlowRef = std::shared_ptr<FilterFlow>;

// What the filter answers for a new flow. Pause keeps the flow waiting until it is resumed.
enum class NewFlowVerdict { allow, drop, pause };

const char* verdictName(NewFlowVerdict verdict);

// How far a verdict reaches beyond the flow it was given to.
enum class VerdictReach {
  destination,  // every flow of the application to the flow's address, port and protocol
  application,  // every flow of the application, wherever it goes
};

// A verdict the filter would give again, unchanged, to every flow within its reach, for as long
// as the filter's policy stays at `generation`: it depended on nothing else (no prompt answer, no
// host name). `application` names the identity it was decided for (its bundle identifier).
struct StandingVerdict {
  NewFlowVerdict verdict = NewFlowVerdict::allow;  // allow or drop
  VerdictReach reach = VerdictReach::destination;
  std::string application;
  std::uint64_t generation = 0;
};

// The backend side of a paused flow: delivers the verdict the filter gives later. Called at most
// once per paused flow, from any thread, and possibly before handleNewFlow has returned pause for
// it (an answer can close a prompt at once): a backend registers a flow as waiting before it asks
// for its verdict and applies a resume that arrives early once pause comes back.
class FlowResumer {
 public:
  virtual ~FlowResumer() = default;
  virtual void resumeFlow(const FlowRef& flow, NewFlowVerdict verdict) = 0;

  // The filter gave `flow` a standing verdict: the backend may decide the flows within its reach
  // itself, without asking, while the policy stays at its generation, and reports each one it
  // decides through FilterDataProviderBase::recordDecidedFlow. A backend that cannot keeps asking.
  virtual void rememberVerdict(const FlowRef& flow, const StandingVerdict& standing) {
    (void)flow, (void)standing;
  }
  // Standing verdicts of earlier generations no longer hold; generations only grow.
  virtual void policyChanged(std::uint64_t generation) { (void)generation; }
};

// The base of a content-filter provider. The backend calls startFilter once, handleNewFlow for
// every new flow (on its own threads, several at once) and stopFilter once; the provider calls
// resumeFlow for every flow it paused. The resumer is held weakly: once the backend is gone a late
// verdict has nowhere to go and is dropped.
class FilterDataProviderBase {
 public:
  explicit FilterDataProviderBase(std::weak_ptr<FlowResumer> resumer)
      : resumer_(std::move(resumer)) {}
  virtual ~FilterDataProviderBase() = default;

  FilterDataProviderBase(const FilterDataProviderBase&) = delete;
  FilterDataProviderBase& operator=(const FilterDataProviderBase&) = delete;

  // Calls `completion` once the filter runs; starting cannot fail.
  virtual void startFilter(std::function<void()> completion) = 0;
  virtual NewFlowVerdict handleNewFlow(const FlowRef& flow) = 0;
  // Calls `completion` once every paused flow has been resumed and the filter has stopped.
  virtual void stopFilter(std::function<void()> completion) = 0;
  // A flow the backend decided itself from a standing verdict, to be logged and counted as the
  // filter's own decisions are. Any thread.
  virtual void recordDecidedFlow(const FlowRef& flow, NewFlowVerdict verdict) {
    (void)flow, (void)verdict;
  }

  void resumeFlow(const FlowRef& flow, NewFlowVerdict verdict) {
    if (auto resumer = resumer_.lock()) resumer->resumeFlow(flow, verdict);
  }
  void rememberVerdict(const FlowRef& flow, const StandingVerdict& standing) {
    if (auto resumer = resumer_.lock()) resumer->rememberVerdict(flow, standing);
  }
  void policyChanged(std::uint64_t generation) {
    if (auto resumer = resumer_.lock()) resumer->policyChanged(generation);
  }

 private:
  const std::weak_ptr<FlowResumer> resumer_;
};

}  // namespace velto::platform
