#include "namesieve/dns/UpstreamResolver.h"

#include <asio/buffer.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <utility>

#include "namesieve/dns/DNSTCP.h"

namespace velto::namesieve {

namespace {

// The largest DNS message; a UDP reply cannot be longer.
constexpr std::size_t kReceiveBufferSize = 65535;

}  // namespace

// One query to one server. Every handler of the exchange runs on its serial executor, so the
// socket and the timer are never touched from two threads at once; `done` makes the first ending
// win.
class UpstreamResolver::Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::any_io_executor serial, Transport transport, std::shared_ptr<const Bytes> query,
           std::string server, Completion completion, std::weak_ptr<UpstreamResolver> resolver)
      : serial_(std::move(serial)),
        transport_(transport),
        query_(std::move(query)),
        server_(std::move(server)),
        completion_(std::move(completion)),
        resolver_(std::move(resolver)),
        timer_(serial_),
        udpSocket_(serial_),
        tcpSocket_(serial_) {}

  // Connects and sends; the time limit starts now.
  void begin(std::chrono::nanoseconds timeout, std::uint16_t port) {
    asio::dispatch(serial_, [self = shared_from_this(), timeout, port] {
      self->armTimer(timeout);
      self->connect(port);
    });
  }

  // The shard of `active` that holds the exchange; set before it begins.
  ActiveShard* activeShard_ = nullptr;

  // Ends the exchange with nothing, from any thread.
  void cancel() {
    asio::post(serial_, [self = shared_from_this()] { self->finish(std::nullopt); });
  }

 private:
  void armTimer(std::chrono::nanoseconds timeout) {
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
      if (!error) self->finish(std::nullopt);
    });
  }

  void connect(std::uint16_t port) {
    std::error_code error;
    const auto address = asio::ip::make_address(server_, error);
    if (error) return finish(std::nullopt);
    if (transport_ == Transport::udp) {
      auto& socket = udpSocket_;
      // Connecting a UDP socket sends nothing; it only fixes the peer, so that datagrams from
      // anyone else are not taken for the reply.
      socket.connect({address, port}, error);
      if (error) return finish(std::nullopt);
      sendUDP();
    } else {
      auto& socket = tcpSocket_;
      socket.async_connect({address, port},
                           [self = shared_from_this()](const std::error_code& error) {
                             std::error_code failed = error;
                             if (!failed) self->tcpSocket_.non_blocking(true, failed);
                             if (failed) return self->finish(std::nullopt);
                             self->sendTCP();
                           });
    }
  }

  void sendUDP() {
    auto& socket = udpSocket_;
    // At once: one datagram on a fresh socket finds its send buffer empty, so this never waits,
    // and it spares a handler per query.
    std::error_code error;
    socket.send(asio::buffer(*query_), 0, error);
    if (!error) socket.non_blocking(true, error);
    if (error) return finish(std::nullopt);
    // Wait for the datagram rather than receive into a buffer of our own: thousands of exchanges
    // may be waiting at once, and each would hold 64 KiB.
    socket.async_wait(
        asio::socket_base::wait_read,
        [self = shared_from_this()](const std::error_code& error) { self->readableUDP(error); });
  }

  void readableUDP(std::error_code error) {
    if (done_) return;
    std::size_t n = 0;
    if (!error) n = udpSocket_.receive(asio::buffer(receiveBuffer()), 0, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      return udpSocket_.async_wait(
          asio::socket_base::wait_read,
          [self = shared_from_this()](const std::error_code& error) { self->readableUDP(error); });
    }
    if (error) {
      if (resolver_.lock()) {
        logger().error("upstream {} receive failed: {}", platform::publicValue(server_),
                       error.message());
      }
      return finish(std::nullopt);
    }
    if (n == 0) return finish(std::nullopt);
    finish(
        Bytes(receiveBuffer().begin(), receiveBuffer().begin() + static_cast<std::ptrdiff_t>(n)));
  }

  // One per thread: a reply is copied out of it before the handler returns.
  static std::vector<std::uint8_t>& receiveBuffer() {
    thread_local std::vector<std::uint8_t> buffer(kReceiveBufferSize);
    return buffer;
  }

  void sendTCP() {
    auto& socket = tcpSocket_;
    asio::async_write(socket, asio::buffer(*query_),
                      [self = shared_from_this()](const std::error_code& error, std::size_t) {
                        if (error) self->finish(std::nullopt);
                      });
    receiveTCP();
  }

  void receiveTCP() {
    tcpSocket_.async_wait(
        asio::socket_base::wait_read,
        [self = shared_from_this()](const std::error_code& error) { self->readableTCP(error); });
  }

  void readableTCP(std::error_code error) {
    if (done_) return;
    std::size_t n = 0;
    if (!error) n = tcpSocket_.read_some(asio::buffer(receiveBuffer()), error);
    if (error == asio::error::would_block || error == asio::error::try_again) return receiveTCP();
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
    receiveTCP();
  }

  // Runs on the serial executor. The first call wins; later ones do nothing.
  void finish(std::optional<Bytes> reply) {
    {
      std::lock_guard guard(doneLock_);
      if (done_) return;
      done_ = true;
    }
    if (auto resolver = resolver_.lock()) resolver->remove(*this);
    std::error_code ignored;
    timer_.cancel();
    udpSocket_.close(ignored);
    tcpSocket_.close(ignored);
    auto completion = std::move(completion_);
    completion(std::move(reply));
  }

  static const platform::Logger& logger() {
    static const platform::Logger log(kLogSubsystem, kLogCategory);
    return log;
  }

  const asio::any_io_executor serial_;
  const Transport transport_;
  const std::shared_ptr<const Bytes> query_;  // framed for TCP
  const std::string server_;
  Completion completion_;
  const std::weak_ptr<UpstreamResolver> resolver_;
  asio::steady_timer timer_;
  // Only the one of the exchange's transport is ever opened.
  asio::ip::udp::socket udpSocket_;
  asio::ip::tcp::socket tcpSocket_;
  DNSTCP::Reassembler reassembler_;
  // Only touched on the serial executor; the lock keeps the rule of one decision per exchange
  // explicit even if a handler ever runs elsewhere.
  std::mutex doneLock_;
  bool done_ = false;
};

