#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/DNSProxy.h"

// Scripted DNS-proxy flows for unit tests. A test decides when and how each open and read
// completes; writes are recorded and complete at once (with a set error) or, once held, when the
// test says.
// Every call is recorded under a lock, and a test waits for a condition with a deadline, since
// upstream replies arrive on other threads.
namespace velto::platform {

class FakeFlowEndpoint final : public FlowEndpoint {
 public:
  explicit FakeFlowEndpoint(std::string name) : name_(std::move(name)) {}
  std::string description() const override { return name_; }

 private:
  std::string name_;
};

struct CloseCall {
  enum class Side { read, write };
  Side side;
  std::optional<FlowError> error;
};

// What the fakes share: the open, the closes, the source application, the pending read, the
// writes, and waiting. `Write` is what one write records.
template <class Base, class Write>
class FakeFlowCommon : public Base {
 public:
  using ReadCompletion = typename Base::ReadCompletion;

  static constexpr std::chrono::seconds kDeadline{10};

  explicit FakeFlowCommon(std::optional<std::string> sourceApp = std::nullopt)
      : sourceApp_(std::move(sourceApp)) {}

  void open(FlowCompletion completion) override {
    std::unique_lock lock(mutex_);
    if (!openResult_) {
      pendingOpen_ = std::move(completion);
      changed_.notify_all();
      return;
    }
    auto result = *openResult_;
    lock.unlock();
    completion(result);
  }

  void closeRead(std::optional<FlowError> error) override {
    recordClose(CloseCall::Side::read, error);
  }
  void closeWrite(std::optional<FlowError> error) override {
    recordClose(CloseCall::Side::write, error);
  }
  std::optional<std::string> sourceAppSigningIdentifier() const override { return sourceApp_; }
  // Whatever the endpoint, the socket set with setClientSocket.
  std::optional<ClientSocket> clientSocket(const FlowEndpoint*) const override {
    std::lock_guard guard(mutex_);
    return clientSocket_;
  }
  void setClientSocket(std::optional<ClientSocket> socket) {
    std::lock_guard guard(mutex_);
    clientSocket_ = socket;
  }

  // Opens complete at once with this result (no value: success) instead of waiting for
  // completeOpen.
  void setOpenResult(std::optional<FlowError> result) {
    std::lock_guard guard(mutex_);
    openResult_ = std::optional<std::optional<FlowError>>(std::move(result));
  }
  void completeOpen(std::optional<FlowError> error) {
    FlowCompletion completion;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kDeadline, [&] { return bool(pendingOpen_); });
      completion = std::exchange(pendingOpen_, nullptr);
    }
    if (completion) completion(std::move(error));
  }

  std::vector<CloseCall> closes() const {
    std::lock_guard guard(mutex_);
    return closes_;
  }

  // True once `condition` holds (checked under the lock whenever the fake changes).
  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, condition);
  }
  bool waitForCloses(std::size_t count) {
    return waitFor([&] { return closes_.size() >= count; });
  }

  int readCount() const {
    std::lock_guard guard(mutex_);
    return readCount_;
  }
  bool hasPendingRead() const {
    std::lock_guard guard(mutex_);
    return bool(pendingRead_);
  }
  bool waitForPendingRead() {
    return waitFor([&] { return bool(pendingRead_); });
  }

  // Writes wait for completeWrite instead of completing at once.
  void holdWrites() {
    std::lock_guard guard(mutex_);
    holdWrites_ = true;
  }
  // Completes the oldest held write.
  bool completeWrite(std::optional<FlowError> error = std::nullopt) {
    FlowCompletion completion;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, kDeadline, [&] { return !heldWrites_.empty(); })) return false;
      completion = std::move(heldWrites_.front());
      heldWrites_.pop_front();
    }
    completion(std::move(error));
    return true;
  }
  // Writes that are not held complete with this error.
  void setWriteError(std::optional<FlowError> error) {
    std::lock_guard guard(mutex_);
    writeError_ = std::move(error);
  }
  std::vector<Write> writes() const {
    std::lock_guard guard(mutex_);
    return writes_;
  }
  bool waitForWrites(std::size_t count) {
    return waitFor([&] { return writes_.size() >= count; });
  }

  // Drops the pending read and the held writes without completing them: the session they hold
  // goes with them.
  void releasePending() {
    ReadCompletion dropped;
    std::deque<FlowCompletion> droppedWrites;
    std::lock_guard guard(mutex_);
    dropped.swap(pendingRead_);
    droppedWrites.swap(heldWrites_);
  }

 protected:
  void takeRead(ReadCompletion completion) {
    std::lock_guard guard(mutex_);
    ++readCount_;
    pendingRead_ = std::move(completion);
    changed_.notify_all();
  }

  // Waits for the session's pending read and completes it with `results`.
  template <class... Results>
  bool completeRead(Results&&... results) {
    ReadCompletion completion;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, kDeadline, [&] { return bool(pendingRead_); })) return false;
      completion = std::exchange(pendingRead_, nullptr);
    }
    completion(std::forward<Results>(results)...);
    return true;
  }

  void takeWrite(Write write, FlowCompletion completion) {
    std::optional<FlowError> result;
    {
      std::lock_guard guard(mutex_);
      writes_.push_back(std::move(write));
      changed_.notify_all();
      if (holdWrites_) {
        heldWrites_.push_back(std::move(completion));
        return;
      }
      result = writeError_;
    }
    completion(std::move(result));
  }

 private:
  void recordClose(CloseCall::Side side, std::optional<FlowError> error) {
    std::lock_guard guard(mutex_);
    closes_.push_back({side, std::move(error)});
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  const std::optional<std::string> sourceApp_;
  std::optional<std::optional<FlowError>> openResult_ = std::optional<FlowError>();
  FlowCompletion pendingOpen_;
  std::vector<CloseCall> closes_;
  std::optional<ClientSocket> clientSocket_;
  ReadCompletion pendingRead_;
  int readCount_ = 0;
  std::vector<Write> writes_;
  bool holdWrites_ = false;
  std::deque<FlowCompletion> heldWrites_;
  std::optional<FlowError> writeError_;
};

