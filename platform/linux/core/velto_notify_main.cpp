// velto-notify: posts or awaits one system-wide notification, for scripts and tests.
//
//   velto-notify post NAME                       exit 0 once posted, 1 when it could not be
//   velto-notify wait NAME [--timeout SECONDS]   prints NAME and exits 0 on the first delivery,
//                                                exits 1 when the time-out passes first
//
// Both use the channel directory of VELTO_NOTIFY_DIR, or the default. Usage errors exit 2.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/linux/core/InotifyNotificationCenter.h"

namespace {

using velto::platform::InotifyNotificationCenter;

constexpr int kDelivered = 0;
constexpr int kFailed = 1;
// Longer time-outs are treated as this one (about 31 years), which the clocks can still add.
constexpr double kLongestTimeoutSeconds = 1e9;

constexpr const char* kHelp = R"(Usage: velto-notify post NAME
       velto-notify wait NAME [--timeout SECONDS]

Posts or awaits one system-wide notification of the Velto programs, such as
com.tunmo.Velto.rulesUpdated after editing rules.json.

Commands:
  post NAME              Post NAME. Exit 0 once posted, 1 when it could not be.
  wait NAME              Wait for the next post of NAME, print NAME and exit 0.
    --timeout SECONDS    Give up after SECONDS (a decimal number) and exit 1.
  --help                 Show this text.
  --version              Show the version.

A NAME is one file name: not empty, not "." or "..", without "/".

Environment:
  VELTO_NOTIFY_DIR       The notification channel directory. Default: /run/velto/notify.
  VELTO_NOTIFY_GROUP     The group whose members may post there. Default: velto.

Exit status: 0 posted or delivered, 1 not posted or timed out, 2 for bad arguments.
)";

// Built before main runs, so that main and usage() share the one object for help, version and
// usage errors.
const velto::platform::CommandLine commandLine("velto-notify", kHelp);

int usage(const char* message) { return commandLine.usageError(message); }

std::optional<std::chrono::duration<double>> parseSeconds(std::string_view text) {
  double seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be a number: "5s" fails the end check, and a value beyond double's range,
  // such as "1e999", comes back as an error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan", which are no usable time-outs. What passes is capped
  // below, so "1e10" becomes 1e9 seconds.
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return std::chrono::duration<double>(std::min(seconds, kLongestTimeoutSeconds));
}

// Expects a name that main has already checked. The reason for a failure goes to standard error,
// leaving standard output empty.
int post(const std::string& name) {
  auto channel = InotifyNotificationCenter::channelDirectory();
  std::string failure;
  if (InotifyNotificationCenter::postTo(channel, name, &failure)) return kDelivered;
  std::fprintf(stderr, "velto-notify: could not post %s in %s: %s\n", name.c_str(), channel.c_str(),
               failure.c_str());
  return kFailed;
}

// Blocks the calling thread on a condition variable until the observer sets `delivered` or the
// time runs out. The order of the locals matters: the mutex, condition variable and flag come
// before `center`, so they outlive it and the observer that refers to them. `guard` comes last, so
// the mutex is already unlocked when `center` is destroyed.
int wait(const std::string& name, std::optional<std::chrono::duration<double>> timeout) {
  std::mutex lock;
  std::condition_variable changed;
  bool delivered = false;
  InotifyNotificationCenter center(InotifyNotificationCenter::channelDirectory());
  center.addObserver(name, [&](const std::string&) {
    std::lock_guard guard(lock);
    delivered = true;
    changed.notify_all();
  });
  std::unique_lock guard(lock);
  if (timeout) {
    // The predicate is tested before sleeping, so a delivery between addObserver and this point is
    // not lost, and spurious wake-ups do not end the wait. With a time-out of 0 it reports
    // whatever the flag says by then.
    changed.wait_for(guard, *timeout, [&] { return delivered; });
  } else {
    changed.wait(guard, [&] { return delivered; });
  }
  if (!delivered) return kFailed;
  std::printf("%s\n", name.c_str());
  // Standard output to a pipe is normally buffered until exit; flushing gives a reading script the
  // name before `center` is torn down.
  std::fflush(stdout);
  return kDelivered;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto answered = commandLine.answerHelpOrVersion(argc, argv)) return *answered;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Checked before the argument count, so a lone unknown option is named as such instead of being
  // answered with the message about a missing command and name.
  if (!args.empty() && args[0].starts_with("-"))
    return commandLine.usageError("unknown option: " + args[0]);
  if (args.size() < 2) return usage("a command and a name are needed");
  const std::string& command = args[0];
  const std::string& name = args[1];
  // Applies to both commands and comes before the command itself is checked, so a bad name is
  // reported first even when the command is unknown.
  if (!InotifyNotificationCenter::isValidName(name)) {
    return usage("a name is one file name: not empty, \".\" or \"..\", without \"/\"");
  }
  if (command == "post") {
    if (args.size() != 2) return usage("post takes only a name");
    return post(name);
  }
  if (command != "wait") return commandLine.usageError("unknown command: " + command);
  std::optional<std::chrono::duration<double>> timeout;
  // Exactly four arguments make the time-out form, as in "wait NAME --timeout 5". A different
  // third argument is reported as an unknown option. The last branch catches the remaining cases:
  // "--timeout" without its value, or with something after it.
  if (args.size() == 4 && args[2] == "--timeout") {
    timeout = parseSeconds(args[3]);
    if (!timeout) return usage("the time-out is a number of seconds, 0 or more");
  } else if (args.size() >= 3 && args[2] != "--timeout") {
    return commandLine.usageError("unknown option: " + args[2]);
  } else if (args.size() != 2) {
    return usage("wait takes a name and optionally --timeout SECONDS");
  }
  // An empty `timeout` means waiting without limit, unlike 0, which hardly waits at all.
  return wait(name, timeout);
}
