#pragma once

#include <memory>

#include "platform/DNSProxy.h"

namespace velto::namesieve {

// One endpoint exactly as the flow delivered it, so that a session can keep it with its query and
// hand it back untouched with the reply. Copying shares the endpoint. The flow's own handle, so
// that lists of them pass between the flow and the session as they are.
using VeltoFlowEndpoint = std::shared_ptr<const platform::FlowEndpoint>;

}  // namespace velto::namesieve
