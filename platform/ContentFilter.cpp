/*
 * Turns addresses and verdicts into text. An IPv6 address is split into eight 16-bit groups, its
 * longest zero run is located, and the groups are written in order around it. IPv4-mapped
 * addresses leave early through the IPv4 overload.
 */
#include "platform/ContentFilter.h"

#include <cstdio>

namespace velto::platform {

std::string addressText(const IPv4Address& address) {
  const auto& b = address.bytes;
  return std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
         std::to_string(b[3]);
}

std::string addressText(const IPv6Address& address) {
  std::array<unsigned, 8> groups{};
  for (int i = 0; i < 8; ++i) groups[i] = address.bytes[2 * i] << 8 | address.bytes[2 * i + 1];

  bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                groups[4] == 0 && groups[5] == 0xffff;
  if (mapped) {
    IPv4Address v4{{address.bytes[12], address.bytes[13], address.bytes[14], address.bytes[15]}};
    return "::ffff:" + addressText(v4);
  }

  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    // Strictly greater keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 gives start 2, length
    // 2, hence 2001:db8::1:0:0:1.
    if (i - start > bestLength) bestStart = start, bestLength = i - start;
  }
  if (bestLength < 2) bestStart = -1;  // a single zero group is never shortened

  std::string text;
  char group[5];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // The loop's own increment steps over the run's last group.
      i += bestLength - 1;
      continue;
    }
    // After "::" the text already ends in a colon, so none is added.
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

const char* verdictName(NewFlowVerdict verdict) {
  switch (verdict) {
    case NewFlowVerdict::allow:
      return "allow";
    case NewFlowVerdict::drop:
      return "drop";
    case NewFlowVerdict::pause:
      return "pause";
  }
  return "allow";
}

}  // namespace velto::platform
