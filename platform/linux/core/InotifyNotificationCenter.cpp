#include "platform/linux/core/InotifyNotificationCenter.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/Logger.h"
#include "platform/MainBundle.h"

namespace velto::platform {

namespace {

constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX
// Root and the group create names; the setgid bit gives every new name the group.
constexpr mode_t kChannelMode = 02770;
constexpr mode_t kRootOnlyChannelMode = 0755;  // without the group
constexpr mode_t kParentMode = 0755;
constexpr mode_t kNotificationFileMode = 0660;
constexpr int kOpenFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;
// What a keeper clears inside a directory planted at a name, and how deep.
constexpr int kMaxClearedEntries = 4096;
constexpr int kMaxClearedDepth = 8;
// Rounds of looking for the channel while directories on its way appear one after another.
constexpr int kMaxAttachRounds = 64;
// Names looked at in one sweep of the channel; only root and the group can add more.
constexpr int kMaxSweptNames = 65536;

// Closes the descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

Logger& logger() {
  static Logger log(MainBundle::identifier().value_or("velto"), "notifications");
  return log;
}

// The group's id, from a number or a group name; nothing when no such group exists.
std::optional<gid_t> lookUpGroup(const std::string& group) {
  if (group.empty()) return std::nullopt;
  gid_t number = 0;
  auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), number);
  if (error == std::errc() && end == group.data() + group.size()) return number;
  std::vector<char> buffer(1024);
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    int failed = ::getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (failed == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (failed != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

// Gives a directory the channel's mode and group; root's alone without the group, or when this
// process may not give it the group (it is not a member).
bool shapeChannel(int fd, std::optional<gid_t> group) {
  if (group && ::fchown(fd, static_cast<uid_t>(-1), *group) == 0) {
    return ::fchmod(fd, kChannelMode) == 0;
  }
  return ::fchmod(fd, kRootOnlyChannelMode) == 0;
}

// mkdir, then `shape` gives the exact mode: mkdir's mode is masked by the umask. Made 0700 first,
// so nobody enters it before it has its final mode and group.
template <class Shape>
bool makeDirectory(const std::filesystem::path& path, Shape shape) {
  if (::mkdir(path.c_str(), 0700) != 0) return errno == EEXIST;
  Descriptor fd(::open(path.c_str(), kDirectoryFlags));
  return fd.valid() && shape(fd.get());
}

// "a/./b/" and "a/b" are the same channel; the last component is the one that gets the channel's
// mode. Relative to the working directory at start.
std::filesystem::path normalized(const std::filesystem::path& channel) {
  std::error_code ignored;
  auto path = std::filesystem::absolute(channel, ignored).lexically_normal();
  return path.has_filename() || !path.has_relative_path() ? path : path.parent_path();
}

// The channel is normalized. Missing parents are made with mode 0755.
bool ensureChannel(const std::filesystem::path& channel, std::optional<gid_t> group) {
  struct stat status {};
  if (::lstat(channel.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  if (errno != ENOENT) return false;
  std::filesystem::path prefix;
  for (const auto& part : channel.parent_path().relative_path()) {
    prefix = prefix.empty() ? channel.root_path() / part : prefix / part;
    if (!makeDirectory(prefix, [](int fd) { return ::fchmod(fd, kParentMode) == 0; })) {
      return false;
    }
  }
  return makeDirectory(channel, [group](int fd) { return shapeChannel(fd, group); });
}

// The names in the directory open at `fd`, at most `limit` of them.
std::vector<std::string> entriesOf(int fd, int limit) {
  std::vector<std::string> names;
  int listed = ::openat(fd, ".", kDirectoryFlags);
  if (listed < 0) return names;
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    return names;
  }
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (static_cast<int>(names.size()) >= limit) break;
    names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

std::string describeOpenError(int error) {
  // O_NOFOLLOW on a link, O_NONBLOCK on a FIFO without reader or a socket, a directory.
  if (error == ELOOP || error == ENXIO || error == EISDIR || error == EOPNOTSUPP) {
    return "something other than a regular file has that name";
  }
  return std::strerror(error);
}

bool fail(std::string* failure, std::string reason) {
  if (failure != nullptr) *failure = std::move(reason);
  return false;
}

// Why a keeper clears the entry, or nothing when a member can post it: a regular file that the
// group can write (without the group, only root posts, and root can write any regular file).
std::optional<std::string> blockingKind(const struct stat& status, std::optional<gid_t> group) {
  switch (status.st_mode & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFDIR:
      return "a directory";
    case S_IFLNK:
      return "a symbolic link";
    default:
      return "a device";
  }
  if (!group) return std::nullopt;
  if (status.st_gid != *group) return "a file of group " + std::to_string(status.st_gid);
  if ((status.st_mode & S_IWGRP) == 0) return "a file its group cannot write";
  return std::nullopt;
}

// Removes the directory `name` in `parent` and what it holds, within the budget. Every step is
// relative to a descriptor and follows no link, so nothing outside it is touched; another file
// system mounted there is left alone.
bool removeTree(int parent, const char* name, dev_t device, int depth, int& budget) {
  Descriptor fd(::openat(parent, name, kDirectoryFlags));
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || status.st_dev != device) return false;
  auto entries = entriesOf(fd.get(), budget);
  budget -= static_cast<int>(entries.size());
  for (const auto& entry : entries) {
    if (::unlinkat(fd.get(), entry.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR || depth >= kMaxClearedDepth) return false;
    if (!removeTree(fd.get(), entry.c_str(), device, depth + 1, budget)) return false;
  }
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Clears `name` from the channel open at `channel` when it would block a post. A file that is
// being created may not have its mode yet: `kindOnly` then judges only what kind of file it is.
// True when something was cleared.
bool clearBlockingName(int channel, const std::string& name, std::optional<gid_t> group,
                       bool kindOnly = false) {
  struct stat status {};
  if (::fstatat(channel, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  auto kind = blockingKind(status, group);
  if (!kind || (kindOnly && S_ISREG(status.st_mode))) return false;
  struct stat here {};
  bool removed = false;
  if (S_ISDIR(status.st_mode)) {
    int budget = kMaxClearedEntries;
    removed =
        ::fstat(channel, &here) == 0 && removeTree(channel, name.c_str(), here.st_dev, 0, budget);
  } else {
    removed = ::unlinkat(channel, name.c_str(), 0) == 0 || errno == ENOENT;
  }
  if (removed) {
    logger().info("Cleared {} from the notification channel: it was {} of user {}",
                  publicValue(name), publicValue(*kind), status.st_uid);
  } else {
    logger().error("Could not clear {} from the notification channel ({}): {}", publicValue(name),
                   publicValue(*kind), publicValue(std::strerror(errno)));
  }
  return removed;
}

}  // namespace

struct InotifyNotificationCenter::State {
  using CallbackList = std::vector<std::shared_ptr<const Callback>>;

  State(std::filesystem::path directory, Role role, std::string groupName)
      : channel(std::move(directory)),
        keeper(role == Role::keeper),
        group(std::move(groupName)),
        inotifyFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  ~State() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  bool usable() const { return inotifyFd >= 0 && wakeFd >= 0; }

  // What follows until `post` runs on the delivery thread only (and in the constructor, before
  // the thread starts).

  // Watches the channel, or while it cannot be opened the nearest directory above it that exists.
  // `create` makes a missing channel first. True when the channel is watched.
  bool attach(bool create) {
    for (int round = 0; round < kMaxAttachRounds; ++round) {
      if (attachChannel(create)) return true;
      if (!watchNearestParent()) return false;
      // The next directory down may have appeared before the watch was in place.
      struct stat status {};
      if (::lstat(awaited.c_str(), &status) != 0) return false;
    }
    return false;
  }

  bool attachChannel(bool create) {
    std::optional<gid_t> gid = keeper ? resolveGroup() : std::nullopt;
    if (create) ensureChannel(channel, keeper ? gid : lookUpGroup(group));
    Descriptor fd(::open(channel.c_str(), kDirectoryFlags));
    if (!fd.valid()) return false;
    if (keeper) mend(fd.get(), gid);
    std::uint32_t events = IN_CLOSE_WRITE | IN_MOVE_SELF | IN_ONLYDIR;
    if (keeper) events |= IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
    // Through the descriptor, so the watch is on the very directory that was opened.
    auto byDescriptor = "/proc/self/fd/" + std::to_string(fd.get());
    int watch = ::inotify_add_watch(inotifyFd, byDescriptor.c_str(), events);
    if (watch < 0) watch = ::inotify_add_watch(inotifyFd, channel.c_str(), events);
    struct stat status {};
    if (watch < 0 || ::fstat(fd.get(), &status) != 0) return false;
    forgetParent();
    channelWatch = watch;
    watchedDevice = status.st_dev;
    watchedInode = status.st_ino;
    // The descriptor is not kept: an open directory is deleted, and its watch told, only once the
    // last descriptor is closed.
    if (keeper) sweep(fd.get());
    return true;
  }

  // The watched directory, while the channel's path still names it.
  Descriptor openWatched() const {
    Descriptor fd(::open(channel.c_str(), kDirectoryFlags));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || status.st_dev != watchedDevice ||
        status.st_ino != watchedInode) {
      return Descriptor();
    }
    return fd;
  }

  // A keeper clears every name that would block a post.
  void sweep(int fd) {
    auto gid = knownGroup();
    for (const auto& name : entriesOf(fd, kMaxSweptNames)) clearBlockingName(fd, name, gid);
  }

  bool watchNearestParent() {
    auto below = channel;
    for (auto above = channel.parent_path(); !above.empty(); above = above.parent_path()) {
      int watch = ::inotify_add_watch(inotifyFd, above.c_str(), kParentEvents);
      if (watch >= 0) {
        if (parentWatch >= 0 && parentWatch != watch) ::inotify_rm_watch(inotifyFd, parentWatch);
        parentWatch = watch;
        awaited = below;
        return true;
      }
      if (above == above.parent_path()) break;
      below = above;
    }
    return false;
  }

  void forgetParent() {
    if (parentWatch >= 0) ::inotify_rm_watch(inotifyFd, parentWatch);
    parentWatch = -1;
    awaited.clear();
  }

  void detach() {
    if (channelWatch >= 0) ::inotify_rm_watch(inotifyFd, channelWatch);
    channelWatch = -1;
  }

  std::optional<gid_t> resolveGroup() {
    auto gid = lookUpGroup(group);
    groupId.store(gid ? static_cast<std::int64_t>(*gid) : -1);
    if (!gid && !reportedNoGroup) {
      reportedNoGroup = true;
      logger().error("Only root can post notifications in {} until the group {} exists",
                     publicValue(channel.string()), publicValue(group));
    }
    return gid;
  }

  // Only a channel that root or this process's user owns is mended; one of another user is used
  // as it is.
  void mend(int fd, std::optional<gid_t> gid) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return;
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
      logger().error("The notification channel {} belongs to user {}; it is used as it is",
                     publicValue(channel.string()), status.st_uid);
      return;
    }
    mode_t mode = status.st_mode & 07777;
    if (gid ? (mode == kChannelMode && status.st_gid == *gid) : mode == kRootOnlyChannelMode) {
      return;
    }
    if (shapeChannel(fd, gid)) {
      logger().info("Mended the notification channel {} (it had mode {} and group {})",
                    publicValue(channel.string()), publicValue(octal(mode)), status.st_gid);
    } else {
      logger().error("Could not mend the notification channel {}: {}",
                     publicValue(channel.string()), publicValue(std::strerror(errno)));
    }
  }

  static std::string octal(mode_t mode) {
    char text[8];
    auto [end, error] = std::to_chars(text, text + sizeof text, mode, 8);
    return error == std::errc() ? std::string(text, end) : std::string();
  }

  std::optional<gid_t> knownGroup() const {
    auto gid = groupId.load();
    return gid < 0 ? std::nullopt : std::optional<gid_t>(static_cast<gid_t>(gid));
  }

  void add(const std::string& name, Callback callback) {
    auto shared = std::make_shared<const Callback>(std::move(callback));
    std::lock_guard guard(lock);
    callbacks[name].push_back(std::move(shared));
  }

  CallbackList callbacksFor(const std::string& name) {
    std::lock_guard guard(lock);
    auto found = callbacks.find(name);
    return found == callbacks.end() ? CallbackList{} : found->second;
  }

  std::vector<std::string> observedNames() {
    std::lock_guard guard(lock);
    std::vector<std::string> names;
    names.reserve(callbacks.size());
    for (const auto& entry : callbacks) names.push_back(entry.first);
    return names;
  }

  void deliver(const std::string& name) {
    for (const auto& callback : callbacksFor(name)) {
      if (stopping.load()) return;
      (*callback)(name);
    }
  }

  void stop() {
    stopping.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
  }

  void run() {
    pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (!stopping.load()) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) drainEvents();
    }
  }

  void drainEvents() {
    std::vector<std::string> names;
    bool everything = false;
    bool lost = false;  // the channel went away or moved
    Descriptor kept;    // a keeper's channel, opened at the first name it looks at
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      if (length <= 0) break;
      for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
        inotify_event event;
        std::memcpy(&event, buffer + offset, sizeof event);
        std::string name(buffer + offset + sizeof event,
                         ::strnlen(buffer + offset + sizeof event, event.len));
        offset += sizeof event + event.len;
        if (event.mask & IN_Q_OVERFLOW) {
          everything = true;
          lost = lost || !openWatched().valid();
        } else if (event.wd == channelWatch && channelWatch >= 0) {
          if (event.mask & (IN_IGNORED | IN_MOVE_SELF)) lost = true;
          // A keeper hears names created, moved in, changed and posted: a poster gives the file
          // its mode before closing it.
          if (keeper && !name.empty() && !kept.valid()) kept = openWatched();
          if (keeper && !name.empty() && kept.valid() &&
              clearBlockingName(kept.get(), name, knownGroup(), event.mask == IN_CREATE)) {
            names.push_back(name);
          } else if ((event.mask & IN_CLOSE_WRITE) && !name.empty()) {
            names.push_back(std::move(name));
          }
        } else if (event.wd == parentWatch && parentWatch >= 0) {
          // The awaited directory appeared, or the watched one went away: look again.
          if ((event.mask & (IN_IGNORED | IN_MOVE_SELF)) || name == awaited.filename().string()) {
            if (event.mask & IN_IGNORED) parentWatch = -1;
            lost = true;
          }
        }
      }
    }
    if (lost) {
      detach();
      // Posts may have been missed while the channel was away.
      everything = attach(keeper) || everything;
    } else if (everything && keeper) {
      if (!kept.valid()) kept = openWatched();
      if (kept.valid()) sweep(kept.get());
    }
    if (everything) names = observedNames();
    for (const auto& name : names) deliver(name);
  }

