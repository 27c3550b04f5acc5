#include "shared/DateFormat.h"

#include <cstdio>

namespace velto::shared {

namespace {
using namespace std::chrono;
// 2001-01-01T00:00:00Z as seconds since the Unix epoch.
constexpr seconds kReferenceDate{978307200};
}  // namespace

std::string internetDateTime(system_clock::time_point time) {
  auto secs = floor<seconds>(time);
  auto days = floor<std::chrono::days>(secs);
  year_month_day date{days};
  hh_mm_ss clock{secs - days};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), long(clock.hours().count()),
                long(clock.minutes().count()), static_cast<long long>(clock.seconds().count()));
  return text;
}

double secondsSinceReferenceDate(system_clock::time_point time) {
  return duration<double>(time.time_since_epoch() - kReferenceDate).count();
}

}  // namespace velto::shared
