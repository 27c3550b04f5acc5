/*
 * Numbers threads from 0 in the order they first ask; each keeps its number.
 */
#include "shared/ThreadShards.h"

#include <atomic>

namespace velto::shared {

std::size_t threadNumber() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace velto::shared
