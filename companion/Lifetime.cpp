/*
 * Parses the durations people type into a Lifetime, tells when one is over and puts it into words.
 * Durations become a fixed point in time when parsed, so later checks need just the current time
 * and whether a companion runs.
 */
#include "companion/Lifetime.h"

#include <charconv>
#include <cstdint>

#include "shared/DateFormat.h"

namespace velto::companion {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kLongest = std::chrono::days(3653);

}  // namespace

bool Lifetime::isOver(std::chrono::system_clock::time_point now, bool companionRunning) const {
  // The moment of expiry itself already counts as over.
  if (expires && *expires <= now) return true;
  return whileCompanionRuns && !companionRunning;
}

std::string Lifetime::describe() const {
  if (whileCompanionRuns) return "until the companion stops";
  if (expires) return "until " + shared::internetDateTime(*expires);
  return "forever";
}

std::optional<Lifetime> parseLifetime(std::string_view text,
                                      std::chrono::system_clock::time_point now) {
  if (text == "forever") return Lifetime::forever();
  if (text == "session") return Lifetime::session();
  std::uint64_t count = 0;
  // Reads "5m" as count 5 and unit "m". A sign or a leading blank fails, as does a number too
  // large for 64 bits.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end == text.data() || count == 0) return std::nullopt;
  std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  struct Unit {
    std::string_view names[4];
    std::chrono::seconds length;
  };
  // Each row fills all four places, "d" twice: an empty one would equal the empty unit of a bare
  // "5" and make it pass.
  static constexpr Unit kUnits[] = {
      {{"s", "sec", "second", "seconds"}, 1s},
      {{"m", "min", "minute", "minutes"}, 1min},
      {{"h", "hour", "hours", "hr"}, 1h},
      {{"d", "day", "days", "d"}, std::chrono::days(1)},
  };
  for (const auto& candidate : kUnits) {
    for (auto name : candidate.names) {
      if (unit != name) continue;
      // Compared before multiplying, so the product cannot overflow. With days the quotient is
      // 3653: "3653d" passes, "3654d" does not.
      if (count > static_cast<std::uint64_t>(kLongest / candidate.length)) return std::nullopt;
      auto length = candidate.length * static_cast<std::int64_t>(count);
      return Lifetime::until(now + length);
    }
  }
  return std::nullopt;
}

}  // namespace velto::companion
