#pragma once

#include <memory>
#include <utility>

#include "platform/DNSProxy.h"

namespace velto::namesieve {

// Holds one endpoint exactly as the flow delivered it, so that a session can keep it with its
// query and hand it back untouched with the reply. Copying shares the endpoint.
class VeltoFlowEndpoint {
 public:
  explicit VeltoFlowEndpoint(std::shared_ptr<const platform::FlowEndpoint> endpoint)
      : endpoint_(std::move(endpoint)) {}

  const std::shared_ptr<const platform::FlowEndpoint>& endpoint() const { return endpoint_; }

 private:
  std::shared_ptr<const platform::FlowEndpoint> endpoint_;
};

}  // namespace velto::namesieve
