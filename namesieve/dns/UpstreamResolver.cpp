#include "namesieve/dns/UpstreamResolver.h"

#include <asio/buffer.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <utility>

#include "namesieve/dns/DNSTCP.h"

namespace velto::namesieve {

namespace {

// The most read from a TCP stream at once: the largest DNS message.
constexpr std::size_t kReceiveBufferSize = 65535;

}  // namespace

// One query to one server. The first ending (reply, failure, time-out or cancel) decides it;
// `done` makes every later one a no-op.
class UpstreamResolver::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::any_io_executor serial, std::shared_ptr<const Bytes> query, std::string server,
           Completion completion, std::weak_ptr<UpstreamResolver> resolver)
      : serial_(std::move(serial)),
        query_(std::move(query)),
        server_(std::move(server)),
        resolver_(std::move(resolver)),
        completion_(std::move(completion)) {}
  virtual ~Exchange() = default;

  // Connects and sends, on the serial executor; the time limit starts now.
  virtual void begin(std::chrono::nanoseconds timeout, std::uint16_t port) = 0;

  // The shard of `active` that holds the exchange; set before it begins.
  ActiveShard* activeShard_ = nullptr;

  // Ends the exchange with nothing, from any thread.
  void cancel() {
    asio::post(serial_, [self = shared_from_this()] { self->finish(std::nullopt); });
  }

 protected:
  // Closes the connection of an exchange that ends while it is open.
  virtual void closeConnection() = 0;

  bool isDone() {
    std::lock_guard guard(doneLock_);
    return done_;
  }

  // The first call wins; later ones do nothing. `connectionOpen` is false when the connection has
  // ended already.
  void finish(std::optional<Bytes> reply, bool connectionOpen = true) {
    {
      std::lock_guard guard(doneLock_);
      if (done_) return;
      done_ = true;
    }
    if (auto resolver = resolver_.lock()) resolver->remove(*this);
    if (connectionOpen) closeConnection();
    auto completion = std::move(completion_);
    completion(std::move(reply));
  }

  static const platform::Logger& logger() {
    static const platform::Logger log(kLogSubsystem, kLogCategory);
    return log;
  }

  const asio::any_io_executor serial_;
  const std::shared_ptr<const Bytes> query_;  // framed for TCP
  const std::string server_;
  const std::weak_ptr<UpstreamResolver> resolver_;

 private:
  Completion completion_;
  // The lock keeps the rule of one decision per exchange explicit: the platform may complete a
  // datagram exchange on another thread than the serial executor's.
  std::mutex doneLock_;
  bool done_ = false;
};

// Over UDP, through the platform's datagram exchanges: a new connected socket of its own, with its
// time limit kept there.
class UpstreamResolver::UDPExchange final : public Exchange {
 public:
  UDPExchange(asio::any_io_executor serial, std::shared_ptr<const Bytes> query, std::string server,
              Completion completion, std::weak_ptr<UpstreamResolver> resolver,
              std::shared_ptr<platform::DatagramExchanges> datagrams)
      : Exchange(std::move(serial), std::move(query), std::move(server), std::move(completion),
                 std::move(resolver)),
        datagrams_(std::move(datagrams)) {}

  void begin(std::chrono::nanoseconds timeout, std::uint16_t port) override {
    asio::dispatch(serial_, [self = shared(), timeout, port] {
      self->connection_ = self->datagrams_->exchange(
          self->server_, port, *self->query_, timeout,
          [self](std::optional<Bytes> reply, std::optional<platform::FlowError> error) {
            self->ended(std::move(reply), std::move(error));
          });
    });
  }

 private:
  std::shared_ptr<UDPExchange> shared() {
    return std::static_pointer_cast<UDPExchange>(shared_from_this());
  }

  void ended(std::optional<Bytes> reply, std::optional<platform::FlowError> error) {
    if (isDone()) return;
    if (error) {
      if (resolver_.lock()) {
        logger().error("upstream {} receive failed: {}", platform::publicValue(server_),
                       error->localizedDescription);
      }
      return finish(std::nullopt, false);
    }
    // An empty datagram is no reply.
    if (reply && reply->empty()) reply.reset();
    finish(std::move(reply), false);
  }

  void closeConnection() override {
    if (connection_) connection_->cancel();
  }

  const std::shared_ptr<platform::DatagramExchanges> datagrams_;
  // Set on the serial executor once the exchange has started.
  std::shared_ptr<platform::DatagramExchange> connection_;
};

