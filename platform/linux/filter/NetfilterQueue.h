#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/ContentFilter.h"
#include "platform/linux/Backend.h"
#include "platform/linux/filter/QueueSocket.h"
#include "platform/linux/identity/QueuedPacket.h"

namespace velto::platform {

// A socket flow made from a queued packet: it keeps the packet's id, so the packet can be given
// its verdict when the flow is resumed.
class QueuedFlow final : public FilterSocketFlow {
 public:
  QueuedFlow(std::uint32_t packetId, QueuedPacket packet) : packetId(packetId), packet(packet) {}

  const std::uint32_t packetId;
  const QueuedPacket packet;
};

// The content-filter backend over a netfilter queue. Worker threads receive the first packet of
// every new outbound connection (see FilterChain), make a flow of it and ask the provider. An
// allowed or dropped packet is re-injected (NF_REPEAT) with the allow or deny bit ORed into its
// mark, for the chain to act on; a paused packet is held in the kernel, with no verdict, until
// the provider resumes its flow. Held packets hold nothing else: no thread waits for them.
//
// A UDP socket's datagrams to one destination are one flow: those queued while its first is still
// undecided join it, are held with it and take its verdict, and the provider sees the flow once.
//
// Create with open(), then start() with the provider, which holds this object weakly as its
// resumer. stop() ends receiving and releases, with allow, every packet the kernel holds for the
// queue: those the provider still holds, whatever it did at its own stop, and those not read yet
// (closing the queue would drop them).
class NetfilterQueue final : public FlowResumer,
                             public std::enable_shared_from_this<NetfilterQueue> {
 public:
  struct Settings {
    std::uint16_t queueNumber = 0;
    std::uint32_t allowMark = 0x04000000;
    std::uint32_t denyMark = 0x08000000;
    // Flows are decided on this many threads at once.
    unsigned workerThreads = 4;
    // Packets the kernel keeps waiting (held ones included); past it, new connections are
    // dropped, never let through (a TCP client sends its SYN again a second later). The provider
    // keeps the connections it holds well below it.
    std::uint32_t maxQueueLength = 8192;
  };

  using OpenError = QueueSocket::OpenError;

  // The audit token of the process that sent the packet; the kernel reports the sending socket's
  // owner when it knows it.
  using Token = std::optional<std::vector<std::uint8_t>>;
  using TokenSource =
      std::function<Token(const QueuedPacket& packet, std::optional<std::uint32_t> socketUid)>;
  // The host name the sending process knows the packet's destination by, if any.
  using HostNameSource =
      std::function<std::optional<std::string>(const QueuedPacket& packet, const Token& token)>;

  // Where the standing verdicts the provider gives go (the kernel's verdict map), and where the
  // policy generation that voids them goes.
  struct VerdictKeeper {
    std::function<void(const QueuedPacket& packet, const StandingVerdict& standing)> remember;
    std::function<void(std::uint64_t generation)> policyChanged;
  };

  static std::variant<std::shared_ptr<NetfilterQueue>, OpenError> open(
      Settings settings, TokenSource tokenSource, HostNameSource hostNameSource = nullptr);
  ~NetfilterQueue() override;

  NetfilterQueue(const NetfilterQueue&) = delete;
  NetfilterQueue& operator=(const NetfilterQueue&) = delete;

  // Starts the worker threads; every queued packet from now on goes to the provider.
  void start(std::shared_ptr<FilterDataProviderBase> provider);
  // Stops the workers, releases every packet still held or waiting to be read with allow and
  // unbinds the queue.
  void stop();

  // Before start: standing verdicts go to the keeper; without one they are forgotten.
  void keepVerdicts(VerdictKeeper keeper);
  void resumeFlow(const FlowRef& flow, NewFlowVerdict verdict) override;
  void rememberVerdict(const FlowRef& flow, const StandingVerdict& standing) override;
  void policyChanged(std::uint64_t generation) override;
  // A flow that was decided without reaching the queue (by the kernel, from a standing verdict),
  // shown to the provider for its log and statistics. Any thread.
  void reportDecided(const QueuedPacket& packet, const Token& token, NewFlowVerdict verdict);

  std::size_t heldCountForTesting() const;

  // Use open().
  NetfilterQueue(Settings settings, TokenSource tokenSource, HostNameSource hostNameSource,
                 std::unique_ptr<QueueSocket> socket, int wakeFd);

 private:
  void work();
  void handlePacket(const QueueSocket::Packet& packet);
  std::shared_ptr<QueuedFlow> flowOf(std::uint32_t packetId, const QueuedPacket& packet,
                                     const Token& token) const;
  // Gives the packet its verdict unless it already has one.
  void finish(std::uint32_t packetId, NewFlowVerdict verdict);
  void sendVerdict(std::uint32_t packetId, std::uint32_t mark, NewFlowVerdict verdict);

  const Settings settings_;
  const TokenSource tokenSource_;
  const HostNameSource hostNameSource_;
  const std::unique_ptr<QueueSocket> socket_;
  const int wakeFd_;                                  // an eventfd that tells the workers to end
  std::shared_ptr<FilterDataProviderBase> provider_;  // set by start, before the workers run
  VerdictKeeper keeper_;                              // set before start
  std::vector<std::thread> workers_;

  // A UDP flow's addresses and ports, as its packets show them.
  using UDPFlowKey = std::tuple<std::array<std::uint8_t, 16>, std::array<std::uint8_t, 16>,
                                std::uint16_t, std::uint16_t>;
  struct UDPFlowKeyHash {
    std::size_t operator()(const UDPFlowKey& key) const;
  };
  struct Held {
    std::uint32_t mark = 0;
    // For the first packet of a UDP flow: its key, and the packets that joined it (id, mark).
    std::optional<UDPFlowKey> udpFlow;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> joined;
  };

  // Packets without a verdict yet, by id, with the mark they arrived with. A packet enters before
  // the provider sees its flow, so a resume that comes before handleNewFlow returns finds it.
  // Packets that joined a UDP flow are held inside its first packet's entry; at most the queue's
  // length of them.
  mutable std::mutex heldLock_;
  std::unordered_map<std::uint32_t, Held> held_;
  // The undecided UDP flows, to the id of their first packet.
  std::unordered_map<UDPFlowKey, std::uint32_t, UDPFlowKeyHash> pendingUDP_;
  bool stopped_ = false;  // guarded by heldLock_
};

}  // namespace velto::platform
