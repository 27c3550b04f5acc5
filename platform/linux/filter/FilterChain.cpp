/*
 * Puts the packet filter rules in place, takes them out and checks for them by running the
 * iptables save and restore commands. installRules and removalRules only build text, and
 * runCommand feeds it to a child process and collects what the child prints. Removal works from
 * the saved table rather than from remembered state, so it also finds rules left by an earlier
 * process. install removes before it adds, for IPv4 and then for IPv6.
 */
#include "platform/linux/filter/FilterChain.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string_view>
#include <tuple>

// Passed to the child, so commands run with this process's environment.
extern char** environ;

namespace velto::platform {

namespace {

struct CommandOutput {
  int exitStatus = -1;
  std::string output;
};

// Runs a command found on PATH with `input` on its standard input and its standard output
// captured. Nothing when it could not be started.
std::optional<CommandOutput> runCommand(const std::vector<std::string>& argv,
                                        const std::string& input) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on descriptors 0 and 1 survive the exec, while the pipe ends themselves close
  // because of O_CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent must drop its copies of the child's ends: while out[1] is open here, reading out[0]
  // would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]), ::close(out[0]);
    return std::nullopt;
  }

  // Write and read together: a large saved table must not fill the pipe while we still write.
  CommandOutput result;
  std::size_t written = 0;
  int writeFd = in[1];
  // Closing the pipe at once gives a command without input an immediate end of file.
  if (input.empty()) ::close(writeFd), writeFd = -1;
  char buffer[4096];
  for (;;) {
    // revents start at 0, so after an interrupted poll both checks below are skipped and the loop
    // polls again.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {writeFd, POLLOUT, 0}};
    if (::poll(fds, writeFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) break;
    if (writeFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(writeFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // The close tells the child that its input is complete; a restore command reads until end of
      // file.
      if (n < 0 || written == input.size()) ::close(writeFd), writeFd = -1;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      // End of file means the child's side of the pipe is closed, so all its output has been read.
      if (n <= 0) break;
      result.output.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (writeFd >= 0) ::close(writeFd);
  ::close(out[0]);
  int status = 0;
  // Reaps the child, so that no zombie stays behind; a signal only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // posix_spawnp reports a missing program as exit status 127 of the child.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return std::nullopt;
  // A child ended by a signal has no exit status and gets -1, which callers treat as a failure.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The longest result, "0x" and 8 digits with the final null, takes 11 of the 16 bytes.
std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

}  // namespace

// Order matters, since the first matching rule that ends the walk decides. Marked packets are
// handled before the NFQUEUE rules, or a packet coming back with its verdict would be queued
// again. TCP has its own reject rule ahead of the general one because tcp-reset is valid for TCP
// alone. A match such as 0x4000000/0x4000000 tests just that bit and ignores other marks.
std::string FilterChain::installRules(bool ipv6) const {
  const auto& chain = settings_.chainName;
  std::string allow = hex(settings_.allowMark), deny = hex(settings_.denyMark);
  std::string queue =
      "-j NFQUEUE --queue-num " + std::to_string(settings_.queueNumber) + " --queue-bypass";
  std::ostringstream rules;
  rules << "*filter\n"
        << ":" << chain << " - [0:0]\n"
        << "-A " << chain << " -o lo -j RETURN\n"
        << "-A " << chain << " -m connmark --mark " << allow << "/" << allow << " -j RETURN\n"
        << "-A " << chain << " -m mark --mark " << allow << "/" << allow
        << " -j CONNMARK --save-mark --nfmask " << allow << " --ctmask " << allow << "\n"
        << "-A " << chain << " -m mark --mark " << allow << "/" << allow << " -j RETURN\n"
        << "-A " << chain << " -p tcp -m mark --mark " << deny << "/" << deny
        << " -j REJECT --reject-with tcp-reset\n"
        << "-A " << chain << " -m mark --mark " << deny << "/" << deny
        << " -j REJECT --reject-with "
        << (ipv6 ? "icmp6-port-unreachable" : "icmp-port-unreachable") << "\n"
        << "-A " << chain << " -p tcp --syn " << queue << "\n"
        << "-A " << chain << " -p udp -m conntrack --ctstate NEW " << queue << "\n"
        << "-I OUTPUT 1 -j " << chain << "\n";
  if (settings_.answerQueueNumber) {
    auto names = chainNames();
    std::string read = hex(settings_.answerReadMark);
    std::string answerQueue = "-j NFQUEUE --queue-num " +
                              std::to_string(*settings_.answerQueueNumber) + " --queue-bypass";
    // Indexes 1 and 2 rely on the order of chainNames. In each chain the read mark is tested
    // first, so a packet the answer queue has released is not queued twice.
    for (auto [name, builtIn, match] :
         {std::tuple{names[1], "INPUT", "-p udp --sport 53"},
          std::tuple{names[2], "OUTPUT", "-o lo -p udp --dport 53"}}) {
      rules << ":" << name << " - [0:0]\n"
            << "-A " << name << " -m mark --mark " << read << "/" << read << " -j RETURN\n"
            << "-A " << name << " " << match << " " << answerQueue << "\n"
            << "-I " << builtIn << " 1 -j " << name << "\n";
    }
  }
  rules << "COMMIT\n";
  return rules.str();
}

// Builds one transaction from the saved text. Jumps are deleted first because iptables refuses to
// delete a chain that is still referenced, and each chain is flushed before -X because it must be
// empty. Only chains found in the table are named, since a command on a missing chain would make
// the whole restore fail.
std::string FilterChain::removalRules(const std::string& savedTable) const {
  auto ours = chainNames();
  auto isOurs = [&](std::string_view chain) {
    return std::find(ours.begin(), ours.end(), chain) != ours.end();
  };
  std::ostringstream jumps;
  std::vector<std::string> existing;
  std::istringstream lines(savedTable);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(":")) {
      // ":VELTO-FLOWSIEVE - [0:0]" has its first space at 16, so 15 characters from position 1
      // give the name.
      std::string chain = line.substr(1, line.find(' ') - 1);
      if (isOurs(chain)) existing.push_back(chain);
    }
    // A jump to one of ours from a chain that is not ours.
    auto jump = line.rfind(" -j ");
    if (!line.starts_with("-A ") || jump == std::string::npos) continue;
    std::string from = line.substr(3, line.find(' ', 3) - 3);
    // The whole rest of the line must equal a chain name, so the "-ANSWERS" chain is not taken for
    // the main one. "-A OUTPUT -j VELTO-FLOWSIEVE" becomes "-D OUTPUT -j VELTO-FLOWSIEVE".
    if (!isOurs(from) && isOurs(std::string_view(line).substr(jump + 4)))
      jumps << "-D" << line.substr(2) << "\n";
  }
  std::string body = jumps.str();
  if (existing.empty() && body.empty()) return {};
  for (const auto& chain : existing) body += "-F " + chain + "\n-X " + chain + "\n";
  return "*filter\n" + body + "COMMIT\n";
}

FilterChain::Result FilterChain::removeFamily(bool ipv6) const {
  auto saved = runCommand({ipv6 ? settings_.ipv6Save : settings_.ipv4Save, "-t", "filter"}, {});
  if (!saved) return Result::commandMissing;
  if (saved->exitStatus != 0) return Result::failed;
  std::string rules = removalRules(saved->output);
  // Nothing of ours is in the table, so no restore is run.
  if (rules.empty()) return Result::ok;
  auto restored =
      runCommand({ipv6 ? settings_.ipv6Restore : settings_.ipv4Restore, "--noflush"}, rules);
  if (!restored) return Result::commandMissing;
  return restored->exitStatus == 0 ? Result::ok : Result::failed;
}

FilterChain::Result FilterChain::installFamily(bool ipv6) const {
  auto restored = runCommand({ipv6 ? settings_.ipv6Restore : settings_.ipv4Restore, "--noflush"},
                             installRules(ipv6));
  if (!restored) return Result::commandMissing;
  return restored->exitStatus == 0 ? Result::ok : Result::failed;
}

FilterChain::Result FilterChain::install() const {
  for (bool ipv6 : {false, true}) {
    // Without this, a second install would insert a second jump beside the first.
    if (auto result = removeFamily(ipv6); result != Result::ok) return result;
    if (auto result = installFamily(ipv6); result != Result::ok) {
      // Never leave one family filtered and the other not.
      remove();
      // The caller gets the reason the install failed, whatever remove returned.
      return result;
    }
  }
  return Result::ok;
}

// Both families are tried even when the first fails, so one failure does not keep the other's
// rules in place. The first failure is the one reported.
FilterChain::Result FilterChain::remove() const {
  Result first = removeFamily(false);
  Result second = removeFamily(true);
  return first != Result::ok ? first : second;
}

bool FilterChain::present() const {
  for (bool ipv6 : {false, true}) {
    auto saved = runCommand({ipv6 ? settings_.ipv6Save : settings_.ipv4Save, "-t", "filter"}, {});
    // Removal text that is not empty means a chain or a jump to one was found.
    if (saved && !removalRules(saved->output).empty()) return true;
  }
  return false;
}

const char* filterChainResultText(FilterChain::Result result) {
  switch (result) {
    case FilterChain::Result::ok:
      return "ok";
    case FilterChain::Result::commandMissing:
      return "iptables-nft-restore or iptables-nft-save was not found";
    case FilterChain::Result::failed:
      return "the firewall rules could not be changed";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new result lacks a text.
  return "failed";
}

}  // namespace velto::platform
