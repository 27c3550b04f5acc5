/*
 * Wraps POSIX calls to read files up to a size limit, replace them whole, append to them, and
 * list, remove, date or create entries. Reading, appending and the temporary file of a replacement
 * open with O_NOFOLLOW, which refuses a link as the last part of the path but not in the
 * directories before it. The functions share no state, and failed system calls come back as return
 * values, with errno kept where the caller gets a reason.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

namespace velto::platform::files {
namespace {

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    int fd = fd_;
    // Forgotten before closing, so the destructor cannot close the number again after another open
    // has reused it.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// write may take only part of the bytes: if it takes 4096 of 10000, the next round offers the
// remaining 5904. On false, some bytes may already be written.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// O_NONBLOCK keeps a FIFO planted at the name from blocking the open; the regular-file check
// after it refuses FIFOs and devices.
int openRegular(const Path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

std::string randomSuffix() {
  unsigned char bytes[12];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

}  // namespace

std::string ReadFailure::description(std::uint64_t limit) const {
  switch (kind) {
    case Kind::missing:
      return "it does not exist";
    case Kind::link:
      return "it is a symbolic link, which is never followed";
    case Kind::directory:
      return "it is a directory";
    case Kind::notRegular:
      return "it is not a regular file";
    case Kind::tooLarge:
      return "it is larger than " + std::to_string(limit) + " bytes";
    case Kind::unreadable:
      break;
  }
  return error != 0 ? std::string("it cannot be read: ") + std::strerror(error)
                    : std::string("it cannot be read");
}

std::optional<std::string> readFile(const Path& path, std::uint64_t limit, ReadFailure* failure) {
  auto fail = [failure](ReadFailure::Kind kind, int error = 0) -> std::optional<std::string> {
    if (failure != nullptr) *failure = {kind, error};
    return std::nullopt;
  };
  // As openRegular, telling the reasons apart.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return fail(ReadFailure::Kind::missing);
    if (errno == ELOOP) return fail(ReadFailure::Kind::link);
    return fail(ReadFailure::Kind::unreadable, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(ReadFailure::Kind::unreadable, errno);
  if (S_ISDIR(st.st_mode)) return fail(ReadFailure::Kind::directory);
  if (!S_ISREG(st.st_mode)) return fail(ReadFailure::Kind::notRegular);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(ReadFailure::Kind::tooLarge);
  // Running out of memory below the limit also makes the file unreadable rather than ending
  // the process.
  try {
    std::string content;
    if (st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(ReadFailure::Kind::unreadable, errno);
      }
      if (n == 0) break;
      // The file may grow while it is read.
      if (content.size() + static_cast<std::size_t>(n) > limit) {
        return fail(ReadFailure::Kind::tooLarge);
      }
      content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
  } catch (const std::bad_alloc&) {
    return fail(ReadFailure::Kind::unreadable, ENOMEM);
  } catch (const std::length_error&) {
    return fail(ReadFailure::Kind::unreadable, ENOMEM);
  }
}

bool writeAtomically(const Path& path, std::string_view bytes, mode_t mode) {
  std::error_code error;
  return writeAtomically(path, bytes, error, mode);
}

bool writeAtomically(const Path& path, std::string_view bytes, std::error_code& error,
                     mode_t mode) {
  // Takes errno as it stands, so it must be called right after the failing call.
  auto failed = [&error] {
    error.assign(errno, std::generic_category());
    return false;
  };
  error.clear();
  Path directory = path.parent_path();
  // A bare name such as "a.conf" has no parent. The temporary file must sit beside the target,
  // since rename cannot cross file systems.
  if (directory.empty()) directory = ".";
  // A dot name keeps the temporary file out of the way of readers that list the directory.
  Path temporary = directory / ("." + path.filename().string() + "." + randomSuffix() + ".tmp");
  FileDescriptor fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return failed();
  // fchmod sets the exact mode, which the umask would cut if it were given to open; until then the
  // file has no permissions for group or others.
  bool ok = writeAll(fd.get(), bytes) && ::fchmod(fd.get(), mode) == 0;
  if (!ok) failed();  // the first failure is the reason
  // close comes first in the test so that it runs even after a failed write, and ok keeps its
  // failure from replacing the earlier reason.
  if (!fd.close() && ok) ok = failed();
  // rename replaces a link planted at the name instead of following it.
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) ok = failed();
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

// Does not create the file: a missing one, a link or a non-regular file leaves opened false. If
// written is false, part of the bytes may still be in the file.
AppendResult appendToExisting(const Path& path, std::string_view bytes) {
  AppendResult result;
  FileDescriptor fd(openRegular(path, O_WRONLY));
  if (!fd.valid()) return result;
  result.opened = true;
  off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end >= 0) result.endBefore = static_cast<std::uint64_t>(end);
  result.written = writeAll(fd.get(), bytes);
  fd.close();
  return result;
}

// An empty list means an empty directory, nullopt one that could not be opened. Names come in the
// order readdir gives, unsorted.
std::optional<std::vector<std::string>> listDirectory(const Path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// remove also deletes a directory if it is empty, and a link itself rather than its target.
bool removeItem(const Path& path) { return ::remove(path.c_str()) == 0; }

std::optional<std::chrono::system_clock::time_point> modificationDate(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto since =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

bool exists(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Climbs to the nearest existing ancestor, then creates downwards: with only a present, a/b/c
// makes a/b, then a/b/c. An existing directory keeps its mode, and a link at the final name is
// refused.
bool createDirectories(const Path& path, mode_t mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  Path parent = path.parent_path();
  if (parent != path && !parent.empty() && !files::exists(parent)) {
    if (!createDirectories(parent, mode)) return false;
  }
  // Another process may have created it since the lstat, so EEXIST is success. The chmod after a
  // successful mkdir gives the exact mode whatever the umask.
  if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST;
  return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace velto::platform::files
