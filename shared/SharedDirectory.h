#pragma once

#include <filesystem>
#include <string_view>

namespace velto::shared {

// Where the programs and the GUI exchange files.
class SharedDirectory {
 public:
  static constexpr std::string_view kDefaultPath = "/Users/Shared/Velto";
  // Overrides the default location (Linux installs that want another place, and tests).
  static constexpr const char* kEnvironmentVariable = "VELTO_SHARED_DIR";
  // Only the GUI creates the directory; the programs never do.
  static constexpr std::string_view kGUIBundleIdentifier = "com.tunmo.velto";

  // The directory; callers append a file name. Read afresh on every call; never fails.
  static std::filesystem::path url();
};

}  // namespace velto::shared
