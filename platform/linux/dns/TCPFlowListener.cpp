/*
 * Accepts TCP connections and wraps each in a flow with asynchronous reads, writes and closes.
 * Binding yields a listening socket; starting queues the first accept, and each finished accept
 * hands its flow to the handler and then asks for the next, until stopping closes the acceptor.
 * Accepting, pausing and stopping run on the acceptor's strand, so their shared state needs no
 * lock. Each flow has a strand of its own, so a slow connection does not hold up the accepting.
 */
#include "platform/linux/dns/TCPFlowListener.h"

#include <asio/bind_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/dispatch.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <future>

#include "platform/Logger.h"
#include "platform/MainBundle.h"
#include "platform/linux/dns/NetworkThreads.h"
#include "platform/linux/identity/SocketOwnerApplications.h"

namespace velto::platform {

namespace {

// Bounds one read, not a message: 100000 waiting bytes take at least two reads, 65536 and then
// 34464.
constexpr std::size_t kReadSize = 65536;

FlowError flowError(const std::error_code& error) { return FlowError{error.message()}; }

// The connection's two ends, read once when it is accepted.
std::optional<ClientSocket> ends(asio::ip::tcp::socket& socket) {
  SocketAddress client, server;
  client.length = sizeof client.storage;
  server.length = sizeof server.storage;
  const int fd = socket.native_handle();
  // This can fail when the peer has already gone; the flow is then still served, only without a
  // client socket.
  if (::getpeername(fd, client.get(), &client.length) != 0 ||
      ::getsockname(fd, server.get(), &server.length) != 0)
    return std::nullopt;
  return SocketOwnerApplications::socketOf(ClientSocket::Transport::tcp, client, server);
}

// Out of descriptors or of the kernel memory for one: the connection waits in the listen queue.
bool isOutOfDescriptors(const std::error_code& error) {
  const int value = error.value();
  // The category is checked first because the same number can mean something else in another
  // category.
  return error.category() == asio::system_category() &&
         (value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM);
}

}  // namespace

// One accepted connection. Every socket operation runs on the flow's strand.
class TCPFlowListener::Flow final : public StreamFlow, public std::enable_shared_from_this<Flow> {
 public:
  // The members are initialized in the order of their declaration: `ends` needs `socket_` to hold
  // the connection already.
  explicit Flow(asio::ip::tcp::socket socket)
      : strand_(asio::make_strand(socket.get_executor())),
        socket_(std::move(socket)),
        clientSocket_(ends(socket_)) {
    std::error_code ignored;
    // A wait can end with nothing to read; read_some then returns would_block and does not block
    // the network thread.
    socket_.non_blocking(true, ignored);
  }

  // An accepted connection is open already, so the completion runs before this returns.
  void open(FlowCompletion completion) override { completion(std::nullopt); }

  void readData(ReadCompletion completion) override {
    // Wait, then read into the thread's buffer: an idle connection holds no buffer of its own.
    asio::dispatch(strand_, [self = shared_from_this(), completion = std::move(completion)] {
      self->socket_.async_wait(
          asio::socket_base::wait_read,
          asio::bind_executor(self->strand_, [self, completion](std::error_code error) {
            self->readable(error, completion);
          }));
    });
  }

  void readable(std::error_code error, const ReadCompletion& completion) {
    // Shared by the flows that run on this thread. Nothing else can use it between the read and
    // the copy below, and the completion gets the copy.
    thread_local std::vector<std::uint8_t> buffer(kReadSize);
    std::size_t n = 0;
    if (!error) n = socket_.read_some(asio::buffer(buffer), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      return readData(completion);
    }
    // The end of the stream is reported as neither data nor an error.
    if (error == asio::error::eof || (!error && n == 0)) {
      return completion(std::nullopt, std::nullopt);
    }
    if (error) return completion(std::nullopt, flowError(error));
    completion(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)),
               std::nullopt);
  }

  // One write at a time: the next must wait for the completion, since a write may take several
  // sends and two could mix their bytes.
  void writeData(Bytes data, FlowCompletion completion) override {
    asio::dispatch(strand_, [self = shared_from_this(), data = std::move(data),
                             completion = std::move(completion)]() mutable {
      // The handler owns the bytes, so they stay in place until the last send is done.
      auto shared = std::make_shared<Bytes>(std::move(data));
      asio::async_write(
          self->socket_, asio::buffer(*shared),
          asio::bind_executor(self->strand_,
                              [shared, completion](const std::error_code& error, std::size_t) {
                                completion(error ? std::optional(flowError(error)) : std::nullopt);
                              }));
    });
  }

  void closeRead(std::optional<FlowError>) override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      std::error_code ignored;
      self->socket_.shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
      // Set even if the shutdown failed, say because the peer is gone; otherwise the socket would
      // stay open after both closes.
      self->readClosed_ = true;
      self->closeIfBoth();
    });
  }

  void closeWrite(std::optional<FlowError>) override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      std::error_code ignored;
      self->socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      self->writeClosed_ = true;
      self->closeIfBoth();
    });
  }

  std::optional<std::string> sourceAppSigningIdentifier() const override { return std::nullopt; }
  std::optional<ClientSocket> clientSocket(const FlowEndpoint*) const override {
    return clientSocket_;
  }

 private:
  void closeIfBoth() {
    if (!readClosed_ || !writeClosed_) return;
    std::error_code ignored;
    socket_.close(ignored);
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::socket socket_;
  const std::optional<ClientSocket> clientSocket_;
  bool readClosed_ = false;
  bool writeClosed_ = false;
};