struct FakeDatagramWrite {
  std::vector<Bytes> datagrams;
  DatagramFlow::Endpoints endpoints;
};

class FakeDatagramFlow final : public FakeFlowCommon<DatagramFlow, FakeDatagramWrite> {
 public:
  using Write = FakeDatagramWrite;

  using FakeFlowCommon::FakeFlowCommon;

  void readDatagrams(ReadCompletion completion) override { takeRead(std::move(completion)); }

  void writeDatagrams(std::vector<Bytes> datagrams, Endpoints endpoints,
                      FlowCompletion completion) override {
    takeWrite({std::move(datagrams), std::move(endpoints)}, std::move(completion));
  }

  // Waits for the session's pending read and completes it.
  bool deliver(std::optional<std::vector<Bytes>> datagrams, std::optional<Endpoints> endpoints,
               std::optional<FlowError> error = std::nullopt) {
    return completeRead(std::move(datagrams), std::move(endpoints), std::move(error));
  }
  bool endOfData() { return deliver(std::nullopt, std::nullopt); }
};

class FakeStreamFlow final : public FakeFlowCommon<StreamFlow, Bytes> {
 public:
  using FakeFlowCommon::FakeFlowCommon;

  void readData(ReadCompletion completion) override { takeRead(std::move(completion)); }

  void writeData(Bytes data, FlowCompletion completion) override {
    takeWrite(std::move(data), std::move(completion));
  }

  // Waits for the session's pending read and completes it.
  bool deliver(std::optional<Bytes> data, std::optional<FlowError> error = std::nullopt) {
    return completeRead(std::move(data), std::move(error));
  }
  bool endOfData() { return deliver(std::nullopt); }
};

// A flow that is neither datagrams nor a stream.
class FakeOtherFlow final : public Flow {
 public:
  void open(FlowCompletion completion) override { completion(std::nullopt); }
  void closeRead(std::optional<FlowError>) override {}
  void closeWrite(std::optional<FlowError>) override {}
  std::optional<std::string> sourceAppSigningIdentifier() const override { return std::nullopt; }
};

class FakeDNSSettingsSource final : public DNSSettingsSource {
 public:
  explicit FakeDNSSettingsSource(std::optional<std::vector<DNSSettings>> settings = std::nullopt)
      : settings_(std::move(settings)) {}

  std::optional<std::vector<DNSSettings>> systemDNSSettings() const override {
    std::lock_guard guard(mutex_);
    return settings_;
  }
  void set(std::optional<std::vector<DNSSettings>> settings) {
    std::lock_guard guard(mutex_);
    settings_ = std::move(settings);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<DNSSettings>> settings_;
};

}  // namespace velto::platform