std::shared_ptr<UpstreamResolver> UpstreamResolver::create(asio::any_io_executor executor,
                                                           Settings settings) {
  return std::shared_ptr<UpstreamResolver>(new UpstreamResolver(std::move(executor), settings));
}

UpstreamResolver::UpstreamResolver(asio::any_io_executor executor, Settings settings)
    : log_(kLogSubsystem, kLogCategory), executor_(std::move(executor)), settings_(settings) {}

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
  exchange(transport, query, server,
           [weak = weak_from_this(), transport, query, servers, next,
            completion = std::move(completion)](std::optional<Bytes> reply) mutable {
             if (reply || next + 1 == servers->size()) return completion(std::move(reply));
             if (auto self = weak.lock()) {
               self->resolveFrom(transport, std::move(query), std::move(servers), next + 1,
                                 std::move(completion));
             }
           });
}

void UpstreamResolver::exchangeUDP(std::shared_ptr<const Bytes> query, const std::string& server,
                                   Completion completion) {
  exchange(Transport::udp, std::move(query), server, std::move(completion));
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

void UpstreamResolver::exchange(Transport transport, std::shared_ptr<const Bytes> query,
                                const std::string& server, Completion completion) {
  auto serial = settings_.serialExecutor ? settings_.serialExecutor()
                                         : asio::any_io_executor(asio::make_strand(executor_));
  start(std::make_shared<Exchange>(std::move(serial), transport, std::move(query), server,
                                   std::move(completion), weak_from_this()));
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

void UpstreamResolver::remove(const Exchange& exchange) {
  std::shared_ptr<Exchange> removed;
  auto& shard = *exchange.activeShard_;
  std::lock_guard guard(shard.lock);
  if (auto found = shard.exchanges.find(&exchange); found != shard.exchanges.end()) {
    removed = std::move(found->second);
    shard.exchanges.erase(found);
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

std::size_t UpstreamResolver::activeCountForTesting() const {
  std::size_t count = 0;
  active_.forEach([&](const ActiveShard& shard) {
    std::lock_guard guard(shard.lock);
    count += shard.exchanges.size();
  });
  return count;
}

}  // namespace velto::namesieve
