#include "platform/linux/core/InotifyNotificationCenter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velto::platform {

namespace {

constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX
constexpr mode_t kChannelMode = 01777;      // everyone may post, nobody may remove another's file
constexpr mode_t kParentMode = 0755;
constexpr mode_t kNotificationFileMode = 0666;
constexpr int kOpenFlags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// mkdir, then the exact mode: mkdir's mode is masked by the umask.
bool makeDirectory(const std::filesystem::path& path, mode_t mode) {
  if (::mkdir(path.c_str(), 0700) != 0) return errno == EEXIST;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool changed = ::fchmod(fd, mode) == 0;
  ::close(fd);
  return changed;
}

// "a/./b/" and "a/b" are the same channel; the last component is the one that gets mode 01777.
std::filesystem::path normalized(const std::filesystem::path& channel) {
  auto path = channel.lexically_normal();
  return path.has_filename() || !path.has_relative_path() ? path : path.parent_path();
}

// The channel is normalized. Missing parents are made with mode 0755.
bool ensureChannel(const std::filesystem::path& channel) {
  struct stat status {};
  if (::lstat(channel.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  if (errno != ENOENT) return false;
  std::filesystem::path prefix;
  for (const auto& part : channel.parent_path().relative_path()) {
    prefix = prefix.empty() ? channel.root_path() / part : prefix / part;
    if (!makeDirectory(prefix, kParentMode)) return false;
  }
  return makeDirectory(channel, kChannelMode);
}

// Opens the existing file first: with fs.protected_regular set, O_CREAT on a file that another
// user created in a sticky directory fails even for root, so O_CREAT is used only with O_EXCL.
int openNotificationFile(const std::filesystem::path& channel, const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), kOpenFlags);
  if (fd >= 0 || errno != ENOENT) return fd;
  if (!ensureChannel(channel)) return -1;
  fd = ::open(file.c_str(), kOpenFlags | O_CREAT | O_EXCL, kNotificationFileMode);
  if (fd >= 0) {
    ::fchmod(fd, kNotificationFileMode);
    return fd;
  }
  return errno == EEXIST ? ::open(file.c_str(), kOpenFlags) : -1;
}

}  // namespace

struct InotifyNotificationCenter::State {
  using CallbackList = std::vector<std::shared_ptr<const Callback>>;

  explicit State(std::filesystem::path directory)
      : channel(std::move(directory)),
        inotifyFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  ~State() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  bool usable() const { return inotifyFd >= 0 && wakeFd >= 0; }

  // True when the watch is in place, whether it was already or has just been added.
  bool ensureWatch(bool create) {
    if (watching.load()) return true;
    if (!usable() || (create && !ensureChannel(channel))) return false;
    if (::inotify_add_watch(inotifyFd, channel.c_str(), IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
      return false;
    }
    watching.store(true);
    return true;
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
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      if (length <= 0) break;
      for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
        inotify_event event;
        std::memcpy(&event, buffer + offset, sizeof event);
        const char* name = buffer + offset + sizeof event;
        offset += sizeof event + event.len;
        if (event.mask & IN_Q_OVERFLOW) everything = true;
        // The watched directory went away (IN_IGNORED). When another one already stands in its
        // place, watch that and deliver everything, as posts may have been missed meanwhile;
        // otherwise the next addObserver creates and watches the channel again.
        if (event.mask & IN_IGNORED) {
          watching.store(false);
          everything = ensureWatch(false) || everything;
        }
        if ((event.mask & IN_CLOSE_WRITE) && event.len > 0) {
          names.emplace_back(name, ::strnlen(name, event.len));
        }
      }
    }
    if (everything) names = observedNames();
    for (const auto& name : names) deliver(name);
  }

  const std::filesystem::path channel;
  const int inotifyFd;
  const int wakeFd;
  std::atomic<bool> watching{false};
  std::atomic<bool> stopping{false};
  std::mutex lock;  // guards callbacks
  std::unordered_map<std::string, CallbackList> callbacks;
};

std::filesystem::path InotifyNotificationCenter::channelDirectory() {
  const char* value = std::getenv(std::string(kChannelDirectoryVariable).c_str());
  if (value != nullptr && *value != '\0') return value;
  return std::filesystem::path(kDefaultChannelDirectory);
}

bool InotifyNotificationCenter::isValidName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool InotifyNotificationCenter::postTo(const std::filesystem::path& channel,
                                       std::string_view name) {
  if (!isValidName(name)) return false;
  auto directory = normalized(channel);
  int fd = openNotificationFile(directory, directory / name);
  if (fd < 0) return false;
  struct stat status {};
  bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  // Closing the descriptor is the notification (IN_CLOSE_WRITE); nothing is written. A FIFO
  // planted at the name opens at once when it has a reader; it is refused, though observers may
  // hear its close: harmless, as whoever could plant it could post the name.
  ::close(fd);
  return regular;
}

InotifyNotificationCenter::InotifyNotificationCenter(std::filesystem::path channel)
    : channel_(normalized(channel)), state_(std::make_shared<State>(channel_)) {
  if (!state_->usable()) return;
  state_->ensureWatch(true);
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
  state_->ensureWatch(true);
}

void InotifyNotificationCenter::post(const std::string& name) { postTo(channel_, name); }

}  // namespace velto::platform
