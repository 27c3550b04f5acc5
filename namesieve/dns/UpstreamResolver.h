#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/ThreadShards.h"
#include "platform/DNSProxy.h"
#include "platform/Logger.h"

namespace velto::namesieve {

// Forwards one query, byte for byte, to upstream DNS servers and hands back the first reply,
// unexamined. The servers of a list are tried strictly one after another, each on a new connected
// UDP socket (or TCP connection) of its own and with its own time limit; there is no caching, no
// retry of a server, no parallel try and no switch from UDP to TCP.
//
// The platform's datagram and stream exchanges make the connections and keep their time limits;
// what is DNS about them (framing over TCP, which reply counts) is here. The platform serialises
// each exchange on the thread that serves it, where its completion runs: the thread that asked,
// when that thread serves exchanges itself, so a query forwarded from a network thread stays on it.
class UpstreamResolver : public std::enable_shared_from_this<UpstreamResolver> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // Called at most once: the reply, or nothing when no server answered.
  using Completion = std::function<void(std::optional<Bytes> reply)>;

  static constexpr const char* kLogSubsystem = "com.tunmo.velto.NameSieve";
  static constexpr const char* kLogCategory = "upstream";

  struct Settings {
    // The time one server is given for one query.
    std::chrono::nanoseconds perServerTimeout = std::chrono::milliseconds(2500);
    // DNS servers listen on 53; tests put their servers elsewhere.
    std::uint16_t port = 53;
    // Exchanges open at once, over UDP and TCP together; one asked for beyond it fails at once.
    // Each holds a socket and a local port until it ends (a server that never answers holds them
    // for perServerTimeout), so this keeps a dead server from taking the machine's ports (28,232
    // by default) from other programs.
    std::size_t maxExchangesInFlight = 4096;
  };

  static std::shared_ptr<UpstreamResolver> create(
      std::shared_ptr<platform::DatagramExchanges> datagrams,
      std::shared_ptr<platform::StreamExchanges> streams, Settings settings);
  ~UpstreamResolver();

  UpstreamResolver(const UpstreamResolver&) = delete;
  UpstreamResolver& operator=(const UpstreamResolver&) = delete;

  // Over UDP. With an empty list the completion runs at once on the caller's thread.
  void resolve(Bytes query, std::vector<std::string> servers, Completion completion);

  // Over TCP: `query` is a bare message, framed here; the reply comes back bare. When no server
  // can be tried at all (an empty list, or a query too long to frame) the completion runs at once
  // on the caller's thread.
  void resolveTCP(Bytes query, std::vector<std::string> servers, Completion completion);

  // One attempt with one server over UDP: the building block of resolve. Fails at once when
  // maxExchangesInFlight are open.
  void exchangeUDP(std::shared_ptr<const Bytes> query, const std::string& server,
                   Completion completion);

  // Ends every open exchange; each then fails like any other server (the next one of its list is
  // tried).
  void cancelAll();

  std::size_t activeCountForTesting() const;
  // Exchanges that failed at once because maxExchangesInFlight were open.
  std::uint64_t refusedCountForTesting() const;

  // One exchange with one server; defined with the resolver.
  class Exchange;

 private:
  using ServerList = std::shared_ptr<const std::vector<std::string>>;
  enum class Transport { udp, tcp };

  UpstreamResolver(std::shared_ptr<platform::DatagramExchanges> datagrams,
                   std::shared_ptr<platform::StreamExchanges> streams, Settings settings);

  // Tries servers[next] and, while nothing comes back, the ones after it. For TCP the query is
  // already framed.
  void resolveFrom(Transport transport, std::shared_ptr<const Bytes> query, ServerList servers,
                   std::size_t next, Completion completion);
  // The attempt over TCP, of the same shape as exchangeUDP; `query` is framed.
  void exchangeTCP(std::shared_ptr<const Bytes> query, const std::string& server,
                   Completion completion);
  // Enters an exchange into `active` before it starts.
  std::shared_ptr<Exchange> enter(const std::string& server, Completion completion);

  // Counts an exchange in before it is made: false, and it is counted as refused, when
  // maxExchangesInFlight are open. The first refusal of a burst is logged.
  bool admit();

  friend class Exchange;
  // Takes an ended exchange out, and out of the count: the end of a burst of refusals is logged
  // once the count is down to half the bound.
  void remove(const Exchange& exchange);

  const platform::Logger log_;
  const std::shared_ptr<platform::DatagramExchanges> datagrams_;
  const std::shared_ptr<platform::StreamExchanges> streams_;
  const Settings settings_;
  // Every exchange from its creation until it ends, by identity: in a shard per thread that
  // starts exchanges, so that threads forwarding at once share no lock. An exchange leaves the
  // shard it entered; cancelAll takes every shard.
  struct ActiveShard {
    mutable std::mutex lock;  // guards exchanges
    std::unordered_map<const Exchange*, std::shared_ptr<Exchange>> exchanges;
  };
  base::ThreadShards<ActiveShard, 16> active_;
  // Exchanges admitted and not yet removed; alone on its cache line, as every forwarding thread
  // changes it.
  alignas(64) std::atomic<std::size_t> inFlight_{0};
  alignas(64) std::atomic<bool> refusing_{false};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> refusedInBurst_{0};
};

}  // namespace velto::namesieve
