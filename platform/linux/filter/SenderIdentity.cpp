#include "platform/linux/filter/SenderIdentity.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/socket.h>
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
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  int result = ::getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length);
  ::close(fd);
  if (result != 0) return std::nullopt;
  return cookie;
}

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
    if (fields >> device >> mountPoint >> type && type == "cgroup2") return mountPoint;
  }
  return std::nullopt;
}

std::variant<std::unique_ptr<SenderIdentity>, SenderIdentity::Unavailable> SenderIdentity::open(
    const Settings& settings) {
  if (::access(kBTF, R_OK) != 0)
    return Unavailable{"the kernel has no BTF (no " + std::string(kBTF) + ")"};
  std::filesystem::path cgroup = settings.cgroup;
  if (cgroup.empty()) {
    auto root = hierarchyRoot();
    if (!root) return Unavailable{"no cgroup v2 hierarchy is mounted"};
    cgroup = *root;
  }
  struct statfs filesystem {};
  if (::statfs(cgroup.c_str(), &filesystem) != 0 || filesystem.f_type != CGROUP2_SUPER_MAGIC)
    return Unavailable{cgroup.string() + " is not a cgroup v2 directory"};
  auto netns = networkNamespaceCookie();
  if (!netns)
    return Unavailable{"the kernel does not tell network namespaces apart (SO_NETNS_COOKIE)"};

  libbpf_set_print(quiet);
  sender_identity* skeleton = sender_identity__open();
  if (skeleton == nullptr) return Unavailable{failed("the BPF programs did not open", errno)};
  if (int error = sender_identity__load(skeleton); error != 0) {
    sender_identity__destroy(skeleton);
    return Unavailable{failed("the BPF programs did not load", -error)};
  }
  int cgroupFd = ::open(cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cgroupFd < 0) {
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
  return std::make_unique<SenderIdentity>(skeleton, cgroupFd, *netns, std::move(links));
}

SenderIdentity::SenderIdentity(sender_identity* skeleton, int cgroup, std::uint64_t netns,
                               std::vector<bpf_link*> links)
    : skeleton_(skeleton), cgroup_(cgroup), netns_(netns), links_(std::move(links)) {}

SenderIdentity::~SenderIdentity() {
  for (auto* link : links_) bpf_link__destroy(link);
  sender_identity__destroy(skeleton_);
  ::close(cgroup_);
}

std::optional<ProcessToken> SenderIdentity::senderOf(const QueuedPacket& packet) const {
  if (packet.protocol != QueuedPacket::kTCP && packet.protocol != QueuedPacket::kUDP)
    return std::nullopt;
  velto_flow_key key{};
  key.netns = netns_;
  key.protocol = packet.protocol;
  key.source_port = packet.sourcePort;
  key.destination_port = packet.destinationPort;
  mapped(packet, packet.destination, key.destination);
  if (packet.protocol == kTCP) mapped(packet, packet.source, key.source);
  velto_sender sender{};
  if (bpf_map__lookup_elem(skeleton_->maps.senders, &key, sizeof key, &sender, sizeof sender, 0) !=
      0)
    return std::nullopt;
  return tokenOf(sender);
}

std::optional<std::string> SenderIdentity::executablePath(std::uint64_t device,
                                                          std::uint64_t inode) const {
  velto_executable_key key{.dev = static_cast<__u64>(major(device)) << 20 | minor(device),
                           .ino = inode};
  velto_executable_path path{};
  if (bpf_map__lookup_elem(skeleton_->maps.executables, &key, sizeof key, &path, sizeof path, 0) !=
      0)
    return std::nullopt;
  std::string text;
  for (std::uint32_t i = std::min<std::uint32_t>(path.depth, VELTO_PATH_DEPTH); i-- > 0;) {
    text += '/';
    text.append(path.names[i], ::strnlen(path.names[i], VELTO_NAME_LENGTH));
  }
  return text;
}

ProcessToken SenderIdentity::tokenOf(const velto_sender& sender) {
  static const std::uint64_t nanosecondsPerTick =
      1'000'000'000ULL / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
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
