#include "namesieve/platform/VeltoUDPFlowIO.h"

#include <utility>

namespace velto::namesieve {

VeltoUDPFlowIO::VeltoUDPFlowIO(std::shared_ptr<platform::DatagramFlow> flow)
    : flow_(std::move(flow)) {}

void VeltoUDPFlowIO::open(platform::FlowCompletion completion) {
  flow_->open(std::move(completion));
}

void VeltoUDPFlowIO::read(ReadCompletion completion) {
  flow_->readDatagrams([completion = std::move(completion)](
                           std::optional<Datagrams> datagrams,
                           std::optional<platform::DatagramFlow::Endpoints> endpoints,
                           std::optional<platform::FlowError> error) {
    if (datagrams && endpoints && !error) {
      Endpoints wrapped;
      wrapped.reserve(endpoints->size());
      for (auto& endpoint : *endpoints) wrapped.emplace_back(std::move(endpoint));
      return completion(std::move(datagrams), std::move(wrapped), std::nullopt);
    }
    completion(std::move(datagrams), std::nullopt, std::move(error));
  });
}

void VeltoUDPFlowIO::writeDatagrams(Datagrams datagrams, const Endpoints& endpoints,
                                    platform::FlowCompletion completion) {
  platform::DatagramFlow::Endpoints unwrapped;
  unwrapped.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) unwrapped.push_back(endpoint.endpoint());
  flow_->writeDatagrams(std::move(datagrams), std::move(unwrapped), std::move(completion));
}

}  // namespace velto::namesieve