std::shared_ptr<TCPFlowListener> TCPFlowListener::bind(NetworkThreads& network,
                                                       const SocketAddress& address,
                                                       std::string& error) {
  // On a strand: accepting and stopping never touch the acceptor at once.
  asio::ip::tcp::acceptor acceptor(asio::make_strand(network.executor()));
  const auto* raw = address.get();
  asio::ip::tcp::endpoint endpoint;
  // Copied before the open: the endpoint takes its protocol from the family in these bytes.
  std::memcpy(endpoint.data(), raw, address.length);
  std::error_code code;
  acceptor.open(endpoint.protocol(), code);
  // Each step runs only if those before it worked, so `code` keeps the first failure. The options
  // must be set before the bind to affect it.
  if (!code) acceptor.set_option(asio::socket_base::reuse_address(true), code);
  // Leaves the port's IPv4 side free for a listener of its own.
  if (!code && address.family() == AF_INET6) acceptor.set_option(asio::ip::v6_only(true), code);
  if (!code) acceptor.bind(endpoint, code);
  if (!code) acceptor.listen(asio::socket_base::max_listen_connections, code);
  if (code) {
    error = code.message();
    return nullptr;
  }
  return std::shared_ptr<TCPFlowListener>(new TCPFlowListener(network, std::move(acceptor)));
}

TCPFlowListener::TCPFlowListener(NetworkThreads& network, asio::ip::tcp::acceptor acceptor)
    : network_(network), acceptor_(std::move(acceptor)), pause_(acceptor_.get_executor()) {}

SocketAddress TCPFlowListener::localAddress() const {
  SocketAddress address;
  address.length = sizeof address.storage;
  ::getsockname(const_cast<asio::ip::tcp::acceptor&>(acceptor_).native_handle(), address.get(),
                &address.length);
  return address;
}

void TCPFlowListener::start(NewFlowHandler handler) {
  asio::post(acceptor_.get_executor(), [self = shared_from_this(), handler = std::move(handler)] {
    // Set on the strand ahead of the first accept, so no connection finds it empty.
    self->handler_ = handler;
    self->accept();
  });
}

// Blocks until the acceptor is closed, after which no new flow reaches the handler; flows already
// handed out stay open. Must not be called on the acceptor's strand, which would wait for itself,
// and needs a running network thread.
void TCPFlowListener::stop() {
  std::promise<void> stopped;
  asio::post(acceptor_.get_executor(), [self = shared_from_this(), &stopped] {
    std::error_code ignored;
    self->acceptor_.close(ignored);
    self->pause_.cancel();
    stopped.set_value();
  });
  stopped.get_future().wait();
}

void TCPFlowListener::accept() {
  // Each connection on the next loop: it takes a strand of its own.
  acceptor_.async_accept(
      network_.executor(),
      [self = shared_from_this()](const std::error_code& error, asio::ip::tcp::socket socket) {
        // An accept that succeeded just before the stop carries no error, hence the second test;
        // its socket closes unused.
        if (error == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
        if (isOutOfDescriptors(error)) return self->pauseAccepting(error);
        if (!error) {
          // Ends the run of failures, so the next one is logged again.
          self->paused_ = false;
          std::error_code ignored;
          socket.set_option(asio::ip::tcp::no_delay(true), ignored);
          self->handler_(std::make_shared<Flow>(std::move(socket)));
        }
        // Other errors, such as a connection aborted while queued, cost only that connection.
        self->accept();
      });
}

void TCPFlowListener::pauseAccepting(const std::error_code& error) {
  // Counts each failure, while the log gets one per run: a shortage of one second gives about ten
  // counts and one line.
  acceptFailures_.fetch_add(1);
  if (!paused_) {
    paused_ = true;
    // Once per run of failures: the process's own log, whichever program listens.
    Logger(MainBundle::identifier().value_or("velto"), "listener")
        .error("tcp accept paused: {}", publicValue(error.message()));
  }
  pause_.expires_after(kAcceptPause);
  pause_.async_wait([self = shared_from_this()](const std::error_code& waited) {
    // A timer that ran out just before the stop cancelled it reports no error, so the acceptor is
    // checked too.
    if (!waited && self->acceptor_.is_open()) self->accept();
  });
}

}  // namespace velto::platform
