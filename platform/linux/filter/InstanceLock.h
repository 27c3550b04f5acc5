#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/linux/Backend.h"

namespace velto::platform {

// Keeps a program to one running copy per network namespace: an exclusive lock on a file named
// after the program and the namespace's inode in a root-owned directory (/run/velto). The kernel
// drops the lock however the holder ends, so a crash leaves nothing that blocks the next start;
// no other user can take the name first, as they could with a socket name.
class InstanceLock {
 public:
  struct Taken {
    std::optional<pid_t> holder;  // the running copy, when its file says
  };
  struct Failed {
    std::string reason;
  };
  using Result = std::variant<std::unique_ptr<InstanceLock>, Taken, Failed>;

  // Takes the lock for `program` in the calling thread's network namespace; `directory` is
  // created (0755) when it is missing.
  static Result acquire(const std::string& program,
                        const std::filesystem::path& directory = "/run/velto");

  // Removes the file and lets go of the lock.
  ~InstanceLock();

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  InstanceLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::filesystem::path path_;
  int fd_;
};

}  // namespace velto::platform
