/*
 * Turns a resolv.conf file into a settings entry and keeps it current from a background thread.
 * Loading reads the text, picks out the nameserver addresses, drops those that lead back to the
 * proxy and publishes the result through a guarded value, which queries read without touching the
 * file. The thread sleeps on an inotify descriptor for changes and on an eventfd for the end; the
 * destructor signals the eventfd and joins before closing either descriptor.
 */
#include "platform/linux/dns/ResolvConfSettings.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/Logger.h"
#include "platform/MainBundle.h"

namespace velto::platform {

namespace {

// Far beyond any real resolv.conf (glibc reads three nameservers of it).
constexpr std::size_t kMaxResolvConfBytes = 1 << 20;

// Addresses of this machine: its interfaces', and all of loopback.
bool isLocal(const SocketAddress& address) {
  if (address.isWildcard()) return true;
  if (address.family() == AF_INET) {
    const auto host =
        ntohl(reinterpret_cast<const sockaddr_in*>(&address.storage)->sin_addr.s_addr);
    if ((host >> 24) == 127) return true;
  } else if (IN6_IS_ADDR_LOOPBACK(
                 &reinterpret_cast<const sockaddr_in6*>(&address.storage)->sin6_addr)) {
    return true;
  }
  ifaddrs* list = nullptr;
  // Without the interface list, an address that is neither wildcard nor loopback counts as
  // foreign.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (auto* entry = list; entry && !found; entry = entry->ifa_next) {
    // An interface can have no address at all, and the copy below relies on both addresses being
    // of the same family and so of the same length.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != address.family()) continue;
    SocketAddress candidate;
    candidate.length = address.length;
    std::memcpy(&candidate.storage, entry->ifa_addr, address.length);
    found = candidate.sameHost(address);
  }
  freeifaddrs(list);
  return found;
}

// A system file, often a link into /run: read through links, unlike the shared directory's. Only
// a regular file is read: opening a FIFO would wait for a writer, reading a device might not end.
std::optional<std::string> readResolvConf(const std::filesystem::path& file, std::string& problem) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    problem = std::strerror(errno);
    return std::nullopt;
  }
  struct stat status {};
  std::optional<std::string> text;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    problem = "not a regular file";
  } else if (static_cast<std::size_t>(status.st_size) > kMaxResolvConfBytes) {
    problem = "larger than 1 MiB";
  } else {
    text.emplace();
    std::array<char, 4096> buffer;
    ssize_t n;
    // The size is checked again while reading because the file may grow after fstat; the text can
    // pass the limit by less than one buffer.
    while (text->size() <= kMaxResolvConfBytes &&
           (n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      text->append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::shared_ptr<ResolvConfSettings> ResolvConfSettings::create(std::filesystem::path file,
                                                               std::vector<SocketAddress> listening,
                                                               std::uint16_t upstreamPort) {
  // The constructor is private, which std::make_shared cannot reach.
  auto settings = std::shared_ptr<ResolvConfSettings>(
      new ResolvConfSettings(std::move(file), std::move(listening), upstreamPort));
  settings->reload();
  settings->watch();
  return settings;
}

ResolvConfSettings::ResolvConfSettings(std::filesystem::path file,
                                       std::vector<SocketAddress> listening,
                                       std::uint16_t upstreamPort)
    : file_(std::move(file)), listening_(std::move(listening)), upstreamPort_(upstreamPort) {}

ResolvConfSettings::~ResolvConfSettings() {
  // The thread exists only if both descriptors were opened, so wakeFd_ is valid here. The thread
  // uses this object and both descriptors, hence the join before they are closed.
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    watcher_.join();
  }
  if (inotifyFd_ >= 0) ::close(inotifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::vector<std::string> ResolvConfSettings::parseNameservers(std::string_view text) {
  std::vector<std::string> servers;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    if (const auto comment = line.find_first_of("#;"); comment != std::string::npos) {
      line.resize(comment);
    }
    std::istringstream words(line);
    std::string keyword;
    std::string address;
    // Both words must be present, so a bare "nameserver" is skipped; words after the address are
    // ignored.
    if (words >> keyword >> address && keyword == "nameserver") servers.push_back(address);
  }
  return servers;
}

bool ResolvConfSettings::loopsBack(const std::string& server) const {
  const auto address = SocketAddress::parseHost(server, upstreamPort_);
  // Text that does not parse as an address cannot be matched against a listener, so the server is
  // kept.
  if (!address) return false;
  for (const auto& listen : listening_) {
    if (listen.port() != upstreamPort_ || listen.family() != address->family()) continue;
    if (listen.isWildcard() ? isLocal(*address) : listen.sameHost(*address)) return true;
  }
  return false;
}

void ResolvConfSettings::reload() {
  DNSSettings entry;
  std::string problem;
  if (const auto text = readResolvConf(file_, problem)) {
    for (auto& server : parseNameservers(*text)) {
      if (!loopsBack(server)) entry.servers.push_back(std::move(server));
    }
    // Also the case when the file names servers but each of them loops back.
    if (entry.servers.empty()) problem = "no nameserver to use";
  }
  // Once per change of the file, not per query.
  if (!problem.empty()) {
    Logger(MainBundle::identifier().value_or("velto"), "resolv-conf")
        .error("{}: {}", publicValue(file_.string()), publicValue(problem));
  }
  std::vector<DNSSettings> settings;
  if (!entry.servers.empty()) settings.push_back(std::move(entry));
  // Replaces the old list even after a failed read: a file that vanished leaves no settings, not
  // the previous servers.
  settings_.set(std::move(settings));
}

std::optional<std::vector<DNSSettings>> ResolvConfSettings::systemDNSSettings() const {
  return *settings_.get();
}

void ResolvConfSettings::watch() {
  inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without both descriptors no thread starts, and the settings change only when reload() is
  // called.
  if (inotifyFd_ < 0 || wakeFd_ < 0) return;
  // The directories, not the file: editors and resolvconf replace the file by renaming. When the
  // file is a link, its target's directory too.
  std::error_code ignored;
  // The first path keeps links, the second resolves them: a link /etc/resolv.conf to
  // /run/net/resolv.conf watches both /etc and /run/net. For a plain file both usually name the
  // same directory, and inotify keeps one watch for it.
  const std::filesystem::path paths[] = {std::filesystem::absolute(file_, ignored),
                                         std::filesystem::weakly_canonical(file_, ignored)};
  std::vector<std::string> names;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    names.push_back(path.filename().string());
    ::inotify_add_watch(inotifyFd_, path.parent_path().c_str(),
                        IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM);
  }
  watcher_ = std::thread([this, names] {
    // Aligned because the events are read in place through a cast pointer.
    alignas(inotify_event) std::array<char, 8192> buffer;
    for (;;) {
      pollfd waits[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) continue;
      // Checked before the file events, so a pending change does not delay the destructor.
      if (waits[1].revents != 0) return;
      bool changed = false;
      // Drains the non-blocking descriptor until nothing is left, so a burst of events from one
      // replacement leads to a single reload.
      for (;;) {
        const auto n = ::read(inotifyFd_, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t offset = 0; offset < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
          for (const auto& name : names) {
            // An overflow means events were lost, perhaps one for this file, so it counts as a
            // change. Other files in the directory are ignored by name.
            changed =
                changed || (event->mask & IN_Q_OVERFLOW) || (event->len > 0 && name == event->name);
          }
          // Events vary in size, and len includes the padding after the name: "resolv.conf" is
          // padded to 16 bytes, so with the 16-byte header the next event starts 32 bytes on.
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (changed) reload();
    }
  });
}

}  // namespace velto::platform
