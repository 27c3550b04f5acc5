/*
 * Checks how a log call turns into a record and how a record turns into a line of text. The
 * fixture puts its own sink in place of the process-wide one, so each message logged by a test
 * lands in a vector that the test can inspect. The formatting test needs no sink: it builds
 * records by hand and passes them to formatLogLine.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/Logger.h"

namespace velto::platform {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // setSink hands back the sink it replaces. The new one captures this, so TearDown has to put
    // the old one back before the fixture is destroyed.
    previous_ = Logger::setSink([this](const LogRecord& record) { records.push_back(record); });
  }
  void TearDown() override {
    Logger::setSink(previous_);
    // The flag is shared by all loggers in the process, so a test that turned it on must not leave
    // it on for the next.
    Logger::setShowPrivate(false);
  }
  std::vector<LogRecord> records;

 private:
  LogSink previous_;
};

TEST_F(LoggerTest, TextIsPrivateByDefaultAndNumbersArePublic) {
  Logger::setShowPrivate(false);
  Logger log("com.tunmo.velto.NameSieve", "upstream");
  // The address shows because publicValue marks it, 2500 because it is a number; the unmarked
  // string becomes <private>.
  log.error("query to {} failed after {} ms: {}", publicValue("192.0.2.1"), 2500,
            std::string("connection refused"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].subsystem, "com.tunmo.velto.NameSieve");
  EXPECT_EQ(records[0].category, "upstream");
  EXPECT_EQ(records[0].message, "query to 192.0.2.1 failed after 2500 ms: <private>");
}

TEST_F(LoggerTest, PrivateValuesShowWhenAskedFor) {
  Logger::setShowPrivate(true);
  Logger("s", "c").info("loaded {} names from {}", 3, std::string("hosts"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "loaded 3 names from hosts");
}

TEST_F(LoggerTest, StampsComeFromTheGivenClock) {
  struct FixedClock final : Clock {
    std::chrono::nanoseconds uptime() const override { return {}; }
    std::chrono::system_clock::time_point now() const override {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    }
  };
  // Without arguments the text is not treated as a format, so its braces come through unchanged.
  Logger("s", "c", std::make_shared<FixedClock>()).debug("no arguments {}");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].time.time_since_epoch(), std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(records[0].message, "no arguments {}");
}

TEST(LogLineTest, TheJournalFormCarriesThePriorityAndNoTimeOfItsOwn) {
  const auto time =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'042));
  struct Case {
    LogLevel level;
    const char* timestamped;
    const char* journal;
  };
  // The journal form starts with the syslog priority in angle brackets: 3 for error, 6 for info, 7
  // for debug. The 42 ms past the full second appear as .042 in the timestamped form.
  const Case cases[] = {
      {LogLevel::error, "2023-11-14T22:13:20.042Z error s/c went wrong\n", "<3>s/c went wrong\n"},
      {LogLevel::info, "2023-11-14T22:13:20.042Z info s/c went wrong\n", "<6>s/c went wrong\n"},
      {LogLevel::debug, "2023-11-14T22:13:20.042Z debug s/c went wrong\n", "<7>s/c went wrong\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(logLevelName(c.level));
    LogRecord record{time, c.level, "s", "c", "went wrong"};
    EXPECT_EQ(formatLogLine(record, LogLineFormat::timestamped), c.timestamped);
    EXPECT_EQ(formatLogLine(record, LogLineFormat::journal), c.journal);
  }
}

}  // namespace
}  // namespace velto::platform
