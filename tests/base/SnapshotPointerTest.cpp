/*
 * Checks that a pointer shared between threads hands out its current value through get and takes a
 * new one through set. One test follows the lifetime of a replaced object, one uses latches to
 * place a read on each side of a set within one thread, and the last runs six readers against a
 * writer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "base/SnapshotPointer.h"

namespace velto::base {
namespace {

TEST(SnapshotPointerTest, AfterASetOnlyTheCopiesReadersHoldKeepTheOldValue) {
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first;
  // After this move the test itself has only the weak `watch`, so the object lives just as long as
  // the pointer or a reader's copy holds it.
  SnapshotPointer<int> pointer(std::move(first));
  std::shared_ptr<int> held;
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&pointer, &held, r] {
      auto seen = pointer.get();
      EXPECT_EQ(*seen, 1);
      // Reader 0 alone writes `held`, so the threads do not race on it, and the join makes the
      // write visible to the test.
      if (r == 0) held = seen;
    });
  }
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(*pointer.get(), 1);

  pointer.set(std::make_shared<int>(2));
  EXPECT_EQ(*pointer.get(), 2);
  EXPECT_FALSE(watch.expired()) << "a reader's copy keeps the old value";
  EXPECT_EQ(*held, 1);
  held.reset();
  EXPECT_TRUE(watch.expired()) << "the threads' own references outlived the set";

  pointer.set(nullptr);
  EXPECT_EQ(pointer.get(), nullptr);
}

TEST(SnapshotPointerTest, AThreadThatReadBeforeASetReadsTheNewValueAfterIt) {
  SnapshotPointer<int> pointer(std::make_shared<int>(1));
  std::latch firstRead(1), replaced(1);
  int before = 0, after = 0;
  std::thread reader([&] {
    before = *pointer.get();
    firstRead.count_down();
    replaced.wait();
    after = *pointer.get();
  });
  firstRead.wait();
  pointer.set(std::make_shared<int>(2));
  replaced.count_down();
  reader.join();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 2);
}

// Values are whole, and no reader ever goes back to an older value than one it has seen.
TEST(SnapshotPointerTest, ConcurrentReadersSeeWholeValuesInOrder) {
  using Value = const std::vector<int>;
  SnapshotPointer<Value> pointer(std::make_shared<Value>(8, 0));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, backwards{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done) {
        auto seen = pointer.get();
        // A version is eight equal numbers, so an element unlike the front would come from another
        // version. Each comparison adds 0 or 1.
        for (int element : *seen) torn += element != seen->front();
        backwards += seen->front() < last;
        last = seen->front();
      }
    });
  }
  for (int version = 1; version <= 3000; ++version) {
    pointer.set(std::make_shared<Value>(8, version));
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(pointer.get()->front(), 3000);
}

}  // namespace
}  // namespace velto::base
