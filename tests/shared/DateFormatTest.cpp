#include <gtest/gtest.h>

#include "shared/DateFormat.h"

namespace velto::shared {
namespace {

using namespace std::chrono;

IsoDateTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, microseconds sub = {}) {
  return IsoDateTime(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         sub;
}

struct Accepted {
  const char* text;
  IsoDateTime expected;
};

TEST(DateFormatTest, ReadsInternetDateTimes) {
  const Accepted cases[] = {
      {"2025-03-01T12:00:00Z", utc(2025, 3, 1, 12, 0, 0)},
      {"2025-03-01T14:00:00+02:00", utc(2025, 3, 1, 12, 0, 0)},
      {"2025-03-01T06:30:00-05:30", utc(2025, 3, 1, 12, 0, 0)},
      {"2025-03-01T00:30:00+01:00", utc(2025, 2, 28, 23, 30, 0)},
      {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59)},
      // Our own choices: fractions, lower-case designators, the leap second.
      {"2025-03-01T12:00:00.5Z", utc(2025, 3, 1, 12, 0, 0, milliseconds(500))},
      {"2025-03-01T12:00:00.123456789Z", utc(2025, 3, 1, 12, 0, 0, microseconds(123456))},
      {"2025-03-01t12:00:00z", utc(2025, 3, 1, 12, 0, 0)},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0, 0)},
      {"0000-01-01T00:00:00Z", utc(0, 1, 1, 0, 0, 0)},
      {"9999-12-31T23:59:59Z", utc(9999, 12, 31, 23, 59, 59)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseIsoDateTime(c.text), c.expected) << c.text;
  }
}

TEST(DateFormatTest, RefusesEverythingElse) {
  const char* cases[] = {
      "",
      "2025-03-01",                 // a date without a time
      "1740830400",                 // a bare number
      "2025-03-01T12:00:00",        // no zone
      "2025-03-01T12:00Z",          // no seconds
      "2025-03-01 12:00:00Z",       // space instead of T
      "2025-03-01T12:00:00+0200",   // offset without its colon
      "2025-03-01T12:00:00+02",     // offset without minutes
      "2025-03-01T12:00:00+24:00",  // offset hours out of range
      "2025-03-01T12:00:00+02:60",  // offset minutes out of range
      "2025-03-01T12:00:00.Z",      // a dot without digits
      "2025-02-29T12:00:00Z",       // not a leap year
      "2025-13-01T12:00:00Z",       // month 13
      "2025-00-01T12:00:00Z",       // month 0
      "2025-03-00T12:00:00Z",       // day 0
      "2025-03-01T24:00:00Z",       // hour 24
      "2025-03-01T12:60:00Z",       // minute 60
      "2025-03-01T12:00:61Z",       // second 61
      "2025-03-01T12:00:00ZZ",      // trailing text
      "2025-03-01T12:00:00Z ",      // trailing space
      " 2025-03-01T12:00:00Z",      // leading space
      "+2025-03-01T12:00:00Z",      // signed year
      "20250-03-01T12:00:00Z",      // five-digit year
      "2025-3-01T12:00:00Z",        // one-digit month
      "２０２５-03-01T12:00:00Z",   // digits that are not ASCII
  };
  for (const char* text : cases) {
    EXPECT_EQ(parseIsoDateTime(text), std::nullopt) << text;
  }
}

TEST(DateFormatTest, WritesUtcWithAFractionOnlyWhenThereIsOne) {
  EXPECT_EQ(formatIsoDateTime(utc(2025, 3, 1, 12, 0, 0)), "2025-03-01T12:00:00Z");
  EXPECT_EQ(formatIsoDateTime(utc(2025, 3, 1, 12, 0, 0, milliseconds(250))),
            "2025-03-01T12:00:00.25Z");
  EXPECT_EQ(formatIsoDateTime(utc(2025, 3, 1, 12, 0, 0, microseconds(1))),
            "2025-03-01T12:00:00.000001Z");
}

TEST(DateFormatTest, EveryReadableDateIsWrittenSoThatItReadsBackTheSame) {
  const char* cases[] = {
      "0000-01-01T00:00:00+23:59",         // UTC falls in year -1
      "9999-12-31T23:59:59.999999-23:59",  // UTC falls in year 10000
      "2025-03-01T14:00:00.000100+02:00",
      "1969-12-31T23:59:59.999999Z",
  };
  for (const char* text : cases) {
    auto date = parseIsoDateTime(text);
    ASSERT_TRUE(date) << text;
    EXPECT_EQ(parseIsoDateTime(formatIsoDateTime(*date)), date) << text;
  }
}

TEST(DateFormatTest, MomentsBeyondTheTextFormAreWrittenAsTheNearestOne) {
  EXPECT_EQ(formatIsoDateTime(utc(-5, 1, 1, 0, 0, 0)), "0000-01-01T00:00:00+23:59");
  EXPECT_EQ(formatIsoDateTime(utc(20000, 1, 1, 0, 0, 0)), "9999-12-31T23:59:59.999999-23:59");
}

TEST(DateFormatTest, LogDatesAreWholeUtcSecondsThatReadBackAsThatSecond) {
  struct Case {
    system_clock::time_point time;
    const char* text;
  };
  const Case cases[] = {
      {sys_days(2025y / January / 31) + 23h + 59min + 7s + 999ms, "2025-01-31T23:59:07Z"},
      {sys_days(2001y / January / 1), "2001-01-01T00:00:00Z"},
      // Before the epoch the fraction still goes down, to the earlier second.
      {sys_days(1969y / December / 31) + 23h + 59min + 59s + 1ns, "1969-12-31T23:59:59Z"},
      {sys_days(1970y / January / 1) - 1ns, "1969-12-31T23:59:59Z"},
      {sys_days(2262y / January / 1), "2262-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internetDateTime(c.time), c.text);
    EXPECT_EQ(parseIsoDateTime(c.text), time_point_cast<microseconds>(floor<seconds>(c.time)))
        << c.text;
  }
}

TEST(DateFormatTest, StatisticsDatesCountSecondsFromTheStartOf2001) {
  EXPECT_EQ(secondsSinceReferenceDate(sys_days(2001y / January / 1)), 0.0);
  EXPECT_EQ(secondsSinceReferenceDate(sys_days(2001y / January / 2) + 500ms), 86400.5);
  EXPECT_EQ(secondsSinceReferenceDate(sys_days(2000y / December / 31)), -86400.0);
}

}  // namespace
}  // namespace velto::shared
