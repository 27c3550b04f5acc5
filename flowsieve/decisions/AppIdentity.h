#pragma once

#include <optional>
#include <string>

namespace velto::flowsieve {

// Which application opened a flow: identified by the bundle identifier of its signed Info.plist,
// or unidentified (no token, no code, an invalid signature, no bundle identifier).
struct AppIdentity {
  struct Identified {
    std::string bundleID;
    bool isApplePlatform = false;  // also satisfies "anchor apple"
    bool operator==(const Identified&) const = default;
  };

  std::optional<Identified> identified;  // nothing: unidentified

  static AppIdentity unidentified() { return {}; }
  static AppIdentity of(std::string bundleID, bool isApplePlatform) {
    return {Identified{std::move(bundleID), isApplePlatform}};
  }
  bool operator==(const AppIdentity&) const = default;
};

}  // namespace velto::flowsieve
