/*
 * Finds the process that holds a queued packet's socket and returns that process's token as bytes.
 * The packet is resolved to a socket inode and uid, the inode is matched against the descriptor
 * links under /proc, and the token is read from the pid found. Pids that matched lately are tried
 * before the full walk, and the lock on that list is held only while it is copied or changed, not
 * during the file reads.
 */
#include "platform/linux/ProcessLocator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/linux/ProcessToken.h"
#include "platform/linux/SocketLookup.h"

namespace velto::platform {

namespace {

// The pids in /proc, with the uid that owns each process's directory.
struct ProcessEntry {
  pid_t pid;
  uid_t uid;
};

std::vector<ProcessEntry> listProcesses() {
  std::vector<ProcessEntry> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are digits throughout are pids: "self" stops the parse at its first letter,
    // and "12ab" leaves `end` on the a.
    if (end == entry->d_name || *end != '\0') continue;
    struct stat info {};
    if (::fstatat(::dirfd(proc), entry->d_name, &info, 0) != 0) continue;
    processes.push_back({static_cast<pid_t>(pid), info.st_uid});
  }
  ::closedir(proc);
  return processes;
}

}  // namespace

bool ProcessLocator::holds(pid_t pid, std::uint64_t socketInode) {
  std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* descriptors = ::fdopendir(fd);
  if (descriptors == nullptr) {
    ::close(fd);
    return false;
  }
  // Inode 4242 gives "socket:[4242]". readlinkat adds no terminator, so the length is compared
  // before the bytes; the longest inode needs 29 bytes, well within `target`.
  std::string wanted = "socket:[" + std::to_string(socketInode) + "]";
  char target[64];
  bool found = false;
  while (dirent* entry = ::readdir(descriptors)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t length = ::readlinkat(fd, entry->d_name, target, sizeof target);
    if (length == static_cast<ssize_t>(wanted.size()) &&
        std::memcmp(target, wanted.data(), wanted.size()) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(descriptors);
  return found;
}

std::optional<pid_t> ProcessLocator::ownerOf(std::uint64_t socketInode,
                                             std::optional<std::uint32_t> uid) {
  std::vector<pid_t> recent;
  {
    std::lock_guard lock(recentLock_);
    recent.assign(recent_.begin(), recent_.end());
  }
  for (pid_t pid : recent) {
    if (holds(pid, socketInode)) {
      remember(pid);
      return pid;
    }
  }

  auto processes = listProcesses();
  auto tried = [&](pid_t pid) {
    return std::find(recent.begin(), recent.end(), pid) != recent.end();
  };
  // The socket's owner first, then everyone else.
  for (bool ownerPass : {true, false}) {
    // Without a uid this pass is skipped, and the second one takes every process, as none counts
    // as owned.
    if (ownerPass && !uid) continue;
    for (const auto& process : processes) {
      bool owned = uid && process.uid == *uid;
      if (owned != ownerPass || tried(process.pid)) continue;
      if (holds(process.pid, socketInode)) {
        remember(process.pid);
        return process.pid;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> ProcessLocator::tokenFor(
    const QueuedPacket& packet, std::optional<std::uint32_t> uid) {
  auto socket = SocketLookup::find(packet);
  if (!socket || socket->inode == 0) return std::nullopt;
  auto pid = ownerOf(socket->inode, uid ? uid : std::optional<std::uint32_t>(socket->uid));
  if (!pid) return std::nullopt;
  auto token = ProcessToken::ofProcess(*pid);
  if (!token) return std::nullopt;
  auto bytes = token->bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// Moves the pid to the front, so the latest match is tried first. Erasing an old entry keeps pids
// unique, and one pop is enough because a call adds at most one.
void ProcessLocator::remember(pid_t pid) {
  std::lock_guard lock(recentLock_);
  auto found = std::find(recent_.begin(), recent_.end(), pid);
  if (found != recent_.end()) recent_.erase(found);
  recent_.push_front(pid);
  if (recent_.size() > kRecentOwners) recent_.pop_back();
}

}  // namespace velto::platform
