/*
 * Answers whether a package ships a path, from an in-memory set of the paths in the package lists.
 * Each query compares the list folder's modification time with the one stored in the index and
 * rebuilds on a difference. A finished index is not changed again but replaced as a whole, so a
 * caller can go on reading the one it holds without the lock.
 */
#include "platform/linux/identity/PackageIndex.h"

#include <fstream>
#include <stdexcept>

#include "platform/Logger.h"

namespace velto::platform {

std::shared_ptr<const PackageIndex::Contents> PackageIndex::current() {
  std::error_code error;
  // Read before the lists, so a change during the build leaves an older time in the index and the
  // next query rebuilds. On an error the time is a fixed minimum value, so a missing folder does
  // not cause a rebuild on every query.
  auto modified = std::filesystem::last_write_time(infoDirectory_, error);
  {
    std::unique_lock lock(lock_);
    if (contents_ && (contents_->modified == modified || building_)) return contents_;
    if (building_) {
      // Reached only when there is no earlier index to fall back on.
      built_.wait(lock, [this] { return !building_; });
      return contents_;
    }
    building_ = true;
  }
  auto fresh = build(modified);
  {
    std::lock_guard lock(lock_);
    contents_ = fresh;
    building_ = false;
  }
  built_.notify_all();
  return fresh;
}

std::shared_ptr<const PackageIndex::Contents> PackageIndex::build(
    std::filesystem::file_time_type modified) {
  auto contents = std::make_shared<Contents>();
  contents->modified = modified;
  try {
    if (buildHook_) buildHook_();
    read(*contents);
    // Lets the next failure after a good build be logged again.
    failureLogged_ = false;
    return contents;
  } catch (const std::exception& failure) {
    if (!failureLogged_) {
      Logger("com.tunmo.velto.FlowSieve", "packages")
          .error(
              "cannot read the package lists in {} ({}); no program counts as the "
              "distribution's until they change",
              publicValue(infoDirectory_.string()), failure.what());
      failureLogged_ = true;
    }
  }
  // A new object, because the failed read may have filled part of the first one.
  auto empty = std::make_shared<Contents>();
  empty->modified = modified;
  return empty;
}

void PackageIndex::read(Contents& contents) const {
  for (const auto& entry : std::filesystem::directory_iterator(infoDirectory_)) {
    if (entry.path().extension() != ".list") continue;
    std::ifstream list(entry.path());
    if (!list) throw std::runtime_error("cannot open " + entry.path().string());
    for (std::string line; std::getline(list, line);)
      if (!line.empty() && line[0] == '/') contents.paths.insert(std::move(line));
    if (list.bad()) throw std::runtime_error("cannot read " + entry.path().string());
  }
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/", error)) {
    if (!entry.is_symlink(error)) continue;
    auto target = std::filesystem::canonical(entry.path(), error);
    // A top-level link that cannot be resolved or leads to a plain file is skipped and does not
    // fail the build.
    if (error || !std::filesystem::is_directory(target, error)) continue;
    contents.aliases.emplace_back(target.string() + "/", entry.path().string() + "/");
  }
}

bool PackageIndex::owns(std::string_view canonicalPath) {
  auto contents = current();
  std::string path(canonicalPath);
  if (contents->paths.contains(path)) return true;
  for (const auto& [target, link] : contents->aliases) {
    // With /sbin linked to /usr/sbin, "/usr/sbin/ip" loses "/usr/sbin/" and is looked up as
    // "/sbin/ip". The trailing slash keeps "/usr/sbin2/ip" from matching.
    if (path.rfind(target, 0) == 0 && contents->paths.contains(link + path.substr(target.size())))
      return true;
  }
  return false;
}

}  // namespace velto::platform
