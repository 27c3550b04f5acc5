#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "flowsieve/decisions/ConnectionLogWriter.h"
#include "platform/linux/core/AsioDispatch.h"
#include "tests/flowsieve/filter/FilterFixture.h"

namespace velto::flowsieve {
namespace {

using namespace testing;
using velto::testing::TempDirectory;

class ConnectionLogWriterTest : public ::testing::Test {
 protected:
  TempDirectory dir;
  std::shared_ptr<platform::VirtualDispatch> dispatch =
      std::make_shared<platform::VirtualDispatch>();
  ConnectionLogWriter writer{dispatch, dir.path()};
};

TEST_F(ConnectionLogWriterTest, LinesKeepCallOrderAndCallTimeStamps) {
  writer.append("a.b.Editor", "Editor", "www.example.org", 443, RuleVerdict::allow);
  EXPECT_FALSE(files::exists(dir / "recent-connections.log"));  // nothing on the caller's thread
  dispatch->advance(1s);  // written a second later, stamped with the call time
  writer.append("unknown", "System", "10.0.0.1", 0, RuleVerdict::block);
  dispatch->setWallClock(dispatch->clock()->now() + 1h);  // queued before the clock jumped
  writer.append("x", "X", "h|i", 65535, RuleVerdict::ask);
  dispatch->advance(ConnectionLogWriter::kGatherTime);
  EXPECT_EQ(
      lines(dir / "recent-connections.log"),
      (std::vector<std::string>{"2025-01-01T00:00:00Z|a.b.Editor|Editor|www.example.org|443|allow",
                                "2025-01-01T00:00:01Z|unknown|System|10.0.0.1|0|block",
                                "2025-01-01T01:00:01Z|x|X|h|i|65535|ask"}));
}

// Entries gather for the gather time after the first one and go out in one write; the next entry
// starts the next gathering.
TEST_F(ConnectionLogWriterTest, EntriesGatherAndGoOutTogether) {
  auto file = dir / "recent-connections.log";
  writer.append("a", "A", "h", 1, RuleVerdict::allow);
  dispatch->advance(ConnectionLogWriter::kGatherTime / 2);
  writer.append("b", "B", "h", 2, RuleVerdict::block);
  dispatch->advance(ConnectionLogWriter::kGatherTime / 2 - 1ns);
  EXPECT_FALSE(files::exists(file));
  dispatch->advance(1ns);
  EXPECT_EQ(withoutTimes(lines(file)),
            (std::vector<std::string>{"a|A|h|1|allow", "b|B|h|2|block"}));
  writer.append("c", "C", "h", 3, RuleVerdict::allow);
  dispatch->advance(ConnectionLogWriter::kGatherTime - 1ns);
  EXPECT_EQ(lines(file).size(), 2u);
  writer.flush();  // without waiting
  dispatch->runUntilIdle();
  EXPECT_EQ(lines(file).size(), 3u);
}

TEST_F(ConnectionLogWriterTest, TheFileIsCutBackToWholeLinesPastOneMebibyte) {
  std::string name(200, 'n');
  for (int i = 0; i < 6000; ++i)
    writer.append("app", name, std::to_string(i), 1, RuleVerdict::allow);
  dispatch->advance(ConnectionLogWriter::kGatherTime);
  auto size = std::filesystem::file_size(dir / "recent-connections.log");
  EXPECT_LE(size, 1'048'576u);
  auto all = lines(dir / "recent-connections.log");
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(withoutTime(all.back()), "app|" + name + "|5999|1|allow");
  EXPECT_EQ(all.front().substr(0, 4), "2025");  // starts at a line start
}

TEST_F(ConnectionLogWriterTest, QueuedLinesAreWrittenAfterTheWriterIsGone) {
  auto shortLived = std::make_unique<ConnectionLogWriter>(dispatch, dir.path());
  shortLived->append("app", "App", "h", 1, RuleVerdict::allow);
  shortLived.reset();
  dispatch->runUntilIdle();
  EXPECT_EQ(lines(dir / "recent-connections.log").size(), 1u);
}

// Threads take turns appending while the writer runs on a real queue: every line is written, in
// the order of the calls, though each thread hands its entries over apart from the others.
TEST(ConnectionLogWriterThreadsTest, LinesFromTurnTakingThreadsKeepCallOrder) {
  constexpr int kThreads = 4;
  constexpr int kTurns = 2000;
  TempDirectory dir;
  auto dispatch = std::make_shared<platform::AsioDispatch>(2);
  ConnectionLogWriter writer(dispatch, dir.path());
  std::mutex lock;
  std::condition_variable next;
  int turn = 0;  // guarded by lock
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (;;) {
        std::unique_lock guard(lock);
        next.wait(guard, [&] { return turn >= kTurns || turn % kThreads == t; });
        if (turn >= kTurns) return;
        writer.append("app", "App", std::to_string(turn), 1, RuleVerdict::allow);
        ++turn;
        next.notify_all();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  writer.flush();
  writer.logQueue()->sync([] {});
  std::vector<std::string> expected;
  for (int i = 0; i < kTurns; ++i) expected.push_back("app|App|" + std::to_string(i) + "|1|allow");
  EXPECT_EQ(withoutTimes(lines(dir / "recent-connections.log")), expected);
}

}  // namespace
}  // namespace velto::flowsieve
