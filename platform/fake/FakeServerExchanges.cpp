/*
 * Plays the server side of datagram and stream exchanges as tasks on one queue. Both kinds go
 * through start, which records the request, opens an entry under a new id and queues answer;
 * answer asks the server for a reply, and deliver passes it on. Reply, refusal, time limit and
 * cancel all finish in end, which removes the entry, so the first to arrive decides the outcome
 * and later ones find nothing. Queued tasks and handles hold weak pointers, so they do not keep
 * this object alive.
 */
#include "platform/fake/FakeServerExchanges.h"

#include <utility>

namespace velto::platform {

class FakeServerExchanges::Handle final : public ServerExchange {
 public:
  Handle(std::weak_ptr<FakeServerExchanges> owner, std::uint64_t id)
      : owner_(std::move(owner)), id_(id) {}

  // The completion is still called after a cancel, with neither reply nor error, but from a queue
  // task and not inside this call.
  void cancel() override {
    auto owner = owner_.lock();
    if (!owner) return;
    owner->queue_->async([weak = owner_, id = id_] {
      if (auto owner = weak.lock()) owner->end(id);
    });
  }

 private:
  const std::weak_ptr<FakeServerExchanges> owner_;
  const std::uint64_t id_;
};

std::shared_ptr<FakeServerExchanges> FakeServerExchanges::create(
    const std::shared_ptr<Dispatch>& dispatch) {
  return std::shared_ptr<FakeServerExchanges>(
      new FakeServerExchanges(dispatch->makeSerialQueue("fake.server.exchanges")));
}

FakeServerExchanges::FakeServerExchanges(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

void FakeServerExchanges::setServer(const std::string& address, Server server) {
  std::lock_guard guard(lock_);
  servers_[address] = std::move(server);
}

void FakeServerExchanges::hold() {
  std::lock_guard guard(lock_);
  holding_ = true;
}

void FakeServerExchanges::release() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard guard(lock_);
    holding_ = false;
    held.swap(held_);
  }
  // Each held reply becomes a queue task, in the order it was answered. One whose exchange has
  // ended meanwhile has no effect, since its id is no longer open.
  for (auto& task : held) queue_->async(std::move(task));
}

std::vector<FakeServerExchanges::Request> FakeServerExchanges::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::size_t FakeServerExchanges::openCount() const {
  std::lock_guard guard(lock_);
  return open_.size();
}

std::shared_ptr<ServerExchange> FakeServerExchanges::exchange(
    const std::string& server, std::uint16_t port, const Bytes& datagram,
    std::chrono::nanoseconds timeout, DatagramExchanges::Completion completion) {
  return start({server, port, datagram, false}, timeout,
               {.datagramCompletion = std::move(completion)});
}

std::shared_ptr<ServerExchange> FakeServerExchanges::exchange(
    const std::string& server, std::uint16_t port, const Bytes& request,
    std::chrono::nanoseconds timeout, Reader reader, StreamExchanges::Completion completion) {
  return start({server, port, request, true}, timeout,
               {.reader = std::move(reader), .streamCompletion = std::move(completion)});
}

std::shared_ptr<ServerExchange> FakeServerExchanges::start(Request request,
                                                           std::chrono::nanoseconds timeout,
                                                           Open open) {
  std::uint64_t id;
  {
    std::lock_guard guard(lock_);
    id = nextID_++;
    requests_.push_back(request);
    // The lock is held until the entry is stored: end needs it too, so even a time limit that is
    // due at once finds the entry.
    open.timeLimit = queue_->asyncAfter(timeout, [weak = weak_from_this(), id] {
      if (auto self = weak.lock()) self->end(id);
    });
    open_.emplace(id, std::move(open));
  }
  // Queued after the entry is stored, since a refusal for an id not yet open would be lost and the
  // exchange would last until its time limit.
  queue_->async([weak = weak_from_this(), id, request = std::move(request)] {
    if (auto self = weak.lock()) self->answer(id, request);
  });
  return std::make_shared<Handle>(weak_from_this(), id);
}

void FakeServerExchanges::answer(std::uint64_t id, const Request& request) {
  // The server is looked up when this task runs, so one set after the exchange was asked for still
  // answers it.
  std::optional<Server> server;
  {
    std::lock_guard guard(lock_);
    if (auto found = servers_.find(request.server); found != servers_.end()) {
      server = found->second;
    }
  }
  // An unknown address, or a server with no function for this kind of exchange, gives an empty
  // Answer, and the exchange ends at once with neither reply nor error.
  const Answer& answer = !server ? Answer() : request.stream ? server->stream : server->datagram;
  if (!answer) return end(id);
  auto reply = answer(request.bytes);
  // The entry stays open here, so the time limit or a cancel has to end it.
  if (!reply) return;
  // The task carries copies of the server and the reply, so a setServer call during a hold does
  // not change how this reply is delivered.
  auto task = [weak = weak_from_this(), id, server = *server, reply = std::move(*reply),
               stream = request.stream] {
    if (auto self = weak.lock()) self->deliver(id, server, reply, stream);
  };
  {
    std::lock_guard guard(lock_);
    if (holding_) return held_.push_back(std::move(task));
  }
  task();
}

void FakeServerExchanges::deliver(std::uint64_t id, const Server& server, const Bytes& reply,
                                  bool stream) {
  if (server.delivery == Delivery::receiveError) {
    return end(id, std::nullopt, FlowError{kReceiveError});
  }
  if (!stream) return end(id, reply);
  switch (server.delivery) {
    case Delivery::receiveError:
      return;
    case Delivery::whole:
      if (!read(id, reply)) end(id);
      return;
    case Delivery::byteByByte:
      for (auto byte : reply) {
        // True means the reader is satisfied or the exchange has ended: if the third of five bytes
        // completes the reply, the last two are not handed over.
        if (read(id, {byte})) return;
      }
      return end(id);
    case Delivery::halfThenClose:
      // The half rounds down: five bytes give two, and a one-byte reply gives none, so the
      // exchange ends without the reader being called.
      if (!read(id, Bytes(reply.begin(), reply.begin() + reply.size() / 2))) end(id);
      return;
  }
}

bool FakeServerExchanges::read(std::uint64_t id, const Bytes& bytes) {
  Reader reader;
  {
    std::lock_guard guard(lock_);
    auto found = open_.find(id);
    // An ended exchange counts as taken, which makes the caller stop without ending it again.
    if (found == open_.end()) return true;
    reader = found->second.reader;
  }
  // The reader is a copy called outside the lock, so it may call back into this object.
  if (bytes.empty() || !reader(bytes)) return false;
  end(id);
  return true;
}

void FakeServerExchanges::end(std::uint64_t id, std::optional<Bytes> reply,
                              std::optional<FlowError> error) {
  Open open;
  {
    std::lock_guard guard(lock_);
    auto found = open_.find(id);
    if (found == open_.end()) return;
    // Moving the entry out under the lock is what limits each exchange to one completion; the
    // completion itself runs unlocked and may start another exchange.
    open = std::move(found->second);
    open_.erase(found);
  }
  open.timeLimit->cancel();
  // A stream's bytes have already gone to its reader, so its completion gets the error alone.
  if (open.streamCompletion) return open.streamCompletion(std::move(error));
  open.datagramCompletion(std::move(reply), std::move(error));
}

}  // namespace velto::platform
