#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <new>

namespace velto::base {

// A small number fixed for the life of the calling thread: threads are numbered in the order in
// which they first ask, so the first few threads of a process get distinct numbers. Inline, so
// that the platform layer's header-only users of shards need no library.
inline std::size_t threadNumber() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

// One T per thread (threads beyond N share, in turn), each on its own cache lines, so that
// threads working at once write no line another thread writes. Whatever a shard holds that more
// than one thread may touch needs its own guard: a thread owns its shard only while no more
// than N threads have asked.
template <class T, std::size_t N = 64>
class ThreadShards {
 public:
  static constexpr std::size_t kCount = N;

  T& local() { return shards_[threadNumber() % N].value; }
  const T& local() const { return shards_[threadNumber() % N].value; }

  template <class F>
  void forEach(F&& f) {
    for (auto& shard : shards_) f(shard.value);
  }
  template <class F>
  void forEach(F&& f) const {
    for (const auto& shard : shards_) f(shard.value);
  }

 private:
  // 128 bytes: adjacent-line prefetching pairs lines.
  struct alignas(128) Shard {
    T value{};
  };
  std::array<Shard, N> shards_;
};

}  // namespace velto::base