  // Any thread: clears what blocks a post of `name`, for a keeper.
  bool clearForPost(const std::string& name) {
    if (!keeper) return false;
    Descriptor fd(::open(channel.c_str(), kDirectoryFlags));
    return fd.valid() && clearBlockingName(fd.get(), name, knownGroup());
  }

  // Any thread: logs a failed post once until a post of that name succeeds again.
  void notePost(const std::string& name, bool posted, const std::string& failure) {
    bool first = false;
    {
      std::lock_guard guard(failedLock);
      if (posted) {
        failing.erase(name);
      } else {
        first = failing.insert(name).second;
      }
    }
    if (first) {
      logger().error("Could not post {} in {}: {}", publicValue(name),
                     publicValue(channel.string()), publicValue(failure));
    }
  }

  const std::filesystem::path channel;
  const bool keeper;
  const std::string group;
  const int inotifyFd;
  const int wakeFd;
  std::atomic<std::int64_t> groupId{-1};
  std::atomic<bool> stopping{false};
  std::mutex lock;  // guards callbacks
  std::unordered_map<std::string, CallbackList> callbacks;
  std::mutex failedLock;  // guards failing
  std::unordered_set<std::string> failing;

  // Delivery thread only.
  dev_t watchedDevice = 0;
  ino_t watchedInode = 0;
  int channelWatch = -1;
  int parentWatch = -1;
  std::filesystem::path awaited;  // the directory below the parent watch, on the channel's way
  bool reportedNoGroup = false;
};

