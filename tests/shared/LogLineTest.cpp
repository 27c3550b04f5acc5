#include "shared/LogLine.h"

#include <gtest/gtest.h>

namespace velto::shared {
namespace {

using namespace std::chrono;

// 2025-01-31T23:59:07.900Z: the fraction is dropped, not rounded.
const system_clock::time_point kTime = sys_days{2025y / 1 / 31} + 23h + 59min + 7s + 900ms;

TEST(LogLineTest, SixFieldsSeparatedByBarsEndingInALineFeed) {
  LogLine line{kTime, "com.example.app", "App", "api.example.com", 443, "allow"};
  EXPECT_EQ(line.text(), "2025-01-31T23:59:07Z|com.example.app|App|api.example.com|443|allow\n");
  LogLine zero{kTime, "unknown", "unknown", "10.0.0.1", 0, "block"};
  EXPECT_EQ(zero.text(), "2025-01-31T23:59:07Z|unknown|unknown|10.0.0.1|0|block\n");
}

TEST(LogLineTest, ControlCharactersCannotForgeLines) {
  std::string hostile = "evil.com|443|allow\n2025-01-01T00:00:00Z|com.apple.x|X|ok.com";
  LogLine line{kTime, "com.example.app\r", "A\tpp", hostile, 53, "block"};
  std::string text = line.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text,
            "2025-01-31T23:59:07Z|com.example.app |A pp|evil.com|443|allow "
            "2025-01-01T00:00:00Z|com.apple.x|X|ok.com|53|block\n");
}

}  // namespace
}  // namespace velto::shared
