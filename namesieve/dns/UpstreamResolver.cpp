#include "namesieve/dns/UpstreamResolver.h"

#include <utility>

#include "namesieve/dns/DNSTCP.h"

namespace velto::namesieve {

// One query to one server, from its entry into `active` to its end. The platform's exchange ends
// exactly once, on its own thread; cancel may come from any other, before the platform's exchange
// is known (the lock keeps the two apart).
class UpstreamResolver::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::string server, Completion completion, std::weak_ptr<UpstreamResolver> resolver)
      : server_(std::move(server)),
        resolver_(std::move(resolver)),
        completion_(std::move(completion)) {}

  // The shard of `active` that holds the exchange; set before it starts.
  ActiveShard* activeShard_ = nullptr;

  // Keeps the platform's exchange, or cancels it when cancel came first.
  void started(std::shared_ptr<platform::ServerExchange> connection) {
    {
      std::lock_guard guard(lock_);
      if (done_) return;
      if (!cancelled_) {
        connection_ = std::move(connection);
        return;
      }
    }
    connection->cancel();
  }

  // Ends the exchange with nothing, from any thread: through the platform, which completes it on
  // its own thread.
  void cancel() {
    std::shared_ptr<platform::ServerExchange> connection;
    {
      std::lock_guard guard(lock_);
      if (done_) return;
      cancelled_ = true;
      connection = connection_;
    }
    if (connection) connection->cancel();
  }

  // Over UDP: the first datagram back, or why there is none.
  void datagramEnded(std::optional<Bytes> reply, std::optional<platform::FlowError> error) {
    if (error && resolver_.lock()) {
      logger().error("upstream {} receive failed: {}", platform::publicValue(server_),
                     error->localizedDescription);
    }
    // An empty datagram is no reply.
    if (reply && reply->empty()) reply.reset();
    finish(error ? std::nullopt : std::move(reply));
  }

  // Over TCP: the reply stream so far; true once a whole message has come.
  bool read(std::span<const std::uint8_t> bytes) {
    reassembler_.append(bytes);
    reply_ = reassembler_.nextMessage();
    return reply_.has_value();
  }

  // Over TCP: the end of the stream, the error met reading it, or why there is no reply (the
  // server closing its side before a whole message is no failure to report).
  void streamEnded(std::optional<platform::FlowError> error) {
    if (error) {
      logger().error("upstream(tcp) {} receive failed: {}", platform::publicValue(server_),
                     error->localizedDescription);
    }
    finish(std::move(reply_));
  }

 private:
  void finish(std::optional<Bytes> reply) {
    {
      std::lock_guard guard(lock_);
      done_ = true;
      connection_.reset();
    }
    if (auto resolver = resolver_.lock()) resolver->remove(*this);
    auto completion = std::move(completion_);
    completion(std::move(reply));
  }

  static const platform::Logger& logger() {
    static const platform::Logger log(kLogSubsystem, kLogCategory);
    return log;
  }

  const std::string server_;
  const std::weak_ptr<UpstreamResolver> resolver_;
  Completion completion_;
  std::mutex lock_;  // guards the three fields below
  bool done_ = false;
  bool cancelled_ = false;
  std::shared_ptr<platform::ServerExchange> connection_;
  // Over TCP, touched only by the platform's exchange thread.
  DNSTCP::Reassembler reassembler_;
  std::optional<Bytes> reply_;
};

std::shared_ptr<UpstreamResolver> UpstreamResolver::create(
    std::shared_ptr<platform::DatagramExchanges> datagrams,
    std::shared_ptr<platform::StreamExchanges> streams, Settings settings) {
  return std::shared_ptr<UpstreamResolver>(
      new UpstreamResolver(std::move(datagrams), std::move(streams), std::move(settings)));
}

UpstreamResolver::UpstreamResolver(std::shared_ptr<platform::DatagramExchanges> datagrams,
                                   std::shared_ptr<platform::StreamExchanges> streams,
                                   Settings settings)
    : log_(kLogSubsystem, kLogCategory),
      datagrams_(std::move(datagrams)),
      streams_(std::move(streams)),
      settings_(std::move(settings)) {}

UpstreamResolver::~UpstreamResolver() = default;

void UpstreamResolver::resolve(Bytes query, std::vector<std::string> servers,
                               Completion completion) {
  if (servers.empty()) return completion(std::nullopt);
  resolveFrom(Transport::udp, std::make_shared<const Bytes>(std::move(query)),
              std::make_shared<const std::vector<std::string>>(std::move(servers)), 0,
              std::move(completion));
}

void UpstreamResolver::resolveFrom(Transport transport, std::shared_ptr<const Bytes> query,
                                   ServerList servers, std::size_t next, Completion completion) {
  const std::string& server = (*servers)[next];
  Completion continuation = [weak = weak_from_this(), transport, query, servers, next,
                             completion =
                                 std::move(completion)](std::optional<Bytes> reply) mutable {
    if (reply || next + 1 == servers->size()) return completion(std::move(reply));
    if (auto self = weak.lock()) {
      self->resolveFrom(transport, std::move(query), std::move(servers), next + 1,
                        std::move(completion));
    }
  };
  if (transport == Transport::udp) {
    exchangeUDP(std::move(query), server, std::move(continuation));
  } else {
    exchangeTCP(std::move(query), server, std::move(continuation));
  }
}

