#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/linux/ProcessToken.h"
#include "platform/linux/QueuedPacket.h"

struct sender_identity;
struct bpf_link;
struct velto_sender;

namespace velto::platform {

// Who sent a queued packet, as the kernel saw it when the flow started. BPF programs attached to a
// cgroup v2 (and so to every socket created under it) record the sending process at connect
// (TCP) or send (UDP) time, in that process's own context, keyed by the flow's addresses; the
// queue reader finds the record with one map lookup. A socket closed right after its send, a
// process that has exited, or a socket opened through io_uring (with no descriptor in /proc) is
// still charged to the process that started the flow.
//
// The programs are attached through links owned by this object: they detach when it is destroyed
// or the process dies, so nothing keeps acting while no filter runs. Lookups are safe on any
// thread. Records are only looked up in the network namespace that opened this object.
class SenderIdentity {
 public:
  struct Settings {
    // The cgroup v2 whose sockets are watched; empty for the root of the hierarchy.
    std::filesystem::path cgroup;
  };

  // Why the programs could not be used, for one line of the log.
  struct Unavailable {
    std::string reason;
  };

  static std::variant<std::unique_ptr<SenderIdentity>, Unavailable> open(const Settings& settings);
  ~SenderIdentity();
  SenderIdentity(const SenderIdentity&) = delete;
  SenderIdentity& operator=(const SenderIdentity&) = delete;

  // The process that started the packet's flow; nothing when no program saw it start (it began
  // before the programs were attached, outside the cgroup, or its record was pushed out).
  std::optional<ProcessToken> senderOf(const QueuedPacket& packet) const;

  // The path under which the kernel saw the executable (device as in stat) when one of its
  // processes started a flow; nothing when none did or its path was too deep to record. The file
  // may have moved since: callers check that the path still names it.
  std::optional<std::string> executablePath(std::uint64_t device, std::uint64_t inode) const;

  // The cgroup v2 hierarchy's root, from the mount table; nothing when none is mounted.
  static std::optional<std::filesystem::path> hierarchyRoot();
  // The token of a recorded sender: start time in clock ticks, device in user space's encoding.
  static ProcessToken tokenOf(const velto_sender& sender);

  // Use open().
  SenderIdentity(sender_identity* skeleton, int cgroup, std::uint64_t netns,
                 std::vector<bpf_link*> links);

 private:
  sender_identity* const skeleton_;
  const int cgroup_;
  const std::uint64_t netns_;  // the cookie of the network namespace the queue reads in
  const std::vector<bpf_link*> links_;
};

}  // namespace velto::platform
