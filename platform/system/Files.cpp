#include "platform/system/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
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
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports whether the close succeeded.
  bool close() { return ::close(release()) == 0; }

 private:
  int fd_;
};

// Restores errno when it goes out of scope, so clean-up keeps the failure's reason.
class SavedErrno {
 public:
  SavedErrno() : saved_(errno) {}
  ~SavedErrno() { errno = saved_; }
  SavedErrno(const SavedErrno&) = delete;
  SavedErrno& operator=(const SavedErrno&) = delete;

 private:
  int saved_;
};

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links in one lookup

bool isOneName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string owner(uid_t uid) { return "user " + std::to_string(uid); }

// Walks `path` from the root one component at a time (O_PATH, never following a link by
// accident), and follows a link only when root or this process's user owns it. A directory on the
// way that everyone may write without the sticky bit could have its next entry replaced by anyone,
// so it is refused as well. Returns the directory's descriptor or why there is none.
struct Opened {
  FileDescriptor fd{-1};
  std::string reason;
  int error = 0;  // the errno that operations in the directory report meanwhile
};

Opened openSafely(const Path& requested) {
  std::error_code ignored;
  Path absolute =
      requested.is_absolute() ? requested : std::filesystem::absolute(requested, ignored);
  Opened result;
  auto refuse = [&result](int error, std::string reason) {
    result.error = error;
    result.reason = std::move(reason);
    return std::move(result);
  };
  FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    return refuse(errno, "/ cannot be opened");
  }
  Path reached = "/";
  std::deque<std::string> remaining;
  for (const auto& part : absolute.relative_path()) remaining.push_back(part.string());
  int links = 0;
  while (!remaining.empty()) {
    std::string part = std::move(remaining.front());
    remaining.pop_front();
    if (part.empty() || part == ".") continue;
    struct stat here {};
    if (::fstat(current.get(), &here) != 0) {
      return refuse(errno, reached.string() + " cannot be examined");
    }
    if (part != ".." && (here.st_mode & S_IWOTH) && !(here.st_mode & S_ISVTX)) {
      return refuse(EACCES, reached.string() + " is writable by every user");
    }
    Path next = part == ".." ? reached.parent_path() : reached / part;
    FileDescriptor entry(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.valid()) {
      return refuse(errno,
                    next.string() + (errno == ENOENT ? " does not exist" : " cannot be opened"));
    }
    struct stat status {};
    if (::fstat(entry.get(), &status) != 0) {
      return refuse(errno, next.string() + " cannot be examined");
    }
    if (S_ISLNK(status.st_mode)) {
      if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        return refuse(EACCES,
                      next.string() + " is a symbolic link owned by " + owner(status.st_uid));
      }
      if (++links > kMaxLinks) {
        return refuse(ELOOP, next.string() + " goes through too many symbolic links");
      }
      char target[4096];
      ssize_t length = ::readlinkat(entry.get(), "", target, sizeof target);
      if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
        return refuse(EINVAL, next.string() + " cannot be read as a link");
      }
      Path linked(std::string(target, static_cast<std::size_t>(length)));
      std::deque<std::string> spliced;
      for (const auto& piece : linked.relative_path()) spliced.push_back(piece.string());
      remaining.insert(remaining.begin(), spliced.begin(), spliced.end());
      if (linked.is_absolute()) {
        current = FileDescriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        reached = "/";
      }
      continue;
    }
    if (!S_ISDIR(status.st_mode)) {
      return refuse(ENOTDIR, next.string() + " is not a directory");
    }
    current = std::move(entry);
    reached = next;
  }
  result.fd = std::move(current);
  return result;
}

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

// The descriptor, or -1 while the directory has not been opened.
// Descriptors of a directory that was removed are kept until the handle goes: another thread may
// still be using one, and closing it could give its number to an unrelated file meanwhile.
struct Directory::Handle {
  std::atomic<int> fd{-1};
  std::mutex lock;  // guards retired
  std::vector<int> retired;
  ~Handle() {
    if (int held = fd.load(); held >= 0) ::close(held);
    for (int old : retired) ::close(old);
  }
};

Directory::Directory(Path path) : path_(std::move(path)), handle_(std::make_shared<Handle>()) {}

std::optional<std::string> Directory::open() const {
  if (handle_->fd.load() >= 0) return std::nullopt;
  Opened opened = openSafely(path_);
  if (!opened.fd.valid()) {
    errno = opened.error;
    return opened.reason;
  }
  int expected = -1;
  // Another thread may have opened it meanwhile; then its descriptor stays.
  if (handle_->fd.compare_exchange_strong(expected, opened.fd.get())) opened.fd.release();
  return std::nullopt;
}

bool Directory::isMissing(const std::string& reason) { return reason.ends_with(" does not exist"); }

// Runs operations relative to a directory's descriptor.
class DirectoryAccess {
 public:
  explicit DirectoryAccess(const Directory& directory) : directory_(directory) {}