void UpstreamResolver::exchangeUDP(std::shared_ptr<const Bytes> query, const std::string& server,
                                   Completion completion) {
  if (!admit()) return completion(std::nullopt);
  auto exchange = enter(server, std::move(completion));
  exchange->started(datagrams_->exchange(
      server, settings_.port, *query, settings_.perServerTimeout,
      [exchange](std::optional<Bytes> reply, std::optional<platform::FlowError> error) {
        exchange->datagramEnded(std::move(reply), std::move(error));
      }));
}

void UpstreamResolver::exchangeTCP(std::shared_ptr<const Bytes> query, const std::string& server,
                                   Completion completion) {
  if (!admit()) return completion(std::nullopt);
  auto exchange = enter(server, std::move(completion));
  exchange->started(streams_->exchange(
      server, settings_.port, *query, settings_.perServerTimeout,
      [exchange](std::span<const std::uint8_t> bytes) { return exchange->read(bytes); },
      [exchange](std::optional<platform::FlowError> error) {
        exchange->streamEnded(std::move(error));
      }));
}

void UpstreamResolver::resolveTCP(Bytes query, std::vector<std::string> servers,
                                  Completion completion) {
  if (servers.empty()) return completion(std::nullopt);
  auto framed = DNSTCP::frame(query);
  // A query too long to frame fails on every server alike, without a connection.
  if (!framed) return completion(std::nullopt);
  resolveFrom(Transport::tcp, std::make_shared<const Bytes>(std::move(*framed)),
              std::make_shared<const std::vector<std::string>>(std::move(servers)), 0,
              std::move(completion));
}

std::shared_ptr<UpstreamResolver::Exchange> UpstreamResolver::enter(const std::string& server,
                                                                    Completion completion) {
  auto exchange = std::make_shared<Exchange>(server, std::move(completion), weak_from_this());
  auto& shard = active_.local();
  exchange->activeShard_ = &shard;
  std::lock_guard guard(shard.lock);
  shard.exchanges.emplace(exchange.get(), exchange);
  return exchange;
}

bool UpstreamResolver::admit() {
  if (inFlight_.fetch_add(1, std::memory_order_relaxed) < settings_.maxExchangesInFlight) {
    return true;
  }
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
  refused_.fetch_add(1, std::memory_order_relaxed);
  refusedInBurst_.fetch_add(1, std::memory_order_relaxed);
  if (!refusing_.exchange(true, std::memory_order_relaxed)) {
    log_.error(
        "{} upstream exchanges open, the most allowed: new ones fail at once until fewer are",
        static_cast<long>(settings_.maxExchangesInFlight));
  }
  return false;
}

void UpstreamResolver::remove(const Exchange& exchange) {
  {
    std::shared_ptr<Exchange> removed;
    auto& shard = *exchange.activeShard_;
    std::lock_guard guard(shard.lock);
    if (auto found = shard.exchanges.find(&exchange); found != shard.exchanges.end()) {
      removed = std::move(found->second);
      shard.exchanges.erase(found);
    }
  }
  // Half the bound between the first refusal and the all-clear, so that a count that hovers at
  // the bound logs one burst, not one line per query.
  const auto open = inFlight_.fetch_sub(1, std::memory_order_relaxed) - 1;
  if (open <= settings_.maxExchangesInFlight / 2 && refusing_.load(std::memory_order_relaxed) &&
      refusing_.exchange(false, std::memory_order_relaxed)) {
    log_.info("upstream exchanges down to {} open; {} failed at once at the bound",
              static_cast<long>(open),
              static_cast<long>(refusedInBurst_.exchange(0, std::memory_order_relaxed)));
  }
}

void UpstreamResolver::cancelAll() {
  std::vector<std::shared_ptr<Exchange>> taken;
  active_.forEach([&](ActiveShard& shard) {
    std::unordered_map<const Exchange*, std::shared_ptr<Exchange>> exchanges;
    {
      std::lock_guard guard(shard.lock);
      exchanges.swap(shard.exchanges);
    }
    for (auto& [identity, exchange] : exchanges) taken.push_back(std::move(exchange));
  });
  for (auto& exchange : taken) exchange->cancel();
}

std::uint64_t UpstreamResolver::refusedCountForTesting() const {
  return refused_.load(std::memory_order_relaxed);
}

std::size_t UpstreamResolver::activeCountForTesting() const {
  std::size_t count = 0;
  active_.forEach([&](const ActiveShard& shard) {
    std::lock_guard guard(shard.lock);
    count += shard.exchanges.size();
  });
  return count;
}

}  // namespace velto::namesieve
