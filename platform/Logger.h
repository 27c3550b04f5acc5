#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/Clock.h"

namespace velto::platform {

enum class LogLevel { debug, info, error };

const char* logLevelName(LogLevel level);

// One argument of a log message. Text is private by default (error descriptions may carry user
// data); numbers are public. Wrap a value in publicValue() to show text as it is.
struct LogArgument {
  std::string text;
  bool isPublic;
};

template <class T>
LogArgument publicValue(const T& value);
template <class T>
LogArgument privateValue(const T& value);

struct LogRecord {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string subsystem;
  std::string category;
  std::string message;  // private arguments already replaced, unless private logging is on
};

// Where records go. The default writes one line per record to standard error, in one of these
// forms.
using LogSink = std::function<void(const LogRecord&)>;

enum class LogLineFormat {
  // "2025-01-31T23:59:07.123Z info com.tunmo.velto.NameSieve/proxy message"
  timestamped,
  // "<6>com.tunmo.velto.NameSieve/proxy message": the syslog priority first (3 error, 6 info,
  // 7 debug), for a journal that reads it off the line and stamps the time itself.
  journal,
};

// The line for a record, with its line break.
std::string formatLogLine(const LogRecord& record, LogLineFormat format);

// A logger with a subsystem and a category. Messages use "{}" for each argument, in order.
// Cheap to copy; thread-safe.
class Logger {
 public:
  Logger(std::string subsystem, std::string category,
         std::shared_ptr<const Clock> clock = systemClock());

  template <class... Args>
  void debug(std::string_view format, const Args&... args) const {
    write(LogLevel::debug, format, {argument(args)...});
  }
  template <class... Args>
  void info(std::string_view format, const Args&... args) const {
    write(LogLevel::info, format, {argument(args)...});
  }
  template <class... Args>
  void error(std::string_view format, const Args&... args) const {
    write(LogLevel::error, format, {argument(args)...});
  }

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Replaces the process-wide sink (nullptr restores standard error) and returns the previous one.
  static LogSink setSink(LogSink sink);

  // The form of the default sink's lines; timestamped until set.
  static void setStandardErrorFormat(LogLineFormat format);

  // Whether private arguments are shown; read once from VELTO_LOG_PRIVATE=1 unless set here.
  static void setShowPrivate(bool show);

 private:
  static LogArgument argument(const LogArgument& value) { return value; }
  template <class T>
  static LogArgument argument(const T& value) {
    return std::is_arithmetic_v<T> ? publicValue(value) : privateValue(value);
  }

  void write(LogLevel level, std::string_view format,
             std::initializer_list<LogArgument> args) const;

  std::string subsystem_;
  std::string category_;
  std::shared_ptr<const Clock> clock_;
};

namespace detail {
template <class T>
std::string logText(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else {
    std::ostringstream out;
    out << value;
    return out.str();
  }
}
}  // namespace detail

template <class T>
LogArgument publicValue(const T& value) {
  return {detail::logText(value), true};
}
template <class T>
LogArgument privateValue(const T& value) {
  return {detail::logText(value), false};
}

}  // namespace velto::platform
