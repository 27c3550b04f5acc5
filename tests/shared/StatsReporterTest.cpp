/*
 * Drives the stats reporters through their public calls and checks the results in the written JSON
 * file, the notification count and the log. Verdicts recorded on a reporter reach the file by a
 * five-second tick, by a flush queued at a multiple of fifty verdicts, or by the flush inside
 * stop(). A successful write is followed by a post, so the tests use the post count to tell how
 * many writes took place. Apart from the last test, time and queued work move when a test calls
 * advance or runUntilIdle, which makes the moment of a write exact.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "platform/Logger.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/fake/VirtualDispatch.h"
#include "platform/linux/core/AsioDispatch.h"
#include "platform/system/Files.h"
#include "shared/NotificationRegistry.h"
#include "shared/StatsReporter.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/VirtualServices.h"

namespace velto::shared {
namespace {

namespace files = platform::files;
using namespace std::chrono_literals;
using velto::testing::TempDirectory;

constexpr const char* kFile = "filter-stats.json";
// 2025-01-01T00:00:00Z is 757,382,400 s after 2001-01-01T00:00:00Z.
const auto kStart = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} + 250ms;

// The registry is built from the center, so the center has to stay declared before it.
class StatsReporterTest : public ::testing::Test, protected velto::testing::VirtualServices {
 protected:
  // Pinning the wall clock makes the date in the file predictable: a write at the first tick is
  // dated 757382400 + 0.25 + 5 = 757382405.25.
  void SetUp() override { dispatch->setWallClock(kStart); }

  // Returns the reporter unstarted, so a test can plant a file to restore, or record verdicts with
  // no timer running, before it calls start().
  std::shared_ptr<StatsReporter> makeReporter(const std::filesystem::path& directory) {
    return std::make_shared<FilterStatsReporter>(dispatch, registry, directory);
  }
  std::shared_ptr<StatsReporter> makeReporter() { return makeReporter(dir.path()); }

  std::optional<std::string> file() const { return files::readFile(dir / kFile); }
  // The count runs on for the whole test and across its reporters, so a test with several
  // reporters must allow for earlier posts.
  std::size_t posts() const {
    return center->postCountForTesting(StatsReporter::kUpdatedNotification);
  }
  // Records the blocked verdicts first, then the allowed ones, all on the calling thread and
  // without running the queue.
  void record(StatsReporter& reporter, int blocked, int allowed) {
    for (int i = 0; i < blocked; ++i) reporter.recordBlocked();
    for (int i = 0; i < allowed; ++i) reporter.recordAllowed();
  }

  TempDirectory dir;
  std::shared_ptr<platform::VirtualDispatch> dispatch =
      std::make_shared<platform::VirtualDispatch>();
  std::shared_ptr<platform::FakeNotificationCenter> center =
      std::make_shared<platform::FakeNotificationCenter>();
  std::shared_ptr<NotificationRegistry> registry = std::make_shared<NotificationRegistry>(center);
};

TEST_F(StatsReporterTest, WritesTheCompactThreeKeyFormatWithANumericDate) {
  auto reporter = makeReporter();
  reporter->start();
  // Five verdicts are far from fifty, so the write that follows can come from the tick alone.
  record(*reporter, 2, 3);
  dispatch->advance(5s);
  EXPECT_EQ(file(), R"({"blocked":2,"allowed":3,"updated":757382405.25})");
  EXPECT_EQ(posts(), 1u);
}

TEST_F(StatsReporterTest, FirstTickRewritesRestoredTotalsOnceAndLaterTicksWriteNothing) {
  // The keys are in another order than the reporter writes them, so restoring must go by name and
  // not by position.
  ASSERT_TRUE(files::writeAtomically(dir / kFile, R"({"updated":1.5,"allowed":7,"blocked":4})"));
  auto reporter = makeReporter();
  reporter->start();
  EXPECT_EQ(reporter->totalsForTesting(), std::make_pair(std::int64_t{4}, std::int64_t{7}));

  // One nanosecond short of the period: neither start() nor the restored totals may cause a write
  // before the tick itself.
  dispatch->advance(5s - 1ns);
  EXPECT_EQ(posts(), 0u);
  dispatch->advance(1ns);
  EXPECT_EQ(file(), R"({"blocked":4,"allowed":7,"updated":757382405.25})");
  EXPECT_EQ(posts(), 1u);

  // With the file gone, a needless rewrite would show up as a new file as well as an extra post.
  files::removeItem(dir / kFile);
  dispatch->advance(10s);  // two more ticks, totals unchanged
  EXPECT_EQ(file(), std::nullopt);
  EXPECT_EQ(posts(), 1u);
}

TEST_F(StatsReporterTest, EveryFiftiethVerdictRequestsAFlushAndTicksDoNotResetTheCount) {
  auto reporter = makeReporter();
  reporter->start();
  record(*reporter, 10, 20);
  dispatch->advance(5s);  // the tick writes 30
  ASSERT_EQ(posts(), 1u);

  // The tick wrote the 30 earlier verdicts but left them in the count, so 30 + 19 = 49 is still
  // one short of a request.
  record(*reporter, 0, 19);  // 49 since the last request
  dispatch->runUntilIdle();
  EXPECT_EQ(posts(), 1u);
  reporter->recordBlocked();  // the 50th, just after a tick
  dispatch->runUntilIdle();
  EXPECT_EQ(posts(), 2u);
  EXPECT_TRUE(file()->starts_with(R"({"blocked":11,"allowed":39,)")) << *file();

  // These bring the total to 99, again one short of the next multiple of fifty.
  record(*reporter, 0, 49);  // the count restarted at 0
  dispatch->runUntilIdle();
  EXPECT_EQ(posts(), 2u);
}

TEST_F(StatsReporterTest, UndecodableFilesAreIgnoredAtStart) {
  const char* documents[] = {
      R"({"blocked":4,"allowed":7,"updated":"2025-01-01T00:00:00Z"})",  // text date
      R"({"blocked":4,"allowed":7})",                                   // missing key
      R"({"blocked":4.5,"allowed":7,"updated":1})",                     // fractional total
      R"({"blocked":"4","allowed":7,"updated":1})",                     // text total
      R"([4,7,1])",
      "not json",
      "",
  };
  for (const char* document : documents) {
    ASSERT_TRUE(files::writeAtomically(dir / kFile, document));
    auto reporter = makeReporter();
    reporter->start();
    EXPECT_EQ(reporter->totalsForTesting(), std::make_pair(std::int64_t{0}, std::int64_t{0}))
        << document;
    // The totals are zero and nothing was recorded, yet the first tick still writes, which
    // replaces the undecodable document.
    dispatch->advance(5s);  // the first flush overwrites the file
    auto written = Snapshot::decode(file().value_or(""));
    ASSERT_TRUE(written) << document;
    EXPECT_EQ(written->blocked, 0);
    EXPECT_EQ(written->allowed, 0);
    reporter->stop();
  }
}

TEST_F(StatsReporterTest, AFailedWritePostsNothingAndTheNextTickRetries) {
  // The directory does not exist yet and the reporter does not create it, so writes fail until the
  // test does.
  auto directory = dir / "not-yet";
  auto reporter = makeReporter(directory);
  reporter->start();
  record(*reporter, 1, 0);
  dispatch->advance(5s);
  EXPECT_EQ(posts(), 0u);

  // No verdict is recorded in between: the retry depends on the failed write not having marked the
  // totals as written.
  std::filesystem::create_directory(directory);
  dispatch->advance(5s);
  EXPECT_EQ(posts(), 1u);
  EXPECT_TRUE(files::readFile(directory / kFile));
}

TEST_F(StatsReporterTest, AWriteThatKeepsFailingIsLoggedOnceUntilOneSucceeds) {
  std::mutex lock;
  std::vector<platform::LogRecord> records;
  // The sink is shared by the whole process and captures this test's locals by reference, so it
  // must be put back before they go out of scope.
  auto previous = platform::Logger::setSink([&](const platform::LogRecord& record) {
    std::lock_guard guard(lock);
    if (record.category == "stats") records.push_back(record);
  });
  auto directory = dir / "not-yet";
  auto reporter = makeReporter(directory);
  reporter->start();
  auto tick = [&] {
    record(*reporter, 1, 0);  // a change each time, so each tick tries to write
    dispatch->advance(5s);
  };
  // Hands over the records gathered so far and empties the list, so each check sees just what was
  // logged since the previous one.
  auto logged = [&] {
    std::lock_guard guard(lock);
    std::vector<std::pair<platform::LogLevel, std::string>> seen;
    for (const auto& r : records) seen.emplace_back(r.level, r.subsystem + " " + r.message);
    records.clear();
    return seen;
  };
  using platform::LogLevel;
  using Seen = std::vector<std::pair<LogLevel, std::string>>;
  const std::string failed =
      "com.tunmo.Velto.FlowSieve Could not write filter-stats.json, the totals shown are stale "
      "until it can be: <private>";

  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(logged(), (Seen{{LogLevel::error, failed}}));

  std::filesystem::create_directory(directory);
  tick();
  tick();
  EXPECT_EQ(logged(),
            (Seen{{LogLevel::info, "com.tunmo.Velto.FlowSieve Wrote filter-stats.json again"}}));

  // Failing again after a success must log a new error, which shows that the success re-armed the
  // message.
  std::filesystem::remove_all(directory);
  tick();
  tick();
  EXPECT_EQ(logged(), (Seen{{LogLevel::error, failed}}));
  platform::Logger::setSink(previous);
}

TEST_F(StatsReporterTest, StopFlushesBeforeReturningAndOnlyWhenTotalsChanged) {
  auto reporter = makeReporter();
  reporter->start();
  record(*reporter, 1, 1);
  // The clock has not moved and the queue has not been run, so the post can only come from a write
  // made within stop().
  reporter->stop();
  EXPECT_EQ(posts(), 1u);
  EXPECT_TRUE(file()->starts_with(R"({"blocked":1,"allowed":1,)")) << *file();

  // Restores 1 and 1 from the file; its first tick rewrites them, which accounts for the second
  // post.
  auto second = makeReporter();
  second->start();
  dispatch->advance(5s);
  ASSERT_EQ(posts(), 2u);
  second->stop();  // unchanged since the tick
  EXPECT_EQ(posts(), 2u);
  dispatch->advance(20s);  // the timer is gone
  EXPECT_EQ(posts(), 2u);
}

TEST_F(StatsReporterTest, PendingFlushOfADestroyedReporterDoesNothing) {
  auto reporter = makeReporter();
  record(*reporter, 50, 0);  // queues a flush
  // Drops the test's reference while the flush is still queued. A task that kept the reporter
  // alive would write the file here.
  reporter.reset();
  dispatch->runUntilIdle();
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(file(), std::nullopt);
}

// Verdicts are numbered across threads: the fiftieth asks for the write whichever thread counted
// it, so verdicts spread thinly over many threads reach the file before the next tick.
TEST_F(StatsReporterTest, EveryFiftiethVerdictAcrossThreadsRequestsAFlush) {
  struct Case {
    const char* name;
    int threads;
    int verdictsPerThread;
    std::size_t posts;
    std::optional<std::int64_t> written;  // "allowed" in the file: the sum of every thread so far
  };
  // The written sum depends on which thread reaches the fiftieth verdict. With 3 threads of 33 the
  // running totals are 33, 66 and 99: the second thread passes 50, its request runs after the join
  // and writes 66, and the last 33 wait.
  const Case cases[] = {
      {"56 over 8 threads", 8, 7, 1, 56},           {"50 over 5 threads", 5, 10, 1, 50},
      {"99 over 3 threads", 3, 33, 1, 66},          {"100 over 4 threads", 4, 25, 2, 100},
      {"49 over 7 threads", 7, 7, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps a reporter from restoring the totals of the case before.
    TempDirectory directory;
    auto reporter = makeReporter(directory.path());
    reporter->start();
    const auto before = posts();
    for (int t = 0; t < c.threads; ++t) {
      // One after another, each thread's request run before the next thread counts, so that two
      // requests are two writes.
      std::thread([&] { record(*reporter, 0, c.verdictsPerThread); }).join();
      dispatch->runUntilIdle();
    }
    EXPECT_EQ(posts() - before, c.posts) << c.name;
    const auto snapshot = Snapshot::decode(files::readFile(directory / kFile).value_or(""));
    EXPECT_EQ(snapshot ? std::optional(snapshot->allowed) : std::nullopt, c.written) << c.name;
    const std::int64_t total = c.threads * c.verdictsPerThread;
    EXPECT_EQ(reporter->totalsForTesting(), std::make_pair(std::int64_t{0}, total)) << c.name;
    // May write and post what is left, such as the 33 verdicts of the 99 case, which is why the
    // post count is read afresh for each case.
    reporter->stop();
  }
}

TEST_F(StatsReporterTest, ARequestMadeWhileOneWaitsJoinsIt) {
  auto reporter = makeReporter();
  // The reporter is not started, so the one pending task counted below is the flush and not a
  // tick.
  record(*reporter, 0, 150);  // three fiftieths while the queue does not run
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 1u);
  dispatch->runUntilIdle();
  EXPECT_EQ(posts(), 1u);
  EXPECT_TRUE(file()->starts_with(R"({"blocked":0,"allowed":150,)")) << *file();

  record(*reporter, 0, 50);  // the request has run: the next fiftieth asks again
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 1u);
  dispatch->runUntilIdle();
  EXPECT_EQ(posts(), 2u);
}

// Uses real threads and a real dispatcher in place of the virtual clock, so it checks final sums
// and no write times.
TEST(StatsReporterThreadsTest, ConcurrentRecordsAreAllCountedAndReachTheFile) {
  TempDirectory dir;
  auto center = std::make_shared<platform::FakeNotificationCenter>();
  auto reporter = std::make_shared<DNSStatsReporter>(std::make_shared<platform::AsioDispatch>(4),
                                                     std::make_shared<NotificationRegistry>(center),
                                                     dir.path());
  reporter->start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&reporter, t] {
      // Odd-numbered threads record allowed and even-numbered ones blocked: 4 threads of 1000 each
      // way give the 4000 and 4000 expected below.
      for (int i = 0; i < 1000; ++i) t % 2 ? reporter->recordAllowed() : reporter->recordBlocked();
    });
  }
  // Joining must come before stop(): a verdict recorded after the final flush would be missing
  // from the file.
  for (auto& thread : threads) thread.join();
  reporter->stop();
  auto snapshot = Snapshot::decode(files::readFile(dir / "dns-stats.json").value_or(""));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->blocked, 4000);
  EXPECT_EQ(snapshot->allowed, 4000);
}

}  // namespace
}  // namespace velto::shared
