#pragma once

#include <chrono>
#include <string>

namespace velto::shared {

// "2025-01-31T23:59:07Z": UTC, whole seconds (the fraction is dropped, not rounded).
std::string internetDateTime(std::chrono::system_clock::time_point time);

// Seconds since 2001-01-01T00:00:00Z, with their fraction: how the statistics files store dates.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point time);

}  // namespace velto::shared
