#pragma once

#include <sys/epoll.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/Backend.h"

namespace velto::platform {

// The sockets of one event loop's open exchanges that wait for the kernel, in an epoll set of the
// loop's own that the loop watches as one descriptor: the sockets that become ready together are
// taken with one wait, and a socket costs one registration, not one with the loop per wait.
// A record has `fd` and is shared (enable_shared_from_this). Touched only on the loop's thread.
template <typename Record>
class SocketSet {
 public:
  // `ready` handles the events of one socket of the set.
  SocketSet(asio::io_context& loop, std::function<void(Record&, std::uint32_t events)> ready)
      : loop_(loop), ready_(std::move(ready)) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    // Without a set of its own every exchange of this loop fails at once.
    if (set >= 0) set_.emplace(loop, set);
  }

  SocketSet(const SocketSet&) = delete;
  SocketSet& operator=(const SocketSet&) = delete;

  bool valid() const { return set_.has_value(); }

  // False when the kernel would not take the socket. Closing the socket takes it out.
  bool add(Record& record, std::uint32_t events) { return control(EPOLL_CTL_ADD, record, events); }
  bool change(Record& record, std::uint32_t events) {
    return control(EPOLL_CTL_MOD, record, events);
  }

  void close() { set_.reset(); }

 private:
  // Ready sockets taken per wait; any more are taken on the loop's next turn, so that its other
  // work is not starved.
  static constexpr int kEventsPerWait = 64;

  bool control(int operation, Record& record, std::uint32_t events) {
    if (!set_) return false;
    epoll_event event{};
    event.events = events;
    event.data.ptr = &record;
    if (::epoll_ctl(set_->native_handle(), operation, record.fd, &event) != 0) return false;
    if (!watching_) {
      watching_ = true;
      watch();
    }
    return true;
  }

  void watch() {
    set_->async_wait(asio::posix::descriptor_base::wait_read,
                     [this, alive = std::weak_ptr(alive_)](const std::error_code& error) {
                       if (alive.expired()) return;
                       if (error) {
                         watching_ = false;
                         return;
                       }
                       takeReady();
                     });
  }

  void takeReady() {
    if (!set_) return;
    const int ready =
        ::epoll_wait(set_->native_handle(), events_.data(), kEventsPerWait, /*timeout=*/0);
    // Each record stays alive until the whole batch has been handled.
    batch_.clear();
    for (int i = 0; i < ready; ++i) {
      const std::uint32_t events = events_[i].events;
      batch_.emplace_back(static_cast<Record*>(events_[i].data.ptr)->shared_from_this(), events);
    }
    for (const auto& [record, events] : batch_) ready_(*record, events);
    batch_.clear();
    if (ready == kEventsPerWait) {
      asio::post(loop_, [this, alive = std::weak_ptr(alive_)] {
        if (!alive.expired()) takeReady();
      });
    } else {
      watch();
    }
  }

  asio::io_context& loop_;
  const std::function<void(Record&, std::uint32_t)> ready_;
  std::optional<asio::posix::stream_descriptor> set_;
  bool watching_ = false;
  std::array<epoll_event, kEventsPerWait> events_{};
  std::vector<std::pair<std::shared_ptr<Record>, std::uint32_t>> batch_;
  // Gone with the set: a handler already queued finds it so.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>();
};

}  // namespace velto::platform
