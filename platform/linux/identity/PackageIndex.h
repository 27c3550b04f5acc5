#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/linux/Backend.h"

namespace velto::platform {

// Every path that an installed Debian package ships, from dpkg's file lists
// (/var/lib/dpkg/info/*.list). Built on first use and rebuilt when the list folder changes (dpkg
// adds, replaces or removes a list whenever a package is installed, upgraded or removed).
// Safe on any thread: one thread rebuilds, outside the lock, while the others go on with the
// previous index; the first build is waited for. A build that fails (the folder cannot be listed,
// a list cannot be read, memory runs out) leaves an index that owns nothing, so every program
// counts as not the distribution's until the folder changes again; the first failure in a row is
// logged. Nothing escapes to the caller and no waiter is left waiting.
class PackageIndex {
 public:
  explicit PackageIndex(std::filesystem::path infoDirectory = "/var/lib/dpkg/info")
      : infoDirectory_(std::move(infoDirectory)) {}

  // Whether a package ships the file at this canonical path. Packages name files by the paths
  // they were built with (/bin/ls) where the running system reaches them through a linked
  // folder (/usr/bin/ls on a merged /usr): both spellings count.
  bool owns(std::string_view canonicalPath);

  // Builds the index now rather than on the first flow of a new process.
  void load() { current(); }

  // Runs at the start of every build, inside its error handling; a fault it raises is a failed
  // build.
  void setBuildHookForTesting(std::function<void()> hook) { buildHook_ = std::move(hook); }

 private:
  struct Contents {
    std::filesystem::file_time_type modified;
    std::unordered_set<std::string> paths;
    // Linked top-level folders as (where they lead, the link): ("/usr/bin/", "/bin/").
    std::vector<std::pair<std::string, std::string>> aliases;
  };

  std::shared_ptr<const Contents> current();
  std::shared_ptr<const Contents> build(std::filesystem::file_time_type modified);
  // Throws on any failure.
  void read(Contents& contents) const;

  const std::filesystem::path infoDirectory_;
  std::mutex lock_;
  std::condition_variable built_;
  std::shared_ptr<const Contents> contents_;  // guarded by lock_
  bool building_ = false;                     // guarded by lock_
  bool failureLogged_ = false;                // only touched by the building thread
  std::function<void()> buildHook_;
};

}  // namespace velto::platform
