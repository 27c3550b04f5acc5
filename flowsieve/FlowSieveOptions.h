/*
 * Holds the settings of one run and the help text that describes them. The member initialisers are
 * the defaults, and parse overwrites what the arguments name; the answer queue number is also
 * recomputed when its option is absent. An empty optional means that the option was not given, so
 * code that reads it can tell this from a chosen value.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace velto::flowsieve {

// The flowsieve program's command line.
struct FlowSieveOptions {
  // The defaults named here are plain text, not taken from the members, so a changed default must
  // be changed in both places. The raw string ends at the first closing parenthesis followed by a
  // double quote, so the text must not contain that pair.
  static constexpr const char* kHelp = R"(Usage: flowsieve [options]

The content filter: decides every new outbound connection of this machine (of its network
namespace) from rules.json, filter-config.json and ip-blocklist.txt in the shared directory,
and asks the GUI about connections that a rule says to ask about. Runs as root.

Options:
  --queue-num N          The netfilter queue to bind. Default: 0.
  --answer-queue-num N   The queue for DNS answers, which name the hosts programs connect
                         to. Default: the queue number + 1.
  --gui-path PATH        The GUI application's executable, allowed as com.tunmo.velto.
  --namesieve-path PATH  NameSieve's executable, whose upstream queries pass unasked.
                         Default: namesieve in the daemon directory when it is there,
                         else namesieve next to this program.
  --no-rules             Leave the firewall rules to someone else: only bind the queue.
  --no-bpf               Find the sender of each connection through /proc, without the
                         kernel programs that record it when it connects or sends.
  --bpf-cgroup DIR       The cgroup v2 whose sockets the kernel programs watch. Default:
                         the root of the hierarchy, so every socket of the machine.
  --prompt-backstop-ms N How long a connection waits for the GUI's answer before it is
                         allowed, in milliseconds. Default: 35000.
  --max-held-per-app N   At most N connections of one application held for answers.
  --max-held N           At most N connections held for answers in all.
  --help                 Show this text.
  --version              Show the version.

Environment:
  VELTO_SHARED_DIR       The shared directory. Default: /Users/Shared/Velto.
  VELTO_NOTIFY_DIR       The notification channel directory. Default: /run/velto/notify.
  VELTO_NOTIFY_GROUP     The group whose members may post there. Default: velto.
  VELTO_LOG_PRIVATE      1 shows private values (error descriptions) in the log.
  NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID, JOURNAL_STREAM
                         Set by the service manager: READY=1, STOPPING=1 and, every half
                         WATCHDOG_USEC, WATCHDOG=1 go to NOTIFY_SOCKET; while standard error
                         is JOURNAL_STREAM, log lines carry their priority, not a time.

Signals: SIGHUP reloads every file; SIGTERM, SIGINT and the other terminating signals let
held connections through, remove the firewall chain, write the statistics and exit 0.

Exit status: 0 after a clean stop, 1 on a failure, 2 for bad options, 3 when not root,
4 when a queue is bound by another program, 5 without iptables, 6 when another flowsieve
filters this network namespace.
)";

  // parse returns options only when the two queue numbers differ; the initial 0 and 1 already
  // follow its rule of queue number plus one.
  std::uint16_t queueNumber = 0;
  std::uint16_t answerQueueNumber = 1;
  std::optional<std::filesystem::path> guiPath;
  std::optional<std::filesystem::path> nameSievePath;
  bool installRules = true;
  bool kernelIdentity = true;
  // Empty when --bpf-cgroup was not given; unlike the two paths above, it has no separate unset
  // state.
  std::filesystem::path identityCgroup;
  // Zero is a value that parse accepts, so test for presence and not for a non-zero time.
  std::optional<std::chrono::milliseconds> promptBackstop;
  // When set by parse, this and maxHeld are at least 1.
  std::optional<std::size_t> maxHeldPerApp;
  std::optional<std::size_t> maxHeld;

  // The options, or what is wrong with the arguments (the message names the argument).
  static std::variant<FlowSieveOptions, std::string> parse(int argc, char** argv);
};

}  // namespace velto::flowsieve
