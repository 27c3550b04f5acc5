/*
 * Converts between moments in time and their text or numeric forms. Parsing runs a cursor through
 * the text: small readers each take one piece at `pos` and advance it past what they matched, and
 * the caller gives up at the first piece that fails. The result is always UTC, since the zone
 * offset is subtracted at the end. Both writers share one routine that prints a moment's calendar
 * fields as they are, so the caller applies any offset first and appends the matching zone text.
 */
#include "shared/DateFormat.h"

#include <algorithm>
#include <cstdio>

namespace velto::shared {

namespace {

using namespace std::chrono;

// 2001-01-01T00:00:00Z as seconds since the Unix epoch.
constexpr seconds kReferenceDate{978307200};

// Reads exactly `count` ASCII digits at `pos`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& pos, int count) {
  // `pos` must not be past the end, or this unsigned subtraction would wrap. Callers keep to that
  // because `pos` only moves over characters already matched.
  if (text.size() - pos < static_cast<std::size_t>(count)) return std::nullopt;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool literal(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

// A failed `literal` leaves `pos` alone, so the second try looks at the same character.
bool oneOf(std::string_view text, std::size_t& pos, char upper, char lower) {
  return literal(text, pos, upper) || literal(text, pos, lower);
}

// The fraction after a ".", truncated to microseconds.
std::optional<microseconds> fraction(std::string_view text, std::size_t& pos) {
  std::size_t start = pos;
  std::int64_t micros = 0;
  int kept = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // Digits past the sixth are consumed but not added, so a fraction of any length neither
    // overflows `micros` nor stops the parse.
    if (kept < 6) {
      micros = micros * 10 + (text[pos] - '0');
      ++kept;
    }
    ++pos;
  }
  if (pos == start) return std::nullopt;
  // Scales a short fraction up to microseconds: "5" is padded five times and becomes 500000.
  for (; kept < 6; ++kept) micros *= 10;
  return microseconds(micros);
}

// The zone designator as the offset to subtract from local time to reach UTC.
std::optional<minutes> zone(std::string_view text, std::size_t& pos) {
  if (oneOf(text, pos, 'Z', 'z')) return minutes(0);
  int sign = 0;
  if (literal(text, pos, '+')) {
    sign = 1;
  } else if (literal(text, pos, '-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  auto hh = digits(text, pos, 2);
  if (!hh || !literal(text, pos, ':')) return std::nullopt;
  auto mm = digits(text, pos, 2);
  if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
  // "+02:00" gives 120 and "-05:30" gives -330; the sign covers the minutes as well as the hours.
  return minutes(sign * (*hh * 60 + *mm));
}

// The largest offset `zone` accepts, so what is written with it can be read back.
constexpr minutes kWidestOffset = hours(23) + minutes(59);

// The date and time of day of `local`, and its fraction without trailing zeros when it has one.
void appendLocal(std::string& out, IsoDateTime local) {
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> time{local - day};
  char buffer[40];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d",
                        static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                        static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                        static_cast<int>(time.minutes().count()),
                        static_cast<int>(time.seconds().count()));
  out.append(buffer, static_cast<std::size_t>(n));
  auto micros = time.subseconds().count();
  // Without this return a zero fraction would lose all its digits below and leave a bare ".".
  if (micros == 0) return;
  n = std::snprintf(buffer, sizeof buffer, ".%06d", static_cast<int>(micros));
  std::string_view digitsText(buffer, static_cast<std::size_t>(n));
  // 250000 microseconds print as ".250000" and are cut to ".25"; leading zeros stay, as in
  // ".000001".
  out.append(digitsText.substr(0, digitsText.find_last_not_of('0') + 1));
}

}  // namespace

std::string internetDateTime(system_clock::time_point time) {
  // The system clock's years (1677 to 2262) all have the four-digit UTC form.
  std::string out;
  // `floor` goes to the earlier second even before 1970, where a plain cast would round towards
  // zero.
  appendLocal(out, floor<seconds>(time));
  out += 'Z';
  return out;
}

std::optional<IsoDateTime> parseIsoDateTime(std::string_view text) {
  std::size_t pos = 0;
  auto yyyy = digits(text, pos, 4);
  if (!yyyy || !literal(text, pos, '-')) return std::nullopt;
  auto mo = digits(text, pos, 2);
  if (!mo || !literal(text, pos, '-')) return std::nullopt;
  auto dd = digits(text, pos, 2);
  if (!dd || !oneOf(text, pos, 'T', 't')) return std::nullopt;
  auto hh = digits(text, pos, 2);
  if (!hh || !literal(text, pos, ':')) return std::nullopt;
  auto mi = digits(text, pos, 2);
  if (!mi || !literal(text, pos, ':')) return std::nullopt;
  auto ss = digits(text, pos, 2);
  if (!ss) return std::nullopt;
  microseconds sub{0};
  if (literal(text, pos, '.')) {
    auto read = fraction(text, pos);
    if (!read) return std::nullopt;
    sub = *read;
  }
  auto offset = zone(text, pos);
  // Text left over after the zone makes the whole date invalid.
  if (!offset || pos != text.size()) return std::nullopt;

  year_month_day ymd{year(*yyyy), month(static_cast<unsigned>(*mo)),
                     day(static_cast<unsigned>(*dd))};
  // `ok` rejects days such as February 30, which `sys_days` would otherwise carry into March.
  if (!ymd.ok() || *hh > 23 || *mi > 59 || *ss > 60) return std::nullopt;
  // 14:00 at +02:00 becomes 12:00 UTC. Second 60 needs no special case, as the sum carries it into
  // the next minute, and into the next day after 23:59.
  return IsoDateTime(sys_days(ymd)) + hours(*hh) + minutes(*mi) + seconds(*ss) + sub - *offset;
}

std::string formatIsoDateTime(IsoDateTime date) {
  // 0000-01-01T00:00:00+23:59 and 9999-12-31T23:59:59.999999-23:59.
  constexpr IsoDateTime kFirst = IsoDateTime(sys_days(year(0) / January / 1)) - kWidestOffset;
  constexpr IsoDateTime kLast =
      IsoDateTime(sys_days(year(10000) / January / 1)) - microseconds(1) + kWidestOffset;
  // Clamping comes first, so that the shifts below always land in a year from 0 to 9999.
  date = std::clamp(date, kFirst, kLast);
  std::string out;
  int utcYear = static_cast<int>(year_month_day{floor<days>(date)}.year());
  if (utcYear < 0) {
    // The shifted fields and the offset text cancel out: 23:59 is added here and subtracted again
    // by `parseIsoDateTime`.
    appendLocal(out, date + kWidestOffset);
    out += "+23:59";
  } else if (utcYear > 9999) {
    appendLocal(out, date - kWidestOffset);
    out += "-23:59";
  } else {
    appendLocal(out, date);
    out += 'Z';
  }
  return out;
}

double secondsSinceReferenceDate(system_clock::time_point time) {
  // Negative for moments before 2001. The subtraction is done in whole clock ticks, before the
  // conversion to floating point.
  return duration<double>(time.time_since_epoch() - kReferenceDate).count();
}

}  // namespace velto::shared
