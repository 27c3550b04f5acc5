#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/Backend.h"

namespace velto::platform {

// FlowSieve's private chain in the filter table of both address families. It sends the first
// packet of every outbound connection (TCP SYN, UDP without a connection yet) to the netfilter
// queue and acts on the mark the queue's verdict puts on a packet it re-injects: an allowed
// packet's mark is saved on its connection, whose later packets then pass without queueing; a
// denied one is rejected, so the program learns at once (TCP reset, ICMP port unreachable).
// Loopback traffic is never queued; with no program bound to the queue, packets pass.
//
// With an answer queue, two more chains feed it: "-ANSWERS" (from INPUT) every DNS answer that
// arrives over UDP, loopback included, and "-QUERIES" (from OUTPUT) every DNS query sent over
// loopback (queries elsewhere are flows of the main queue). The answer queue gives its packets
// the read mark, which lets them pass these chains the second time.
//
// Rules are written with iptables-nft-restore --noflush, one transaction per family, and touch no
// rule but the chain and the one jump to it from OUTPUT.
class FilterChain {
 public:
  struct Settings {
    std::string chainName = "VELTO-FLOWSIEVE";
    std::uint16_t queueNumber = 0;
    std::optional<std::uint16_t> answerQueueNumber{};
    // Two bits of the packet and connection marks, chosen away from those that container
    // networking and VPN software commonly claim.
    std::uint32_t allowMark = 0x04000000;
    std::uint32_t denyMark = 0x08000000;
    std::uint32_t answerReadMark = 0x02000000;
    std::string ipv4Restore = "iptables-nft-restore";
    std::string ipv4Save = "iptables-nft-save";
    std::string ipv6Restore = "ip6tables-nft-restore";
    std::string ipv6Save = "ip6tables-nft-save";
  };

  enum class Result { ok, commandMissing, failed };

  explicit FilterChain(Settings settings) : settings_(std::move(settings)) {}

  // Removes whatever an earlier run left behind, then adds the chain and its jump.
  Result install() const;
  // The chain itself, the answer chain and the query chain.
  std::vector<std::string> chainNames() const {
    return {settings_.chainName, settings_.chainName + "-ANSWERS",
            settings_.chainName + "-QUERIES"};
  }

  // Removes the chains and every jump to them; succeeds when there is nothing to remove.
  Result remove() const;
  // Whether any trace of the chains is in either family's filter table.
  bool present() const;

  // The restore input that adds the chain for one family.
  std::string installRules(bool ipv6) const;
  // The restore input that removes every trace of the chains, given that family's saved filter
  // table; empty when there is nothing to remove.
  std::string removalRules(const std::string& savedTable) const;

 private:
  Result removeFamily(bool ipv6) const;
  Result installFamily(bool ipv6) const;

  const Settings settings_;
};

const char* filterChainResultText(FilterChain::Result result);

}  // namespace velto::platform
