#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/linux/Backend.h"

namespace velto::platform {

// The open exchanges of one event loop in deadline order, with one timer for the earliest: a loop
// with thousands of exchanges has one timer wait, not one each. A record has `deadline` and the
// neighbours `earlier` and `later`; it is in the list from add to remove. Touched only on the
// loop's thread.
template <typename Record>
class ExchangeDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // `expire` ends a record whose time ran out, which removes it.
  ExchangeDeadlines(asio::io_context& loop, std::function<void(Record&)> expire)
      : timer_(std::in_place, loop), expire_(std::move(expire)) {}

  ExchangeDeadlines(const ExchangeDeadlines&) = delete;
  ExchangeDeadlines& operator=(const ExchangeDeadlines&) = delete;

  Record* first() const { return first_; }

  // Into the list, from the back, where a record with the same time limit as the others belongs.
  void add(Record& record, Clock::time_point deadline) {
    record.deadline = deadline;
    Record* before = last_;
    while (before && before->deadline > record.deadline) before = before->earlier;
    record.earlier = before;
    record.later = before ? before->later : first_;
    if (record.later) {
      record.later->earlier = &record;
    } else {
      last_ = &record;
    }
    if (before) {
      before->later = &record;
    } else {
      first_ = &record;
    }
    arm();
  }

  void remove(Record& record) {
    if (record.earlier) {
      record.earlier->later = record.later;
    } else {
      first_ = record.later;
    }
    if (record.later) {
      record.later->earlier = record.earlier;
    } else {
      last_ = record.earlier;
    }
    record.earlier = nullptr;
    record.later = nullptr;
  }

  // No timer any more: the loop is about to go.
  void stop() { timer_.reset(); }

 private:
  // Set for the earliest deadline. A timer that fires for an exchange that has ended meanwhile
  // finds nothing due and is set again.
  void arm() {
    if (!first_ || !timer_ || first_->deadline >= timerAt_) return;
    timerAt_ = first_->deadline;
    // Setting the time again cancels the wait already pending; its handler sees the abort.
    timer_->expires_at(timerAt_);
    timer_->async_wait([this, alive = std::weak_ptr(alive_)](const std::error_code& error) {
      if (alive.expired() || error) return;
      timerAt_ = Clock::time_point::max();
      const auto now = Clock::now();
      while (first_ && first_->deadline <= now) expire_(*first_);
      arm();
    });
  }

  std::optional<asio::steady_timer> timer_;
  // Gone with the list: a timer that fired just before finds it so.
  const std::shared_ptr<bool> alive_ = std::make_shared<bool>();
  const std::function<void(Record&)> expire_;
  // When the pending timer wait fires; max when none is pending.
  Clock::time_point timerAt_ = Clock::time_point::max();
  Record* first_ = nullptr;
  Record* last_ = nullptr;
};

}  // namespace velto::platform
