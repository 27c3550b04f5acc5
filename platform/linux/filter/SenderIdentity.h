#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/ContentFilter.h"
#include "platform/Logger.h"
#include "platform/linux/Backend.h"
#include "platform/linux/filter/SenderRecord.h"
#include "platform/linux/identity/ProcessToken.h"
#include "platform/linux/identity/QueuedPacket.h"

struct sender_identity;
struct bpf_link;
struct ring_buffer;

namespace velto::platform {

// Who sent a queued packet, as the kernel saw it when the flow started. BPF programs attached to a
// cgroup v2 (and so to every socket created under it) record the sending process at connect
// (TCP) or send (UDP) time, in that process's own context, keyed by the flow's addresses; the
// queue reader finds the record with one map lookup. A socket closed right after its send, a
// process that has exited, or a socket opened through io_uring (with no descriptor in /proc) is
// still charged to the process that started the flow.
//
// The programs also decide flows from the verdicts user space hands down (remember): a block
// refuses the connect or send at once (ECONNREFUSED for a connect, EPERM for a send); an allow of
// a TCP connect puts the chain's allow bit on the socket, so its packets pass unqueued. An allow of
// UDP changes nothing (the socket's mark would carry its datagrams to other destinations too): the
// chain still queues the flow. Sockets the programs never saw carry no bit and are queued as
// before. Each decision reaches the handler given to startDeciding, from a ring polled every
// 10 ms; when the ring is full the flow is left to the queue instead, so no decision goes
// unreported. Verdicts hold only in the network namespace that opened this object, only for the
// generation they were given in, and only for processes of the same executable file, unchanged
// (status change time) and started under the same path.
//
// The programs are attached through links owned by this object: they detach when it is destroyed
// or the process dies, so nothing keeps acting while no filter runs. Lookups are safe on any
// thread. Records are only looked up in the network namespace that opened this object.
class SenderIdentity {
 public:
  struct Settings {
    // The cgroup v2 whose sockets are watched; empty for the root of the hierarchy.
    std::filesystem::path cgroup;
    // The chain's allow bit, put on sockets whose connect a standing allow decided.
    std::uint32_t allowMark = 0x04000000;
    std::chrono::milliseconds pollInterval{10};
  };

  // A flow the kernel decided.
  struct Decision {
    ProcessToken sender;
    QueuedPacket packet;  // the destination, port and protocol; no source
    bool allowed = false;
  };
  using DecisionHandler = std::function<void(const Decision&)>;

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

  // Hands the packet's verdict to the kernel, for the flows like it (see StandingVerdict) of
  // processes of the same executable, when the kernel recorded its sender and `application` is
  // the one name of that file, unchanged since. False when it was not remembered.
  bool remember(const QueuedPacket& packet, const StandingVerdict& standing);
  // Only verdicts of this generation hold from now on; a lower one than before changes nothing.
  void setGeneration(std::uint64_t generation);

  // Starts polling the kernel's decisions, each handed to `handler` on the polling thread.
  void startDeciding(DecisionHandler handler);
  // No verdict holds any more; the decisions made until then are handed over before it returns,
  // and the handler is let go.
  void stopDeciding();

  // The path under which the kernel saw the executable (device as in stat) when one of its
  // processes started a flow; nothing when none did or its path was too deep to record. The file
  // may have moved since: callers check that the path still names it.
  std::optional<std::string> executablePath(std::uint64_t device, std::uint64_t inode) const;

  // The cgroup v2 hierarchy's root, from the mount table; nothing when none is mounted.
  static std::optional<std::filesystem::path> hierarchyRoot();
  // The token of a recorded sender: start time in clock ticks, device in user space's encoding.
  static ProcessToken tokenOf(const velto_sender& sender);
  // The sender the kernel recorded for the packet's flow.
  std::optional<velto_sender> recordOf(const QueuedPacket& packet) const;

  // Use open().
  SenderIdentity(sender_identity* skeleton, int cgroup, std::uint64_t netns,
                 std::vector<bpf_link*> links, std::chrono::milliseconds pollInterval);

 private:
  void poll();
  // Hands over every decision in the ring; says once per burst how many were left to the queue.
  void drain();

  sender_identity* const skeleton_;
  const int cgroup_;
  const std::uint64_t netns_;  // the cookie of the network namespace the queue reads in
  const std::vector<bpf_link*> links_;
  const std::chrono::milliseconds pollInterval_;
  const Logger log_;
  const int wakeFd_;  // an eventfd that ends the polling thread
  ring_buffer* ring_ = nullptr;
  DecisionHandler handler_;
  std::thread poller_;
  std::uint64_t ringFullSeen_ = 0;  // only the polling thread, or stopDeciding after it ended
};

}  // namespace velto::platform
