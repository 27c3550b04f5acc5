/*
 * Loads BPF programs, attaches them to a cgroup and works with their maps: it looks up the process
 * behind a packet, stores standing verdicts for the kernel and reads back the decisions made
 * there. open acquires the programs, the cgroup and the links and hands them to the object, whose
 * destructor releases them. recordOf is the lookup that both senderOf and remember build on.
 * startDeciding sets up the ring and a thread that drains it into the handler; stopDeciding voids
 * the stored verdicts, ends the thread and drains a last time. Addresses, device numbers and start
 * times are converted between the forms used by the maps and by user space.
 */
#include "platform/linux/filter/SenderIdentity.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/linux/filter/SenderRecord.h"
#include "platform/linux/filter/sender_identity.skel.h"

namespace velto::platform {

namespace {

constexpr int kTCP = 6;
constexpr const char* kBTF = "/sys/kernel/btf/vmlinux";

// libbpf explains failures on standard error at length; the caller says what failed in one line.
int quiet(libbpf_print_level, const char*, va_list) { return 0; }

// Writes an address in the 16-byte form the map keys use for both families. IPv4 becomes an
// IPv4-mapped IPv6 address: the bytes 1 2 3 4 come out as ten zeros, ff ff, 1 2 3 4.
void mapped(const QueuedPacket& packet, const std::array<std::uint8_t, 16>& address, __u8 out[16]) {
  if (packet.family == QueuedPacket::Family::ipv6) {
    std::memcpy(out, address.data(), 16);
    return;
  }
  std::memset(out, 0, 10);
  out[10] = out[11] = 0xff;
  std::memcpy(out + 12, address.data(), 4);
}

// The cookie the kernel programs see for this thread's network namespace.
std::optional<std::uint64_t> networkNamespaceCookie() {
  // The cookie can only be asked of a socket, so one is made just for this; it belongs to the
  // namespace of the calling thread. A kernel that does not know the option fails the getsockopt,
  // and the result is empty.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  int result = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length);
  ::close(fd);
  if (result != 0) return std::nullopt;
  return cookie;
}

// The kernel keeps the minor number in the low 20 bits and the major above them, unlike the dev_t
// of user space. Major 8, minor 1 gives 0x800001. Devices must pass through here before they are
// compared with a record or used in a key; tokenOf does the reverse.
__u64 kernelDevice(dev_t device) { return static_cast<__u64>(major(device)) << 20 | minor(device); }

std::string failed(const char* what, int error) {
  if (error == EPERM || error == EACCES)
    return std::string(what) + ": not permitted (needs CAP_BPF, CAP_PERFMON and CAP_NET_ADMIN)";
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

std::optional<std::filesystem::path> SenderIdentity::hierarchyRoot() {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string device, mountPoint, type;
    // The first three fields of a line are the device, the mount point and the type; the first
    // cgroup2 mount is taken.
    if (fields >> device >> mountPoint >> type && type == "cgroup2") return mountPoint;
  }
  return std::nullopt;
}

std::variant<std::unique_ptr<SenderIdentity>, SenderIdentity::Unavailable> SenderIdentity::open(
    const Settings& settings) {
  // Checked first so that the caller gets this reason rather than a general load failure.
  if (::access(kBTF, R_OK) != 0)
    return Unavailable{"the kernel has no BTF (no " + std::string(kBTF) + ")"};
  std::filesystem::path cgroup = settings.cgroup;
  if (cgroup.empty()) {
    auto root = hierarchyRoot();
    if (!root) return Unavailable{"no cgroup v2 hierarchy is mounted"};
    cgroup = *root;
  }
  struct statfs filesystem {};
  // A configured directory may be of any kind, while the programs attach only to a cgroup v2
  // directory.
  if (::statfs(cgroup.c_str(), &filesystem) != 0 || filesystem.f_type != CGROUP2_SUPER_MAGIC)
    return Unavailable{cgroup.string() + " is not a cgroup v2 directory"};
  auto netns = networkNamespaceCookie();
  if (!netns)
    return Unavailable{"the kernel does not tell network namespaces apart (SO_NETNS_COOKIE)"};

  // This setting holds for the whole process, not just for this object.
  libbpf_set_print(quiet);
  sender_identity* skeleton = sender_identity__open();
  if (skeleton == nullptr) return Unavailable{failed("the BPF programs did not open", errno)};
  if (int error = sender_identity__load(skeleton); error != 0) {
    sender_identity__destroy(skeleton);
    // libbpf returns a negative errno here, and failed() takes a positive one.
    return Unavailable{failed("the BPF programs did not load", -error)};
  }
  int cgroupFd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cgroupFd < 0) {
    // Saved first, because the cleanup may change errno.
    int error = errno;
    sender_identity__destroy(skeleton);
    return Unavailable{failed(cgroup.c_str(), error)};
  }
  std::vector<bpf_link*> links;
  // Links attach alongside any other program on the cgroup, as BPF_F_ALLOW_MULTI does.
  bool attached = true;
  for (bpf_program* program : {skeleton->progs.velto_connect4, skeleton->progs.velto_connect6,
                               skeleton->progs.velto_sendmsg4, skeleton->progs.velto_sendmsg6,
                               skeleton->progs.velto_sockops}) {
    // After the first failure the remaining programs are skipped, so errno still tells of the
    // failed attach when it is read below.
    bpf_link* link = attached ? bpf_program__attach_cgroup(program, cgroupFd) : nullptr;
    attached = link != nullptr;
    if (attached) links.push_back(link);
  }
  if (!attached) {
    int error = errno;
    for (auto* link : links) bpf_link__destroy(link);
    sender_identity__destroy(skeleton);
    ::close(cgroupFd);
    return Unavailable{
        failed(("the BPF programs could not attach to " + cgroup.string()).c_str(), error)};
  }
  // The programs' global variables are mapped into this process, so plain assignments reach the
  // loaded programs.
  skeleton->bss->filtered_netns = *netns;
  skeleton->bss->allow_mark = settings.allowMark;
  // From here on the object owns the skeleton, the cgroup descriptor and the links.
  return std::make_unique<SenderIdentity>(skeleton, cgroupFd, *netns, std::move(links),
                                          settings.pollInterval);
}

// The eventfd may fail to open; lookups and stored verdicts work without it, and startDeciding
// then does nothing.
SenderIdentity::SenderIdentity(sender_identity* skeleton, int cgroup, std::uint64_t netns,
                               std::vector<bpf_link*> links, std::chrono::milliseconds pollInterval)
    : skeleton_(skeleton),
      cgroup_(cgroup),
      netns_(netns),
      links_(std::move(links)),
      pollInterval_(pollInterval),
      log_("com.tunmo.Velto.FlowSieve", "kernel"),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SenderIdentity::~SenderIdentity() {
  // The poller uses the ring, the handler and the skeleton's memory, so it has to end before any
  // of them is released.
  stopDeciding();
  for (auto* link : links_) bpf_link__destroy(link);
  if (ring_) ring_buffer__free(ring_);
  sender_identity__destroy(skeleton_);
  ::close(cgroup_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

// Stores a verdict under the identity of the executable that the kernel recorded for this packet's
// sender. False means that nothing was stored: the sender is unknown, the file no longer matches
// or the map refused the entry.
bool SenderIdentity::remember(const QueuedPacket& packet, const StandingVerdict& standing) {
  auto sender = recordOf(packet);
  if (!sender || sender->exe_path == 0) return false;
  // The file the decision named must be the one the kernel saw, under its only name: another
  // name (a hard link) may have rules of its own.
  struct stat file {};
  // The change time is compared as well, since a file can be rewritten in place, or its inode
  // number reused, with device and inode staying the same.
  if (::stat(standing.application.c_str(), &file) != 0 || file.st_nlink != 1 ||
      file.st_ino != sender->exe_ino || kernelDevice(file.st_dev) != sender->exe_dev ||
      file.st_ctim.tv_sec != sender->exe_ctime_sec ||
      static_cast<__u32>(file.st_ctim.tv_nsec) != sender->exe_ctime_nsec)
    return false;
  // The map compares keys as raw bytes, so whatever is not filled in must be zero each time.
  velto_verdict_key key{};
  key.exe_dev = sender->exe_dev;
  key.exe_ino = sender->exe_ino;
  key.exe_ctime_sec = sender->exe_ctime_sec;
  key.exe_ctime_nsec = sender->exe_ctime_nsec;
  key.exe_path = sender->exe_path;
  // For a wider reach the destination, port and protocol stay zero, and the key names the
  // executable alone.
  if (standing.reach == VerdictReach::destination) {
    mapped(packet, packet.destination, key.destination);
    key.destination_port = packet.destinationPort;
    key.protocol = packet.protocol;
  }
  // The verdict carries the generation it was given under, which setGeneration can later outdate.
  // Only a drop is stored as VELTO_BLOCK.
  velto_verdict verdict{
      .generation = standing.generation,
      .verdict =
          static_cast<__u32>(standing.verdict == NewFlowVerdict::drop ? VELTO_BLOCK : VELTO_ALLOW),
      .padding = 0,
  };
  return bpf_map__update_elem(skeleton_->maps.verdicts, &key, sizeof key, &verdict, sizeof verdict,
                              BPF_ANY) == 0;
}

// Raises the generation and never lowers it, whatever order the callers come in: with 5 stored, 7
// is written, and a 6 arriving late changes nothing. A failed exchange reloads seen, so the
// comparison is made again with the newer value.
void SenderIdentity::setGeneration(std::uint64_t generation) {
  auto* current = const_cast<__u64*>(&skeleton_->bss->generation);
  __u64 seen = __atomic_load_n(current, __ATOMIC_ACQUIRE);
  while (generation > seen && !__atomic_compare_exchange_n(current, &seen, generation, false,
                                                           __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
}

void SenderIdentity::startDeciding(DecisionHandler handler) {
  // Without the eventfd the thread could not be told to end, so it is not started. A call while it
  // runs is ignored.
  if (poller_.joinable() || wakeFd_ < 0) return;
  handler_ = std::move(handler);
  ring_ = ring_buffer__new(
      bpf_map__fd(skeleton_->maps.decisions),
      [](void* context, void* data, std::size_t size) {
        // The ring's C callback can capture nothing, so the object comes in as the context
        // pointer.
        auto* self = static_cast<SenderIdentity*>(context);
        // A record too short to hold a decision is skipped; returning 0 lets the ring go on to the
        // next.
        if (size < sizeof(velto_decision)) return 0;
        const auto& decision = *static_cast<const velto_decision*>(data);
        QueuedPacket packet;
        // Undoes mapped: ten zero bytes followed by ff ff mean IPv4, and the address is then the 4
        // bytes from offset 12.
        bool ipv4 = std::all_of(decision.destination, decision.destination + 10,
                                [](__u8 byte) { return byte == 0; }) &&
                    decision.destination[10] == 0xff && decision.destination[11] == 0xff;
        packet.family = ipv4 ? QueuedPacket::Family::ipv4 : QueuedPacket::Family::ipv6;
        std::copy_n(decision.destination + (ipv4 ? 12 : 0), ipv4 ? 4 : 16,
                    packet.destination.begin());
        packet.destinationPort = decision.destination_port;
        packet.protocol = decision.protocol;
        // Only the family, destination, port and protocol were filled in, so the handler must not
        // rely on the packet's source.
        self->handler_(Decision{.sender = tokenOf(decision.sender),
                                .packet = packet,
                                .allowed = decision.verdict == VELTO_ALLOW});
        return 0;
      },
      this, nullptr);
  if (ring_ == nullptr) {
    log_.error("decisions in the kernel are off: its ring could not be read");
    return;
  }
  // Started last, since the thread uses ring_ and handler_ without a lock.
  poller_ = std::thread([this] { poll(); });
}

void SenderIdentity::stopDeciding() {
  // Also makes a second call harmless, as the joined thread is no longer joinable. The handler
  // must not call this, for the thread would then join itself.
  if (!poller_.joinable()) return;
  // No generation reaches this: nothing the kernel remembers holds any more.
  setGeneration(UINT64_MAX);
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
  // drain may run on one thread at a time, as it consumes the ring and updates ringFullSeen_
  // without a lock. So the join comes first, and the last drain then delivers on this thread what
  // arrived since the poller's own.
  poller_.join();
  drain();
  // The handler may hold what holds this object.
  handler_ = nullptr;
}

void SenderIdentity::poll() {
  pollfd wake{wakeFd_, POLLIN, 0};
  // Waits only on the eventfd; the ring is read each time pollInterval_ runs out. An interrupted
  // wait leaves revents without POLLIN and merely drains early.
  while (::poll(&wake, 1, static_cast<int>(pollInterval_.count())) == 0 ||
         (wake.revents & POLLIN) == 0)
    drain();
}

void SenderIdentity::drain() {
  ring_buffer__consume(ring_);
  std::uint64_t full = __atomic_load_n(&skeleton_->bss->ring_full, __ATOMIC_RELAXED);
  // ring_full is a running total, so only the growth is reported: with 3 seen and 5 now, the
  // message says 2.
  if (full != ringFullSeen_) {
    log_.error("the kernel's decision ring was full: {} flows were left to the queue",
               full - ringFullSeen_);
    ringFullSeen_ = full;
  }
}

std::optional<velto_sender> SenderIdentity::recordOf(const QueuedPacket& packet) const {
  if (packet.protocol != QueuedPacket::kTCP && packet.protocol != QueuedPacket::kUDP)
    return std::nullopt;
  velto_flow_key key{};
  key.netns = netns_;
  key.protocol = packet.protocol;
  key.source_port = packet.sourcePort;
  key.destination_port = packet.destinationPort;
  mapped(packet, packet.destination, key.destination);
  // For UDP the source address stays zero in the key, so a sender is found by its source port and
  // the destination.
  if (packet.protocol == kTCP) mapped(packet, packet.source, key.source);
  velto_sender sender{};
  if (bpf_map__lookup_elem(skeleton_->maps.senders, &key, sizeof key, &sender, sizeof sender, 0) !=
      0)
    return std::nullopt;
  return sender;
}

std::optional<ProcessToken> SenderIdentity::senderOf(const QueuedPacket& packet) const {
  auto sender = recordOf(packet);
  if (!sender) return std::nullopt;
  return tokenOf(*sender);
}

std::optional<std::string> SenderIdentity::executablePath(std::uint64_t device,
                                                          std::uint64_t inode) const {
  velto_executable_key key{.dev = kernelDevice(device), .ino = inode};
  velto_executable_path path{};
  if (bpf_map__lookup_elem(skeleton_->maps.executables, &key, sizeof key, &path, sizeof path, 0) !=
      0)
    return std::nullopt;
  std::string text;
  // The names are stored from the file upwards, so they are joined from the last to the first:
  // "tool", "bin", "usr" with depth 3 gives /usr/bin/tool. The cap keeps the index inside the
  // array.
  for (std::uint32_t i = std::min<std::uint32_t>(path.depth, VELTO_PATH_DEPTH); i-- > 0;) {
    text += '/';
    // A name that fills its slot need not end in a zero byte, hence the bounded length.
    text.append(path.names[i], ::strnlen(path.names[i], VELTO_NAME_LENGTH));
  }
  return text;
}

ProcessToken SenderIdentity::tokenOf(const velto_sender& sender) {
  // Start times are kept in clock ticks, the unit /proc uses for them. At 100 ticks a second this
  // is 10000000, so 12345678901 nanoseconds become tick 1234.
  static const std::uint64_t nanosecondsPerTick =
      1'000'000'000ULL / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  // The device is split back into its parts, so 0x800001 gives major 8 and minor 1 again.
  return ProcessToken{
      .pid = static_cast<pid_t>(sender.tgid),
      .bootPrefix = ProcessToken::currentBootPrefix(),
      .startTime = sender.start_boottime / nanosecondsPerTick,
      .executableDevice = ::makedev(static_cast<unsigned>(sender.exe_dev >> 20),
                                    static_cast<unsigned>(sender.exe_dev & 0xfffff)),
      .executableInode = sender.exe_ino,
  };
}

}  // namespace velto::platform