// Over TCP, on the serial executor: the socket and the timer are never touched from two threads at
// once.
class UpstreamResolver::TCPExchange final : public Exchange {
 public:
  TCPExchange(asio::any_io_executor serial, std::shared_ptr<const Bytes> query, std::string server,
              Completion completion, std::weak_ptr<UpstreamResolver> resolver)
      : Exchange(serial, std::move(query), std::move(server), std::move(completion),
                 std::move(resolver)),
        timer_(serial),
        socket_(serial) {}

  void begin(std::chrono::nanoseconds timeout, std::uint16_t port) override {
    asio::dispatch(serial_, [self = shared(), timeout, port] {
      self->armTimer(timeout);
      self->connect(port);
    });
  }

 private:
  std::shared_ptr<TCPExchange> shared() {
    return std::static_pointer_cast<TCPExchange>(shared_from_this());
  }

  void armTimer(std::chrono::nanoseconds timeout) {
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared()](const std::error_code& error) {
      if (!error) self->finish(std::nullopt);
    });
  }

  void connect(std::uint16_t port) {
    std::error_code error;
    const auto address = asio::ip::make_address(server_, error);
    if (error) return finish(std::nullopt);
    socket_.async_connect({address, port}, [self = shared()](const std::error_code& error) {
      std::error_code failed = error;
      if (!failed) self->socket_.non_blocking(true, failed);
      if (failed) return self->finish(std::nullopt);
      self->send();
    });
  }

  void send() {
    asio::async_write(socket_, asio::buffer(*query_),
                      [self = shared()](const std::error_code& error, std::size_t) {
                        if (error) self->finish(std::nullopt);
                      });
    receive();
  }

  void receive() {
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared()](const std::error_code& error) { self->readable(error); });
  }

  void readable(std::error_code error) {
    if (isDone()) return;
    std::size_t n = 0;
    if (!error) n = socket_.read_some(asio::buffer(receiveBuffer()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) return receive();
    // The end of the stream is the server closing its side, not a failure to report.
    if (error && error != asio::error::eof) {
      logger().error("upstream(tcp) {} receive failed: {}", platform::publicValue(server_),
                     error.message());
      return finish(std::nullopt);
    }
    if (n > 0) {
      reassembler_.append(std::span(receiveBuffer().data(), n));
      if (auto message = reassembler_.nextMessage()) return finish(std::move(*message));
    }
    if (error == asio::error::eof) return finish(std::nullopt);
    receive();
  }

  // One per thread: a reply is copied out of it before the handler returns.
  static std::vector<std::uint8_t>& receiveBuffer() {
    thread_local std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    return buffer;
  }

  void closeConnection() override {
    std::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  asio::steady_timer timer_;
  asio::ip::tcp::socket socket_;
  DNSTCP::Reassembler reassembler_;
};

std::shared_ptr<UpstreamResolver> UpstreamResolver::create(
    asio::any_io_executor executor, std::shared_ptr<platform::DatagramExchanges> datagrams,
    Settings settings) {
  return std::shared_ptr<UpstreamResolver>(
      new UpstreamResolver(std::move(executor), std::move(datagrams), std::move(settings)));
}

UpstreamResolver::UpstreamResolver(asio::any_io_executor executor,
                                   std::shared_ptr<platform::DatagramExchanges> datagrams,
                                   Settings settings)
    : log_(kLogSubsystem, kLogCategory),
      executor_(std::move(executor)),
      datagrams_(std::move(datagrams)),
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
  start(std::make_shared<UDPExchange>(serialExecutor(), std::move(query), server,
                                      std::move(completion), weak_from_this(), datagrams_));
}

void UpstreamResolver::exchangeTCP(std::shared_ptr<const Bytes> query, const std::string& server,
                                   Completion completion) {
  if (!admit()) return completion(std::nullopt);
  start(std::make_shared<TCPExchange>(serialExecutor(), std::move(query), server,
                                      std::move(completion), weak_from_this()));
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

asio::any_io_executor UpstreamResolver::serialExecutor() const {
  return settings_.serialExecutor ? settings_.serialExecutor()
                                  : asio::any_io_executor(asio::make_strand(executor_));
}

void UpstreamResolver::start(const std::shared_ptr<Exchange>& exchange) {
  auto& shard = active_.local();
  exchange->activeShard_ = &shard;
  {
    std::lock_guard guard(shard.lock);
    shard.exchanges.emplace(exchange.get(), exchange);
  }
  exchange->begin(settings_.perServerTimeout, settings_.port);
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
