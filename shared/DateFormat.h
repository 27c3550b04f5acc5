#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The dates of the shared directory's files, written and read in one place: the ISO 8601 internet
// date-time of logs, prompt requests and rule documents, and the number of the statistics files.
namespace velto::shared {

// A moment as the text form carries it. Microseconds keep every four-digit year in range, which
// nanoseconds in 64 bits would not (they end in 2262).
using IsoDateTime = std::chrono::sys_time<std::chrono::microseconds>;

// "2025-01-31T23:59:07Z": UTC, whole seconds (the fraction is dropped, not rounded).
std::string internetDateTime(std::chrono::system_clock::time_point time);

// Reads an internet date-time: "2025-03-01T12:00:00Z" or "2025-03-01T14:00:00+02:00".
//
// Also accepted, because a rule document's date is never used for filtering and a rejected date
// makes the whole document unreadable: a fraction of a second of any length after a ".", of which
// microseconds are kept (digits past the sixth are dropped, not rounded), a lower-case "t" or
// "z", and second 60 (a leap second, read as the first second of the next minute). A date
// without a time, an offset without its colon or a zone left out altogether is not accepted.
std::optional<IsoDateTime> parseIsoDateTime(std::string_view text);

// The UTC form with "Z", and a fraction only when there is one, so whole seconds come out as
// "2025-03-01T12:00:00Z". A moment whose UTC year has no four-digit form, but which the text
// form can still reach through a zone offset, is written with the offset (+23:59 or -23:59);
// anything further out is written as the nearest moment the text form can hold.
std::string formatIsoDateTime(IsoDateTime date);

// Seconds since 2001-01-01T00:00:00Z, with their fraction: how the statistics files store dates.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point time);

}  // namespace velto::shared
