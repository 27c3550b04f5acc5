/*
 * Turns the variables a service manager sets for a program into typed settings. takeFromProcess
 * feeds the real environment and process id to parse, which passes the text of each setting to its
 * own helper. A helper that meets a malformed value returns nothing and adds a sentence to the
 * shared problems list, so one bad variable leaves the other settings usable.
 * standardErrorIsJournal later compares the parsed journal stream with the descriptor actually
 * open.
 */
#include "platform/linux/core/ServiceEnvironment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace velto::platform {
namespace {

// A whole decimal number, no sign, no spaces.
template <class Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes a minus for signed types and stops quietly at the first non-digit, so "12x"
  // would pass as 12 without the end check. Overflow arrives as an error.
  if (text.empty() || text[0] == '-' || text[0] == '+' || error != std::errc() ||
      end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::optional<std::string> socketAddress(std::string_view text,
                                         std::vector<std::string>& problems) {
  const bool path = text.starts_with('/');
  const bool abstract = text.starts_with('@') && text.size() > 1;
  // A NUL would cut a path short, but it is an ordinary byte in an abstract name, so only paths
  // are refused for it.
  if ((!path && !abstract) || text.size() > ServiceEnvironment::kMaxSocketAddress ||
      (path && text.find('\0') != std::string_view::npos)) {
    problems.push_back(
        "NOTIFY_SOCKET is neither a socket path nor an @name that fits a socket "
        "address; the service manager is not told about readiness or stop");
    return std::nullopt;
  }
  std::string address(text);
  // Linux marks an abstract address by a leading NUL: "@velto" becomes NUL plus "velto", still 6
  // bytes. Users must take the length from size(), since c_str() reads as empty.
  if (abstract) address[0] = '\0';
  return address;
}

// Microseconds up to a day: beyond that no manager waits, and the half interval stays far from
// overflowing the clock's nanoseconds.
constexpr std::uint64_t kMaxWatchdogMicroseconds = 86'400'000'000ULL;

std::optional<std::chrono::microseconds> watchdog(const ServiceEnvironment::Lookup& variable,
                                                  std::int64_t ownPid,
                                                  std::vector<std::string>& problems) {
  auto usec = variable("WATCHDOG_USEC");
  if (!usec || usec->empty()) return std::nullopt;
  // The process id is checked before the interval, so a malformed interval meant for another
  // process is not reported here.
  if (auto pidText = variable("WATCHDOG_PID"); pidText && !pidText->empty()) {
    auto pid = decimal<std::int64_t>(*pidText);
    if (!pid || *pid <= 0) {
      problems.push_back("WATCHDOG_PID is not a process id; no watchdog pings are sent");
      return std::nullopt;
    }
    // Meant for another process of the service.
    if (*pid != ownPid) return std::nullopt;
  }
  auto micros = decimal<std::uint64_t>(*usec);
  if (!micros || *micros > kMaxWatchdogMicroseconds) {
    problems.push_back(
        "WATCHDOG_USEC is not a number of microseconds up to a day; no watchdog "
        "pings are sent");
    return std::nullopt;
  }
  // 0 turns the watchdog off.
  if (*micros == 0) return std::nullopt;
  return std::chrono::microseconds(*micros);
}

std::optional<ServiceEnvironment::Stream> journal(std::string_view text,
                                                  std::vector<std::string>& problems) {
  auto colon = text.find(':');
  auto device = decimal<std::uint64_t>(text.substr(0, colon));
  // Without a colon the whole text is parsed as the device and the inode stays empty, so "2049" is
  // refused while "8:1234" gives device 8 and inode 1234.
  auto inode = colon == std::string_view::npos ? std::nullopt
                                               : decimal<std::uint64_t>(text.substr(colon + 1));
  if (!device || !inode) {
    problems.push_back("JOURNAL_STREAM is not DEVICE:INODE; log lines keep their own time stamps");
    return std::nullopt;
  }
  return ServiceEnvironment::Stream{*device, *inode};
}

}  // namespace

ServiceEnvironment ServiceEnvironment::parse(const Lookup& variable, std::int64_t ownPid) {
  ServiceEnvironment environment;
  if (auto text = variable("NOTIFY_SOCKET"); text && !text->empty())
    environment.notifySocket = socketAddress(*text, environment.problems);
  environment.watchdogInterval = watchdog(variable, ownPid, environment.problems);
  if (auto text = variable("JOURNAL_STREAM"); text && !text->empty())
    environment.journalStream = journal(*text, environment.problems);
  return environment;
}

ServiceEnvironment ServiceEnvironment::takeFromProcess() {
  auto environment = parse(
      [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        return value ? std::optional<std::string>(value) : std::nullopt;
      },
      ::getpid());
  // Children started later do not inherit these three, and a second call finds them unset.
  // JOURNAL_STREAM stays set. unsetenv changes process-wide state, so no other thread may be using
  // the environment meanwhile.
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  return environment;
}

// The variable alone proves nothing once standard error is redirected, so each call asks the
// descriptor for its current device and inode.
bool ServiceEnvironment::standardErrorIsJournal() const {
  struct stat status {};
  return journalStream && ::fstat(STDERR_FILENO, &status) == 0 &&
         static_cast<std::uint64_t>(status.st_dev) == journalStream->device &&
         static_cast<std::uint64_t>(status.st_ino) == journalStream->inode;
}

}  // namespace velto::platform
