/*
 * Builds the key from a lower-cased copy of the host, split at its dots into views of which the
 * last two are joined.
 */
#include "flowsieve/prompting/DestinationKey.h"

#include <vector>

#include "shared/Text.h"

namespace velto::flowsieve {

std::string makeDestinationKey(const std::optional<std::string>& hostName,
                               std::string_view destinationAddress) {
  if (!hostName) return std::string(destinationAddress);
  std::string host = shared::lowercased(*hostName);
  if (host.empty()) return std::string(destinationAddress);
  while (!host.empty() && host.back() == '.') host.pop_back();

  // These views point into host, which must stay unchanged while they are used.
  std::vector<std::string_view> labels;
  std::string_view rest = host;
  while (!rest.empty()) {
    auto dot = rest.find('.');
    auto label = rest.substr(0, dot);
    if (!label.empty()) labels.push_back(label);
    // Without this stop, npos + 1 wraps to 0, nothing is removed and the loop never ends.
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 3) return host;
  auto last = labels.size() - 1;
  // For "a.b.Example.com." last is 3, giving "example.com".
  return std::string(labels[last - 1]) + "." + std::string(labels[last]);
}

}  // namespace velto::flowsieve
