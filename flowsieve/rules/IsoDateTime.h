#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velto::flowsieve {

// A date of a rule document. Microseconds keep every four-digit year in range, which
// nanoseconds in 64 bits would not (they end in 2262).
using RuleDate = std::chrono::sys_time<std::chrono::microseconds>;

// Reads an internet date-time: "2025-03-01T12:00:00Z" or "2025-03-01T14:00:00+02:00".
//
// Also accepted, because the value is never used for filtering and a rejected date makes the
// whole rules document unreadable: a fraction of a second of any length after a ".", of which
// microseconds are kept (digits past the sixth are dropped, not rounded), a lower-case "t" or
// "z", and second 60 (a leap second, read as the first second of the next minute). A date
// without a time, an offset without its colon or a zone left out altogether is not accepted.
std::optional<RuleDate> parseIsoDateTime(std::string_view text);

// The UTC form with "Z", and a fraction only when there is one, so whole seconds come out as
// "2025-03-01T12:00:00Z". A moment whose UTC year has no four-digit form, but which the text
// form can still reach through a zone offset, is written with the offset (+23:59 or -23:59);
// anything further out is written as the nearest moment the text form can hold.
std::string formatIsoDateTime(RuleDate date);

}  // namespace velto::flowsieve
