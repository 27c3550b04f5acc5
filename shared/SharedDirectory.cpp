/*
 * Works out where the shared directory lies and opens it, telling a directory that is merely
 * missing from one that cannot be used.
 */
#include "shared/SharedDirectory.h"

#include <cstdlib>

#include "platform/MainBundle.h"
#include "platform/system/Files.h"

namespace velto::shared {

std::filesystem::path SharedDirectory::url() {
  const char* override = std::getenv(kEnvironmentVariable);
  // A variable that is set but empty counts as unset and gives the default path.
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

SharedDirectory::Opened SharedDirectory::open() {
  Opened opened{url(), std::nullopt};
  auto reason = opened.directory.open();
  // open gives a reason when it fails. A missing directory leaves the unsafe field empty, so the
  // caller can carry on; other reasons go into the message.
  if (reason && !platform::files::Directory::isMissing(*reason)) {
    opened.unsafe = "the shared directory " + opened.directory.path().string() +
                    " cannot be used safely: " + *reason + ". Name a path without such links in " +
                    kEnvironmentVariable + ".";
  }
  return opened;
}

}  // namespace velto::shared
