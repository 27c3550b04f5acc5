#include "platform/Logger.h"

#include <gtest/gtest.h>

#include <vector>

namespace velto::platform {
namespace {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = Logger::setSink([this](const LogRecord& record) { records.push_back(record); });
  }
  void TearDown() override {
    Logger::setSink(previous_);
    Logger::setShowPrivate(false);
  }
  std::vector<LogRecord> records;

 private:
  LogSink previous_;
};

TEST_F(LoggerTest, TextIsPrivateByDefaultAndNumbersArePublic) {
  Logger::setShowPrivate(false);
  Logger log("com.tunmo.velto.NameSieve", "upstream");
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
  Logger("s", "c", std::make_shared<FixedClock>()).debug("no arguments {}");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].time.time_since_epoch(), std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(records[0].message, "no arguments {}");
}

}  // namespace
}  // namespace velto::platform
