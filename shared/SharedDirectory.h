#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system/Files.h"

namespace velto::shared {

// Where the programs and the GUI exchange files.
class SharedDirectory {
 public:
  static constexpr std::string_view kDefaultPath = "/Users/Shared/Velto";
  // Overrides the default location (Linux installs that want another place, and tests).
  static constexpr const char* kEnvironmentVariable = "VELTO_SHARED_DIR";
  // Only the GUI creates the directory; the programs never do.
  static constexpr std::string_view kGUIBundleIdentifier = "com.tunmo.velto";

  // The directory's path; callers append a file name. Read afresh on every call; never fails.
  static std::filesystem::path url();

  struct Opened {
    platform::files::Directory directory;
    // Why the directory cannot be used safely (a link that a user other than root owns on its
    // path, for example); then the program refuses to start. A missing directory is not unsafe:
    // it is opened once it exists.
    std::optional<std::string> unsafe;
  };

  // The directory at url(), opened once for the program's life: every file operation of the
  // program works relative to it.
  static Opened open();
};

}  // namespace velto::shared
