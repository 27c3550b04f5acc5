#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "namesieve/platform/VeltoFlowEndpoint.h"
#include "platform/DNSProxy.h"

namespace velto::namesieve {

// Opens, reads and writes a datagram flow in terms of VeltoFlowEndpoint. Thin: it keeps nothing
// but the flow, never looks into a datagram or an endpoint, passes the flow's lists through
// without copying them, and calls every completion on the thread on which the flow called its
// own.
class VeltoUDPFlowIO {
 public:
  using Datagrams = std::vector<platform::Bytes>;
  using Endpoints = platform::DatagramFlow::Endpoints;
  static_assert(std::is_same_v<Endpoints::value_type, VeltoFlowEndpoint>);
  using ReadCompletion =
      std::function<void(std::optional<Datagrams> datagrams, std::optional<Endpoints> endpoints,
                         std::optional<platform::FlowError> error)>;

  explicit VeltoUDPFlowIO(std::shared_ptr<platform::DatagramFlow> flow);

  // With no local endpoint.
  void open(platform::FlowCompletion completion);

  // Endpoints only come with datagrams and no error: an end of data reaches the caller as no
  // endpoint list and no error, and an error always arrives without endpoints.
  void read(ReadCompletion completion);

  // `endpoints` pairs with `datagrams`, same length and order.
  void writeDatagrams(Datagrams datagrams, Endpoints endpoints,
                      platform::FlowCompletion completion);

  const std::shared_ptr<platform::DatagramFlow>& flow() const { return flow_; }

 private:
  std::shared_ptr<platform::DatagramFlow> flow_;
};

}  // namespace velto::namesieve