  // Runs `operation(fd)`; when it fails with ENOENT because the directory itself was removed,
  // lets the descriptor go and runs it once more on whatever stands at the path now.
  template <class Operation>
  auto run(Operation operation) -> decltype(operation(0)) {
    int fd = descriptor();
    if (fd < 0) return operation(-1);
    auto result = operation(fd);
    if (!failed(result) || errno != ENOENT || !removed(fd)) return result;
    int expected = fd;
    auto& handle = *directory_.handle_;
    if (handle.fd.compare_exchange_strong(expected, -1)) {
      std::lock_guard guard(handle.lock);
      handle.retired.push_back(fd);
    }
    fd = descriptor();
    return fd < 0 ? result : operation(fd);
  }

  // -1 with errno set when the directory cannot be opened.
  int descriptor() {
    if (auto reason = directory_.open()) {
      SavedErrno saved;
      reason.reset();
      return -1;
    }
    return directory_.handle_->fd.load();
  }

 private:
  static bool removed(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
  }
  template <class T>
  static bool failed(const std::optional<T>& value) {
    return !value;
  }
  static bool failed(bool value) { return !value; }
  static bool failed(int fd) { return fd < 0; }
  static bool failed(const AppendResult& result) { return !result.opened; }

  const Directory& directory_;
};

