#pragma once

#include <optional>
#include <string>

namespace velto::platform {

// The running program's bundle identifier. Each program sets its own once at start, before it
// creates any component.
class MainBundle {
 public:
  static void setIdentifier(std::string identifier);
  static std::optional<std::string> identifier();
};

}  // namespace velto::platform
