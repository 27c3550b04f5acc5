/*
 * Walks the numeric entries of /proc afresh on each call and stops at the first process whose name
 * matches; a /proc that cannot be opened counts as no match.
 */
#include "platform/linux/companion/LinuxProcessTable.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace velto::platform {

bool LinuxProcessTable::isRunning(std::string_view wanted) const {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    std::string_view pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string base = "/proc/" + std::string(pid);
    std::string_view programName = wanted;
    char target[4096];
    ssize_t length = ::readlink((base + "/exe").c_str(), target, sizeof target);
    std::string name;
    // readlink adds no terminating null and cuts a long path silently, so a result that fills the
    // buffer is treated like an unreadable link.
    if (length > 0 && length < static_cast<ssize_t>(sizeof target)) {
      std::string_view path(target, static_cast<std::size_t>(length));
      constexpr std::string_view kDeleted = " (deleted)";
      // The kernel adds this suffix once the file is unlinked: "/usr/bin/foo (deleted)" must still
      // give "foo".
      if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
      name = std::string(path.substr(path.rfind('/') + 1));
    } else {
      // Root's daemons, seen by another user: the kernel's command name (at most 15 bytes).
      std::ifstream comm(base + "/comm");
      std::getline(comm, name);
      // Cut to the same limit, or a 20-byte name could never equal its 15-byte form.
      programName = programName.substr(0, 15);
    }
    if (name == programName) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace velto::platform
