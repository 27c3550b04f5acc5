/*
 * Checks the block log by queueing appends with hand-picked times and reading back the text file
 * they produce. Appends wait in a queue until the virtual dispatch runs, so a test appends first,
 * then calls lines() or runUntilIdle(), and only then looks at the file or the key count. Time
 * comes in as an argument, so minutes pass without waiting. The tests cover the throttle per
 * application and name, the client lookup, and the limits on stored keys, queued appends and file
 * size.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "namesieve/lists/DNSBlockLogWriter.h"
#include "platform/fake/FakeClientApplications.h"
#include "platform/fake/VirtualDispatch.h"
#include "platform/system/Files.h"
#include "tests/support/TempDirectory.h"

namespace velto::namesieve {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// 2025-01-31T23:59:07Z. Adding 60 s gives 2025-02-01T00:00:07Z, so the throttled minute also
// crosses the end of a day and a month.
const auto kStart = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + 23h + 59min + 7s;

class DNSBlockLogWriterTest : public ::testing::Test {
 protected:
  // Runs the queued appends before reading, since they are not in the file until then. A missing
  // file reads as an empty string and gives no lines.
  std::vector<std::string> lines() {
    dispatch->runUntilIdle();
    std::vector<std::string> found;
    std::istringstream in(platform::files::readFile(dir / "dns-blocks.log").value_or(""));
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
  }

  velto::testing::TempDirectory dir;
  std::shared_ptr<platform::VirtualDispatch> dispatch =
      std::make_shared<platform::VirtualDispatch>();
  // Initialised from dispatch and dir, so it must stay declared after them.
  std::shared_ptr<DNSBlockLogWriter> writer = DNSBlockLogWriter::create(dispatch, dir.path());
};

TEST_F(DNSBlockLogWriterTest, WritesOneLinePerApplicationAndNamePerMinute) {
  for (int i = 0; i < 10; ++i) writer->append("ads.example", "com.example.App", kStart + i * 5s);
  // At 59.999 s the key is still throttled, at exactly 60 s it is not. The minute counts from the
  // last written line: if this suppressed append restarted it, the next one would be lost too.
  writer->append("ads.example", "com.example.App", kStart + 59s + 999ms);
  writer->append("ads.example", "com.example.App", kStart + 60s);
  EXPECT_THAT(lines(),
              ElementsAre("2025-01-31T23:59:07Z|com.example.App|App|ads.example|53|block",
                          "2025-02-01T00:00:07Z|com.example.App|App|ads.example|53|block"));
}

TEST_F(DNSBlockLogWriterTest, NamesTheApplicationOrUnknown) {
  writer->append("ads.example", "com.example.App", kStart);
  writer->append("ads.example", "com.other.Tool", kStart);
  writer->append("ads.example", std::nullopt, kStart);
  writer->append("ads.example", "", kStart + 1s);  // the same key as no application
  writer->append("ads.example", "nodots", kStart);
  // A path is shortened to its last component, and the dot inside that stays: python3.11, not 11.
  // The dotted identifiers above are cut after their last dot instead.
  writer->append("ads.example", "/usr/bin/python3.11", kStart);
  EXPECT_THAT(lines(), ElementsAre("2025-01-31T23:59:07Z|com.example.App|App|ads.example|53|block",
                                   "2025-01-31T23:59:07Z|com.other.Tool|Tool|ads.example|53|block",
                                   "2025-01-31T23:59:07Z|unknown|unknown|ads.example|53|block",
                                   "2025-01-31T23:59:07Z|nodots|nodots|ads.example|53|block",
                                   "2025-01-31T23:59:07Z|/usr/bin/python3.11|python3.11|"
                                   "ads.example|53|block"));
}

// The lookup is slow, so only lines that pass the throttle make one: a burst of one blocked name
// costs a single lookup however many queries it holds.
TEST_F(DNSBlockLogWriterTest, LooksTheClientUpOnlyForTheLinesItWrites) {
  auto applications = std::make_shared<platform::FakeClientApplications>();
  const auto dig = platform::FakeClientApplications::loopbackClient(40001);
  const auto gone = platform::FakeClientApplications::loopbackClient(40002);
  applications->setOwner(dig, "/usr/bin/dig");
  writer = DNSBlockLogWriter::create(dispatch, dir.path(), applications);
  for (int i = 0; i < 10; ++i) writer->append("ads.example", std::nullopt, kStart + i * 1s, dig);
  writer->append("gone.example", std::nullopt, kStart, gone);
  writer->append("named.example", "com.example.App", kStart, dig);
  writer->append("ads.example", std::nullopt, kStart + 60s, dig);
  EXPECT_THAT(lines(),
              ElementsAre("2025-01-31T23:59:07Z|/usr/bin/dig|dig|ads.example|53|block",
                          "2025-01-31T23:59:07Z|unknown|unknown|gone.example|53|block",
                          "2025-01-31T23:59:07Z|com.example.App|App|named.example|53|block",
                          "2025-02-01T00:00:07Z|/usr/bin/dig|dig|ads.example|53|block"));
  // Four lines but three lookups, because named.example came with its application. The owner of
  // dig is asked for again at 60 s, not reused from the first line.
  EXPECT_THAT(applications->asked(), ElementsAre(dig, gone, dig));
}

// The second append is -10 s old relative to the stored time, which is below a minute, so time
// stepping back adds no line.
TEST_F(DNSBlockLogWriterTest, AnEarlierTimeThanTheStoredOneIsThrottled) {
  writer->append("ads.example", "app", kStart + 10s);
  writer->append("ads.example", "app", kStart);
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(DNSBlockLogWriterTest, PrunesTheOldestKeyPastTwoThousand) {
  // These 2001 distinct keys span 2 s, so none is a minute old and the size limit alone decides.
  // They are all queued before the dispatch runs, which needs kMaxPending to be at least 2001.
  for (int i = 0; i <= 2000; ++i) {
    writer->append("n" + std::to_string(i) + ".example", "app", kStart + i * 1ms);
  }
  dispatch->runUntilIdle();
  EXPECT_EQ(writer->throttledKeyCountForTesting(), 2000u);
  // The oldest key was dropped, so it is written again; the newest is still throttled.
  writer->append("n2000.example", "app", kStart + 3s);
  writer->append("n0.example", "app", kStart + 3s);
  // The loop's 2001 lines plus the second one for n0.example.
  EXPECT_EQ(lines().size(), 2002u);
  EXPECT_EQ(lines().back(), "2025-01-31T23:59:10Z|app|app|n0.example|53|block");
}

TEST_F(DNSBlockLogWriterTest, PruningDropsEveryKeyOlderThanAMinuteFirst) {
  for (int i = 0; i < 1500; ++i) writer->append("old" + std::to_string(i), "app", kStart);
  // 1500 + 501 = 2001 keys pass the limit. The old ones are 61 s old by then and go together,
  // leaving 501; dropping just the oldest would leave 2000.
  for (int i = 0; i < 501; ++i) writer->append("new" + std::to_string(i), "app", kStart + 61s);
  dispatch->runUntilIdle();
  EXPECT_EQ(writer->throttledKeyCountForTesting(), 501u);
}

TEST_F(DNSBlockLogWriterTest, ABacklogPastItsLimitDropsTheNewestAppends) {
  // The dispatch does not run inside the loop, so the queue fills up. The names differ, so the
  // throttle plays no part and the ten missing lines are the last ten appended.
  for (std::size_t i = 0; i < DNSBlockLogWriter::kMaxPending + 10; ++i) {
    writer->append("n" + std::to_string(i) + ".example", "app", kStart);
  }
  const auto written = lines();
  ASSERT_EQ(written.size(), DNSBlockLogWriter::kMaxPending);
  EXPECT_EQ(written.back(), "2025-01-31T23:59:07Z|app|app|n" +
                                std::to_string(DNSBlockLogWriter::kMaxPending - 1) +
                                ".example|53|block");
  writer->append("later.example", "app", kStart);  // the queue has drained: logged again
  EXPECT_EQ(lines().size(), DNSBlockLogWriter::kMaxPending + 1);
}

TEST_F(DNSBlockLogWriterTest, KeepsTheFileUnderItsCap) {
  // A filler line is 100 bytes with its newline, so the loop stops at 5243 lines or 524,300 bytes,
  // 12 above 524,288.
  const std::string filler(99, 'x');
  std::string content;
  while (content.size() < 524'288 - 10) content += filler + "\n";
  ASSERT_TRUE(platform::files::writeAtomically(dir / "dns-blocks.log", content));
  writer->append("ads.example", "app", kStart);
  const auto all = lines();
  EXPECT_LE(platform::files::readFile(dir / "dns-blocks.log")->size(), 131'072u);
  EXPECT_EQ(all.back(), "2025-01-31T23:59:07Z|app|app|ads.example|53|block");
}

}  // namespace
}  // namespace velto::namesieve
