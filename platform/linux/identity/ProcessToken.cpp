/*
 * Builds a process's identity from /proc, flattens it to a fixed run of bytes and back, and later
 * checks it by building a new one for the same pid and comparing all fields. ofProcess combines
 * parseStartTime and currentBootPrefix with a stat of the executable, and isCurrent calls it
 * again. bytes and fromBytes must copy the fields in the same order and widths, because nothing in
 * the bytes marks where a field starts.
 */
#include "platform/linux/identity/ProcessToken.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velto::platform {

namespace {

template <class T>
void put(std::uint8_t*& out, T value) {
  std::memcpy(out, &value, sizeof value);
  out += sizeof value;
}

template <class T>
void take(const std::uint8_t*& in, T& value) {
  std::memcpy(&value, in, sizeof value);
  in += sizeof value;
}

}  // namespace

std::uint32_t ProcessToken::currentBootPrefix() {
  // The file is read on the first call only, as the id stays the same until a reboot. If it cannot
  // be read, id is empty and the prefix is 0.
  static const std::uint32_t prefix = [] {
    std::ifstream file("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(file, id);
    return static_cast<std::uint32_t>(std::strtoul(id.substr(0, 8).c_str(), nullptr, 16));
  }();
  return prefix;
}

std::array<std::uint8_t, ProcessToken::kSize> ProcessToken::bytes() const {
  std::array<std::uint8_t, kSize> result{};
  std::uint8_t* out = result.data();
  // The cast pins the width to 4 bytes, so 4 + 4 + 8 + 8 + 8 fills kSize exactly.
  put(out, static_cast<std::int32_t>(pid));
  put(out, bootPrefix);
  put(out, startTime);
  put(out, executableDevice);
  put(out, executableInode);
  return result;
}

std::optional<ProcessToken> ProcessToken::fromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  ProcessToken token;
  const std::uint8_t* in = bytes.data();
  std::int32_t pid = 0;
  take(in, pid);
  token.pid = pid;
  take(in, token.bootPrefix);
  take(in, token.startTime);
  take(in, token.executableDevice);
  take(in, token.executableInode);
  return token;
}

std::optional<std::uint64_t> ProcessToken::parseStartTime(const std::string& stat) {
  // For "7 (a) b) S 1 ..." this finds the second parenthesis, so the first field read below is S.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  // After the name: state (3) ... start time (22), so the 20th field from here.
  std::string field;
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  char* end = nullptr;
  std::uint64_t value = std::strtoull(field.c_str(), &end, 10);
  // Refuses a field that is not wholly a number, such as "12x".
  if (end == field.c_str() || *end != '\0') return std::nullopt;
  return value;
}

std::optional<ProcessToken> ProcessToken::ofProcess(pid_t pid) {
  std::string directory = "/proc/" + std::to_string(pid);
  std::ifstream file(directory + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto startTime = parseStartTime(stat);
  struct stat executable {};
  // stat follows the exe link, so the device and inode are those of the program file itself.
  if (!startTime || ::stat((directory + "/exe").c_str(), &executable) != 0) return std::nullopt;
  return ProcessToken{pid, currentBootPrefix(), *startTime, executable.st_dev, executable.st_ino};
}

bool ProcessToken::isCurrent() const {
  auto now = ofProcess(pid);
  return now && *now == *this;
}

}  // namespace velto::platform
