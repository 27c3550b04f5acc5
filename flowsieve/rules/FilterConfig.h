#pragma once

namespace velto::flowsieve {

// The filter settings of "filter-config.json".
struct FilterConfig {
  // A vendor-signed application without a rule of its own is allowed instead of asked about.
  // True is also what holds while there is no settings file.
  bool allowAppleServices = true;

  bool operator==(const FilterConfig&) const = default;
};

}  // namespace velto::flowsieve
