#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::flowsieve {

// What a prompt is about: the host name reduced to its last two labels (lower-cased, trailing
// dots dropped), so parallel connections to a site's hosts share one prompt; the address itself
// when there is no host name or it is empty.
std::string makeDestinationKey(const std::optional<std::string>& hostName,
                               std::string_view destinationAddress);

}  // namespace velto::flowsieve
