#include "platform/linux/identity/ProcessLocator.h"

#include <absl/container/flat_hash_map.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "platform/linux/identity/SocketLookup.h"

namespace velto::platform {

namespace {

bool isSocket(int directory, const char* descriptorPath, const std::string& wanted) {
  char target[64];
  ssize_t length = ::readlinkat(directory, descriptorPath, target, sizeof target);
  return length == static_cast<ssize_t>(wanted.size()) &&
         std::memcmp(target, wanted.data(), wanted.size()) == 0;
}

// The inode of the socket a descriptor link names ("socket:[N]"); nothing for other links.
std::optional<std::uint64_t> inodeOfSocketLink(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return std::nullopt;
  std::uint64_t inode = 0;
  auto digits = link.substr(kPrefix.size(), link.size() - kPrefix.size() - 1);
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return inode;
}

// Calls `visit` with the number and link target of each descriptor of the process (its open
// /proc directory) until it returns true.
template <class Visit>
void visitDescriptors(int processDirectory, Visit visit) {
  int fd = ::openat(processDirectory, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return;
  }
  char target[64];
  while (dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    ssize_t length = ::readlinkat(fd, entry->d_name, target, sizeof target);
    if (length <= 0) continue;
    if (visit(std::atoi(entry->d_name), std::string_view(target, static_cast<std::size_t>(length))))
      break;
  }
  ::closedir(listing);
}

}  // namespace

// A process found before. Its /proc directory stays open: through it only this process instance
// answers, so a pid taken over by another process is never mistaken for it.
struct ProcessLocator::Owner {
  Owner(pid_t pid, int directory, ProcessToken token)
      : pid(pid),
        directory(directory),
        descriptors(::openat(directory, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        token(token) {}
  ~Owner() {
    ::close(directory);
    if (descriptors >= 0) ::close(descriptors);
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  const pid_t pid;
  const int directory;
  const int descriptors;  // its fd directory, so a descriptor is one name away
  // Never changed: when the process executes another file, a new Owner takes its place.
  const ProcessToken token;

  // The descriptor numbers of its last sockets: a closed socket's number is the next one handed
  // out, so threads that open and close connections side by side keep reusing a few numbers.
  // Each slot keeps when its number last held a socket looked for (a count of matches).
  static constexpr std::size_t kDescriptors = 8;
  std::array<std::atomic<int>, kDescriptors> lastDescriptors{};
  std::array<std::atomic<std::uint64_t>, kDescriptors> lastMatches{};
  std::atomic<std::uint64_t> matches{0};
  std::atomic<std::size_t> nextSlot{0};
  // Where, counted from the latest, the last socket was found among the numbers; tried first next
  // time. A thread that connects alone reuses the latest number; k threads that connect in turn
  // each reuse the number found k-1 matches ago.
  std::atomic<std::size_t> lastRank{0};

  // The sockets its last full walk saw, by inode. A program that opens many connections at once
  // has them all open by the time the first is looked for: one walk then serves all of them,
  // where a walk each would cost time in the number of its descriptors, per connection.
  static constexpr std::size_t kKnownSockets = 16384;
  std::mutex knownLock;
  absl::flat_hash_map<std::uint64_t, int> knownSockets;  // guarded by knownLock

  // The descriptor a full walk saw holding the socket, if it still does.
  std::optional<int> knownDescriptorOf(std::uint64_t inode, const std::string& wanted) {
    int descriptor = -1;
    {
      std::lock_guard lock(knownLock);
      auto found = knownSockets.find(inode);
      if (found == knownSockets.end()) return std::nullopt;
      descriptor = found->second;
    }
    if (descriptors < 0 || !isSocket(descriptors, std::to_string(descriptor).c_str(), wanted))
      return std::nullopt;
    return descriptor;
  }

  // Reads every descriptor, noting its sockets (up to kKnownSockets of them) in place of those
  // noted before; the one holding `wanted`, if any.
  std::optional<int> walk(const std::string& wanted) {
    absl::flat_hash_map<std::uint64_t, int> seen;
    std::optional<int> found;
    visitDescriptors(directory, [&](int descriptor, std::string_view link) {
      if (link == wanted) found = descriptor;
      auto inode = inodeOfSocketLink(link);
      if (inode && seen.size() < kKnownSockets) seen.emplace(*inode, descriptor);
      return false;
    });
    {
      std::lock_guard lock(knownLock);
      knownSockets.swap(seen);
    }
    return found;  // the old map is freed after the lock
  }

  void noteDescriptor(int descriptor) {
    std::uint64_t match = ++matches;
    for (std::size_t i = 0; i < kDescriptors; ++i) {
      if (lastDescriptors[i].load(std::memory_order_relaxed) == descriptor) {
        lastMatches[i].store(match, std::memory_order_relaxed);
        return;
      }
    }
    std::size_t slot = nextSlot++ % kDescriptors;
    lastDescriptors[slot].store(descriptor, std::memory_order_relaxed);
    lastMatches[slot].store(match, std::memory_order_relaxed);
  }

  // The noted descriptor that holds the socket: first the one at the rank where the last socket
  // was found, then the others from the oldest on, as the sockets found since are the likeliest
  // to be still open.
  std::optional<int> notedDescriptorOf(const std::string& wanted) {
    if (descriptors < 0) return std::nullopt;
    std::array<std::pair<std::uint64_t, int>, kDescriptors> byRecency{};
    std::size_t count = 0;
    for (std::size_t i = 0; i < kDescriptors; ++i) {
      // Zero is standard input, never one of the sockets noted.
      int descriptor = lastDescriptors[i].load(std::memory_order_relaxed);
      if (descriptor > 0)
        byRecency[count++] = {lastMatches[i].load(std::memory_order_relaxed), descriptor};
    }
    std::sort(byRecency.begin(), byRecency.begin() + count, std::greater<>());
    auto holds = [&](std::size_t rank) {
      if (!isSocket(descriptors, std::to_string(byRecency[rank].second).c_str(), wanted))
        return false;
      lastRank.store(rank, std::memory_order_relaxed);
      return true;
    };
    const std::size_t first = lastRank.load(std::memory_order_relaxed);
    if (first < count && holds(first)) return byRecency[first].second;
    for (std::size_t rank = count; rank-- > 0;) {
      if (rank != first && holds(rank)) return byRecency[rank].second;
    }
    return std::nullopt;
  }
};

namespace {

struct ProcessEntry {
  pid_t pid;
  uid_t uid;
};

// The pids in /proc, newest first, with the uid that owns each process's directory.
std::vector<ProcessEntry> listProcesses() {
  std::vector<ProcessEntry> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    struct stat info {};
    if (::fstatat(::dirfd(proc), entry->d_name, &info, 0) != 0) continue;
    processes.push_back({static_cast<pid_t>(pid), info.st_uid});
  }
  ::closedir(proc);
  std::sort(processes.begin(), processes.end(),
            [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid > b.pid; });
  return processes;
}

std::string socketLink(std::uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

// The descriptor number under which the process (its open /proc directory) holds the socket.
std::optional<int> descriptorOf(int processDirectory, const std::string& wanted) {
  std::optional<int> found;
  visitDescriptors(processDirectory, [&](int descriptor, std::string_view link) {
    if (link == wanted) found = descriptor;
    return found.has_value();
  });
  return found;
}

}  // namespace

ProcessLocator::ProcessLocator() = default;
ProcessLocator::~ProcessLocator() {
  for (int fd : diagSockets_) ::close(fd);
}

int ProcessLocator::takeDiagSocket() {
  {
    std::lock_guard lock(poolLock_);
    if (!diagSockets_.empty()) {
      int fd = diagSockets_.back();
      diagSockets_.pop_back();
      return fd;
    }
  }
  return SocketLookup::openSocket();
}

void ProcessLocator::returnDiagSocket(int fd) {
  if (fd < 0) return;
  std::lock_guard lock(poolLock_);
  diagSockets_.push_back(fd);
}

std::optional<ProcessLocator::Found> ProcessLocator::find(std::uint64_t socketInode,
                                                          std::optional<std::uint32_t> uid) {
  std::string wanted = socketLink(socketInode);
  std::vector<std::shared_ptr<Owner>> recent;
  {
    std::lock_guard lock(recentLock_);
    recent.assign(recent_.begin(), recent_.end());
  }
  auto foundIn = [&](const std::shared_ptr<Owner>& owner, int descriptor) -> std::optional<Found> {
    owner->noteDescriptor(descriptor);
    // The process is the same instance, but it may have executed another file since.
    struct stat executable {};
    if (::fstatat(owner->directory, "exe", &executable, 0) != 0) return std::nullopt;
    if (executable.st_dev == owner->token.executableDevice &&
        executable.st_ino == owner->token.executableInode) {
      remember(owner);
      return Found{owner, owner->token};
    }
    auto token = ProcessToken::ofProcess(owner->pid);
    if (!token) return std::nullopt;
    int directory = ::fcntl(owner->directory, F_DUPFD_CLOEXEC, 0);
    auto renewed = std::make_shared<Owner>(owner->pid, directory, *token);
    renewed->noteDescriptor(descriptor);
    remember(renewed);
    return Found{renewed, *token};
  };

  for (const auto& owner : recent) {
    if (auto descriptor = owner->notedDescriptorOf(wanted)) return foundIn(owner, *descriptor);
  }
  for (const auto& owner : recent) {
    if (auto descriptor = owner->knownDescriptorOf(socketInode, wanted))
      return foundIn(owner, *descriptor);
  }
  for (const auto& owner : recent) {
    if (auto descriptor = owner->walk(wanted)) return foundIn(owner, *descriptor);
  }

  auto tried = [&](pid_t pid) {
    return std::any_of(recent.begin(), recent.end(),
                       [pid](const auto& o) { return o->pid == pid; });
  };
  // The socket's owner first, then everyone else.
  auto processes = listProcesses();
  for (bool ownerPass : {true, false}) {
    if (ownerPass && !uid) continue;
    for (const auto& process : processes) {
      bool owned = uid && process.uid == *uid;
      if (owned != ownerPass || tried(process.pid)) continue;
      std::string path = "/proc/" + std::to_string(process.pid);
      int directory = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (directory < 0) continue;
      auto descriptor = descriptorOf(directory, wanted);
      auto token = descriptor ? ProcessToken::ofProcess(process.pid) : std::nullopt;
      if (!token) {
        ::close(directory);
        continue;
      }
      auto owner = std::make_shared<Owner>(process.pid, directory, *token);
      owner->noteDescriptor(*descriptor);
      remember(owner);
      return Found{owner, *token};
    }
  }
  return std::nullopt;
}

std::optional<pid_t> ProcessLocator::ownerOf(std::uint64_t socketInode,
                                             std::optional<std::uint32_t> uid) {
  auto found = find(socketInode, uid);
  if (!found) return std::nullopt;
  return found->owner->pid;
}

std::optional<std::vector<std::uint8_t>> ProcessLocator::tokenFor(
    const QueuedPacket& packet, std::optional<std::uint32_t> uid) {
  int diagSocket = takeDiagSocket();
  auto socket = diagSocket < 0 ? std::nullopt : SocketLookup::find(packet, diagSocket);
  returnDiagSocket(diagSocket);
  if (!socket || socket->inode == 0) return std::nullopt;
  auto found = find(socket->inode, uid ? uid : std::optional<std::uint32_t>(socket->uid));
  if (!found) return std::nullopt;
  auto bytes = found->token.bytes();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void ProcessLocator::remember(const std::shared_ptr<Owner>& owner) {
  std::shared_ptr<Owner> dropped;
  {
    std::lock_guard lock(recentLock_);
    auto same = std::find_if(recent_.begin(), recent_.end(),
                             [&](const auto& o) { return o->pid == owner->pid; });
    if (same != recent_.end()) recent_.erase(same);
    recent_.push_front(owner);
    if (recent_.size() > kRecentOwners) {
      dropped = std::move(recent_.back());
      recent_.pop_back();
    }
  }
  // The dropped owner's directory is closed outside the lock, when its last user lets go.
}

}  // namespace velto::platform
