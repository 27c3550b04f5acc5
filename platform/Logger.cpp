/*
 * Builds one record from a format string and its arguments and passes it to the process-wide sink,
 * or to standard error while no sink is set. The sink sits behind a mutex because it is replaced
 * as a whole; the two settings are independent atomics, so relaxed ordering is enough and they can
 * change while other threads log.
 */
#include "platform/Logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace velto::platform {
namespace {

// A function-local static is built on first use, so a logger called during another file's static
// initialization still finds the mutex, and likewise the sink below, ready.
std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const LogSink>& currentSink() {
  static std::shared_ptr<const LogSink> sink;
  return sink;
}

// -1: not decided yet (read the environment), 0: hidden, 1: shown.
std::atomic<int> showPrivateSetting{-1};

bool showPrivate() {
  int setting = showPrivateSetting.load(std::memory_order_relaxed);
  // Once a 0 or 1 is stored, the environment is not read again, so changing the variable later has
  // no effect.
  if (setting < 0) {
    const char* value = std::getenv("VELTO_LOG_PRIVATE");
    setting = (value != nullptr && std::string_view(value) == "1") ? 1 : 0;
    showPrivateSetting.store(setting, std::memory_order_relaxed);
  }
  return setting == 1;
}

std::atomic<LogLineFormat> standardErrorFormat{LogLineFormat::timestamped};

void writeToStandardError(const LogRecord& record) {
  std::string line = formatLogLine(record, standardErrorFormat.load(std::memory_order_relaxed));
  // One write per line, so lines of concurrent threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// syslog(3)'s LOG_ERR, LOG_INFO, LOG_DEBUG.
int syslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return 7;
    case LogLevel::info:
      return 6;
    case LogLevel::error:
      return 3;
  }
  return 6;
}

}  // namespace

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::error:
      return "error";
  }
  return "?";
}

std::string formatLogLine(const LogRecord& record, LogLineFormat format) {
  std::string source = record.subsystem + "/" + record.category + " " + record.message + "\n";
  if (format == LogLineFormat::journal)
    return "<" + std::to_string(syslogPriority(record.level)) + ">" + source;
  using namespace std::chrono;
  auto millis = duration_cast<milliseconds>(record.time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm utc{};
  // gmtime_r fills the local struct; gmtime would share one static result between logging threads.
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  // Adding 1000 and dropping the first digit keeps leading zeros: 5042 ms gives second 5 and
  // remainder 42, then "1042", then "042".
  return std::string(stamp) + "." + std::to_string(1000 + millis % 1000).substr(1) + "Z " +
         logLevelName(record.level) + " " + source;
}

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<const Clock> clock)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      clock_(clock ? std::move(clock) : systemClock()) {}

LogSink Logger::setSink(LogSink sink) {
  // An empty function becomes a null pointer, which is what makes write fall back to standard
  // error.
  auto next = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sinkMutex());
  auto previous = std::exchange(currentSink(), std::move(next));
  return previous ? *previous : LogSink{};
}

void Logger::setStandardErrorFormat(LogLineFormat format) {
  standardErrorFormat.store(format, std::memory_order_relaxed);
}

void Logger::setShowPrivate(bool show) {
  showPrivateSetting.store(show ? 1 : 0, std::memory_order_relaxed);
}

void Logger::write(LogLevel level, std::string_view format,
                   std::initializer_list<LogArgument> args) const {
  bool revealPrivate = showPrivate();
  std::string message;
  message.reserve(format.size() + 16 * args.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A "{}" counts as a placeholder only while arguments remain: "a {} b {}" with the single
    // argument 7 gives "a 7 b {}". Surplus arguments are dropped, and braces inside an argument's
    // text are not expanded.
    if (format[i] == '{' && i + 1 < format.size() && format[i + 1] == '}' && next != args.end()) {
      message += (next->isPublic || revealPrivate) ? next->text : "<private>";
      ++next;
      ++i;
    } else {
      message += format[i];
    }
  }
  LogRecord record{clock_->now(), level, subsystem_, category_, std::move(message)};
  std::shared_ptr<const LogSink> sink;
  {
    // Only the pointer is copied under the lock. The sink then runs unlocked, so it may call
    // setSink itself without deadlock, and the copy keeps it alive if another thread replaces it
    // meanwhile. A replaced sink can therefore still be running after setSink has returned.
    std::lock_guard lock(sinkMutex());
    sink = currentSink();
  }
  if (sink) {
    (*sink)(record);
  } else {
    writeToStandardError(record);
  }
}

}  // namespace velto::platform
