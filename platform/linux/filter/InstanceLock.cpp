#include "platform/linux/filter/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace velto::platform {
namespace {

std::optional<pid_t> readHolder(int fd) {
  char text[32];
  ssize_t n = ::pread(fd, text, sizeof text, 0);
  pid_t pid = 0;
  if (n <= 0) return std::nullopt;
  auto [end, error] = std::from_chars(text, text + n, pid);
  if (error != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

InstanceLock::Result InstanceLock::acquire(const std::string& program,
                                           const std::filesystem::path& directory) {
  struct stat space {};
  if (::stat("/proc/thread-self/ns/net", &space) != 0)
    return Failed{"cannot read the network namespace: " + std::string(std::strerror(errno))};
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
    return Failed{"cannot create " + directory.string() + ": " + std::strerror(errno)};
  auto path = directory / (program + "-net" + std::to_string(space.st_ino) + ".lock");
  // A holder that is stopping removes the file while still holding its lock: the lock counts only
  // when it is on the file that the name leads to now.
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Failed{"cannot open " + path.string() + ": " + std::strerror(errno)};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      auto holder = readHolder(fd);
      ::close(fd);
      if (error == EWOULDBLOCK) return Taken{holder};
      return Failed{"cannot lock " + path.string() + ": " + std::strerror(error)};
    }
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        opened.st_ino == named.st_ino && opened.st_dev == named.st_dev) {
      // The lock holds without the note too; only a refusal's message would lack the pid.
      std::string pid = std::to_string(::getpid()) + "\n";
      [[maybe_unused]] bool noted =
          ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) > 0;
      return std::unique_ptr<InstanceLock>(new InstanceLock(path, fd));
    }
    ::close(fd);
  }
}

InstanceLock::~InstanceLock() {
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace velto::platform