std::filesystem::path InotifyNotificationCenter::channelDirectory() {
  const char* value = std::getenv(std::string(kChannelDirectoryVariable).c_str());
  if (value != nullptr && *value != '\0') return value;
  return std::filesystem::path(kDefaultChannelDirectory);
}

std::string InotifyNotificationCenter::channelGroup() {
  const char* value = std::getenv(std::string(kChannelGroupVariable).c_str());
  if (value != nullptr && *value != '\0') return value;
  return std::string(kDefaultChannelGroup);
}

bool InotifyNotificationCenter::isValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool InotifyNotificationCenter::postTo(const std::filesystem::path& channel, std::string_view name,
                                       std::string* failure, const std::string& group) {
  if (!isValidName(name)) return fail(failure, "not a valid name");
  auto directory = normalized(channel);
  Descriptor dir(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() && errno == ENOENT && ensureChannel(directory, lookUpGroup(group))) {
    dir = Descriptor(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir.valid()) return fail(failure, std::strerror(errno));
  std::string file(name);
  int fd = ::openat(dir.get(), file.c_str(), kOpenFlags);
  if (fd < 0 && errno == ENOENT) {
    // The new name takes the channel's group; every member may open it for writing.
    fd = ::openat(dir.get(), file.c_str(), kOpenFlags | O_CREAT | O_EXCL, kNotificationFileMode);
    if (fd >= 0) {
      ::fchmod(fd, kNotificationFileMode);
    } else if (errno == EEXIST) {
      fd = ::openat(dir.get(), file.c_str(), kOpenFlags);
    }
  }
  if (fd < 0) return fail(failure, describeOpenError(errno));
  struct stat status {};
  bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  // Closing the descriptor is the notification (IN_CLOSE_WRITE); nothing is written. A FIFO at the
  // name opens at once when it has a reader; it is refused, though observers may hear its close:
  // harmless, as whoever could make it could post the name.
  ::close(fd);
  return regular || fail(failure, describeOpenError(EISDIR));
}

InotifyNotificationCenter::InotifyNotificationCenter(std::filesystem::path channel, Role role,
                                                     std::string group)
    : channel_(normalized(channel)),
      state_(std::make_shared<State>(channel_, role, std::move(group))) {
  if (!state_->usable()) return;
  state_->attach(true);
  thread_ = std::thread([state = state_] { state->run(); });
}

InotifyNotificationCenter::~InotifyNotificationCenter() {
  if (!thread_.joinable()) return;
  state_->stop();
  // The last owner may let go of the center inside one of its callbacks; the thread holds the
  // state and ends by itself when that callback returns.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void InotifyNotificationCenter::addObserver(const std::string& name, Callback callback) {
  if (!isValidName(name) || !callback) return;
  state_->add(name, std::move(callback));
}

void InotifyNotificationCenter::post(const std::string& name) {
  std::string failure;
  bool posted = postTo(channel_, name, &failure, state_->group);
  if (!posted && state_->clearForPost(name))
    posted = postTo(channel_, name, &failure, state_->group);
  state_->notePost(name, posted, failure);
}

}  // namespace velto::platform
