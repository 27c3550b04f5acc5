/*
 * Hands open, read and write straight to the wrapped flow, moving lists and completions along.
 * Only a read's result is reshaped, in a callback that owns the caller's completion and captures
 * nothing of this object.
 */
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
                           std::optional<Datagrams> datagrams, std::optional<Endpoints> endpoints,
                           std::optional<platform::FlowError> error) {
    if (datagrams && endpoints && !error) {
      return completion(std::move(datagrams), std::move(endpoints), std::nullopt);
    }
    // Datagrams that came without endpoints or with an error are still passed on here.
    completion(std::move(datagrams), std::nullopt, std::move(error));
  });
}

void VeltoUDPFlowIO::writeDatagrams(Datagrams datagrams, Endpoints endpoints,
                                    platform::FlowCompletion completion) {
  flow_->writeDatagrams(std::move(datagrams), std::move(endpoints), std::move(completion));
}

}  // namespace velto::namesieve
