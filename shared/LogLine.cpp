#include "shared/LogLine.h"

#include "shared/DateFormat.h"

namespace velto::shared {
namespace {

void appendField(std::string& line, std::string_view field) {
  for (char c : field) {
    line += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  }
}

}  // namespace

std::string LogLine::text() const {
  std::string line = internetDateTime(time);
  line.reserve(line.size() + applicationIdentifier.size() + applicationName.size() +
               destination.size() + verdict.size() + 16);
  line += '|';
  appendField(line, applicationIdentifier);
  line += '|';
  appendField(line, applicationName);
  line += '|';
  appendField(line, destination);
  line += '|';
  line += std::to_string(port);
  line += '|';
  appendField(line, verdict);
  line += '\n';
  return line;
}

}  // namespace velto::shared