namespace {

// O_NONBLOCK keeps a FIFO planted at the name from blocking the open; the regular-file check
// after it refuses FIFOs and devices.
int openRegular(int directory, std::string_view name, int flags, struct stat* status) {
  if (directory < 0) return -1;
  if (!isOneName(name)) {
    errno = EINVAL;
    return -1;
  }
  int fd = ::openat(directory, std::string(name).c_str(),
                    flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  if (::fstat(fd, status) != 0 || !S_ISREG(status->st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

// Gives a file the directory's group. A failure is left alone: a process that is not in the group
// cannot give it, and then the file keeps the process's own.
void shareGroup(int fd, int directory, const struct stat& status) {
  struct stat parent {};
  if (::fstat(directory, &parent) == 0 && parent.st_gid != status.st_gid) {
    [[maybe_unused]] int changed = ::fchown(fd, static_cast<uid_t>(-1), parent.st_gid);
  }
}

std::optional<std::string> fail(ReadFailure* failure, ReadFailure::Kind kind, int error = 0) {
  if (failure != nullptr) *failure = {kind, error};
  return std::nullopt;
}

std::optional<std::string> readAt(int directory, std::string_view name, std::uint64_t limit,
                                  ReadFailure* failure) {
  using Kind = ReadFailure::Kind;
  if (directory < 0) return fail(failure, Kind::missing);
  if (!isOneName(name)) return fail(failure, Kind::unreadable, EINVAL);
  // As openRegular, telling the reasons apart.
  FileDescriptor fd(::openat(directory, std::string(name).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    if (errno == ENOENT) return fail(failure, Kind::missing);
    if (errno == ELOOP) return fail(failure, Kind::link);
    return fail(failure, Kind::unreadable, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(failure, Kind::unreadable, errno);
  if (S_ISDIR(st.st_mode)) return fail(failure, Kind::directory);
  if (!S_ISREG(st.st_mode)) return fail(failure, Kind::notRegular);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return fail(failure, Kind::tooLarge);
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
        return fail(failure, Kind::unreadable, errno);
      }
      if (n == 0) break;
      // The file may grow while it is read.
      if (content.size() + static_cast<std::size_t>(n) > limit) {
        return fail(failure, Kind::tooLarge);
      }
      content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
  } catch (const std::bad_alloc&) {
    return fail(failure, Kind::unreadable, ENOMEM);
  } catch (const std::length_error&) {
    return fail(failure, Kind::unreadable, ENOMEM);
  }
}

bool writeAtomicallyAt(int directory, std::string_view name, std::string_view bytes, mode_t mode) {
  if (directory < 0) return false;
  if (!isOneName(name)) {
    errno = EINVAL;
    return false;
  }
  // A dot name keeps the temporary file out of the way of readers that list the directory.
  std::string temporary = "." + std::string(name) + "." + randomSuffix() + ".tmp";
  FileDescriptor fd(::openat(directory, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  struct stat status {};
  bool ok = writeAll(fd.get(), bytes) && ::fstat(fd.get(), &status) == 0;
  if (ok) {
    shareGroup(fd.get(), directory, status);
    ok = ::fchmod(fd.get(), mode) == 0;
  }
  ok = fd.close() && ok;
  // rename replaces a link planted at the name instead of following it.
  if (!ok || ::renameat(directory, temporary.c_str(), directory, std::string(name).c_str()) != 0) {
    SavedErrno saved;
    ::unlinkat(directory, temporary.c_str(), 0);
    return false;
  }
  return true;
}

AppendResult appendAt(int directory, std::string_view name, std::string_view bytes) {
  AppendResult result;
  struct stat status {};
  FileDescriptor fd(openRegular(directory, name, O_RDWR, &status));  // read: the last byte
  if (!fd.valid()) return result;
  result.opened = true;
  // Logs written before files had the directory's group were readable by everyone.
  if (status.st_uid == ::geteuid()) {
    shareGroup(fd.get(), directory, status);
    if ((status.st_mode & 07777) != kFileMode) ::fchmod(fd.get(), kFileMode);
  }
  off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) {
    result.written = writeAll(fd.get(), bytes);
    return result;
  }
  result.endBefore = static_cast<std::uint64_t>(end);
  char last = '\n';
  if (end > 0 && ::pread(fd.get(), &last, 1, end - 1) != 1) last = '\n';
  result.written = (last == '\n' || writeAll(fd.get(), "\n")) && writeAll(fd.get(), bytes);
  // A full disk may take part of the bytes: cut them off again, so no half line stays for the
  // next write to join.
  if (!result.written) {
    SavedErrno saved;
    [[maybe_unused]] int cut = ::ftruncate(fd.get(), end);
  }
  return result;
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

std::optional<std::string> readFile(const Directory& directory, std::string_view name,
                                    std::uint64_t limit, ReadFailure* failure) {
  return DirectoryAccess(directory).run([&](int dir) { return readAt(dir, name, limit, failure); });
}

bool writeAtomically(const Directory& directory, std::string_view name, std::string_view bytes,
                     mode_t mode) {
  return DirectoryAccess(directory).run(
      [&](int dir) { return writeAtomicallyAt(dir, name, bytes, mode); });
}

bool writeAtomically(const Directory& directory, std::string_view name, std::string_view bytes,
                     std::error_code& error, mode_t mode) {
  error.clear();
  if (writeAtomically(directory, name, bytes, mode)) return true;
  error.assign(errno, std::generic_category());
  return false;
}

AppendResult appendToExisting(const Directory& directory, std::string_view name,
                              std::string_view bytes) {
  return DirectoryAccess(directory).run([&](int dir) { return appendAt(dir, name, bytes); });
}

std::optional<std::vector<std::string>> listDirectory(const Directory& directory) {
  return DirectoryAccess(directory).run([](int dir) -> std::optional<std::vector<std::string>> {
    if (dir < 0) return std::nullopt;
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
      ::close(fd);
      return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
  });
}

bool removeItem(const Directory& directory, std::string_view name) {
  if (!isOneName(name)) return false;
  return DirectoryAccess(directory).run([&](int dir) {
    if (dir < 0) return false;
    std::string file(name);
    if (::unlinkat(dir, file.c_str(), 0) == 0) return true;
    return errno == EISDIR && ::unlinkat(dir, file.c_str(), AT_REMOVEDIR) == 0;
  });
}

std::optional<std::chrono::system_clock::time_point> modificationDate(const Directory& directory,
                                                                      std::string_view name) {
  using Date = std::optional<std::chrono::system_clock::time_point>;
  if (!isOneName(name)) return std::nullopt;
  return DirectoryAccess(directory).run([&](int dir) -> Date {
    struct stat st {};
    if (dir < 0 || ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;
    }
    auto since =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
  });
}

bool exists(const Directory& directory, std::string_view name) {
  if (!isOneName(name)) return false;
  return DirectoryAccess(directory).run([&](int dir) {
    struct stat st {};
    return dir >= 0 && ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  });
}

namespace {
Directory parentOf(const Path& path) {
  Path parent = path.parent_path();
  return Directory(parent.empty() ? Path(".") : parent);
}
}  // namespace

std::optional<std::string> readFile(const Path& path, std::uint64_t limit, ReadFailure* failure) {
  return readFile(parentOf(path), path.filename().string(), limit, failure);
}
bool writeAtomically(const Path& path, std::string_view bytes, mode_t mode) {
  return writeAtomically(parentOf(path), path.filename().string(), bytes, mode);
}
bool writeAtomically(const Path& path, std::string_view bytes, std::error_code& error,
                     mode_t mode) {
  return writeAtomically(parentOf(path), path.filename().string(), bytes, error, mode);
}
AppendResult appendToExisting(const Path& path, std::string_view bytes) {
  return appendToExisting(parentOf(path), path.filename().string(), bytes);
}
std::optional<std::vector<std::string>> listDirectory(const Path& path) {
  return listDirectory(Directory(path));
}
bool removeItem(const Path& path) { return removeItem(parentOf(path), path.filename().string()); }
std::optional<std::chrono::system_clock::time_point> modificationDate(const Path& path) {
  return modificationDate(parentOf(path), path.filename().string());
}
bool exists(const Path& path) { return exists(parentOf(path), path.filename().string()); }

bool createDirectories(const Path& path, mode_t mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  Path parent = path.parent_path();
  if (parent != path && !parent.empty() && ::lstat(parent.c_str(), &st) != 0) {
    if (!createDirectories(parent, mode)) return false;
  }
  if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST;
  return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace velto::platform::files
