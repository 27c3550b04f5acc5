#include "shared/SharedDirectory.h"

#include <cstdlib>

#include "platform/Files.h"
#include "platform/MainBundle.h"

namespace velto::shared {

std::filesystem::path SharedDirectory::url() {
  const char* override = std::getenv(kEnvironmentVariable);
  std::filesystem::path directory = (override != nullptr && *override != '\0')
                                        ? std::filesystem::path(override)
                                        : std::filesystem::path(kDefaultPath);
  if (platform::MainBundle::identifier() == kGUIBundleIdentifier &&
      !platform::files::exists(directory)) {
    // A failure here shows up later as failed reads and writes, which each caller absorbs.
    platform::files::createDirectories(directory, 0755);
  }
  return directory;
}

}  // namespace velto::shared
