/*
 * Starts the built command-line programs as child processes and checks what they print and the
 * status they exit with. Three of them are described in one table, which the tests either walk in
 * full or search by name, and a helper runs a command line to its end and hands back its status
 * and both outputs. The companion is started directly instead, because its test has to set an
 * environment variable. Nothing is shared between tests except that constant table, so they can
 * run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/platform/netfilter/Program.h"
#include "tests/support/TempDirectory.h"

// Each program answers --help and --version on standard output with status 0, and names an
// argument it does not know, with status 2.
namespace velto {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Program;
using ::testing::StartsWith;
using velto::testing::TempDirectory;

// Limits each single run of a program, not a whole test, which may start dozens of them.
constexpr auto kDeadline = 10s;

// The name is also expected text: the usage and version lines must start with it, and the error
// cases look their program up by it.
struct Command {
  const char* name;
  std::string path;
  // Everything --help must mention: each option and each variable read.
  std::vector<std::string> mentions;
};

const std::vector<Command>& commands() {
  // Built on the first call and kept until exit, so iterators taken from separate calls belong to
  // the same vector.
  static const std::vector<Command> all = {
      {"flowsieve",
       VELTO_FLOWSIEVE_COMMAND,
       {"--queue-num", "--answer-queue-num", "--gui-path", "--namesieve-path", "--no-rules",
        "--no-bpf", "--bpf-cgroup", "--max-held-per-app", "--max-held", "--prompt-backstop-ms",
        "--help", "--version", "VELTO_SHARED_DIR", "VELTO_NOTIFY_DIR", "VELTO_LOG_PRIVATE",
        "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"}},
      {"namesieve",
       VELTO_NAMESIEVE_COMMAND,
       {"--listen", "--resolv-conf", "--threads", "--network-threads", "--upstream-port",
        "--tcp-idle-timeout", "--no-io-uring", "--help", "--version", "VELTO_SHARED_DIR",
        "VELTO_NOTIFY_DIR", "VELTO_LOG_PRIVATE", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",
        "JOURNAL_STREAM"}},
      {"velto-notify",
       VELTO_NOTIFY_COMMAND,
       {"post", "wait", "--timeout", "--help", "--version", "VELTO_NOTIFY_DIR"}},
  };
  return all;
}

// An empty status means the program did not end within the deadline; both outputs are then left
// empty too.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs the command to its end, both outputs captured.
Outcome run(const std::string& path, std::vector<std::string> arguments) {
  // Program takes the whole command line, so the path goes in front as its first element.
  arguments.insert(arguments.begin(), path);
  Program program(arguments, {}, /*captureOutput=*/true);
  Outcome outcome;
  outcome.status = program.wait(kDeadline);
  if (!outcome.status) return outcome;
  outcome.out = program.standardOutput();
  outcome.err = program.standardError();
  return outcome;
}

TEST(CommandLineTest, HelpListsEveryOptionAndVariableAndSucceeds) {
  for (const auto& command : commands()) {
    SCOPED_TRACE(command.name);
    for (const char* flag : {"--help", "-h"}) {
      auto help = run(command.path, {flag});
      // Comparing optionals makes a run that timed out an ordinary mismatch, where dereferencing
      // an empty status would be undefined.
      EXPECT_EQ(help.status, std::optional<int>(0)) << help.err;
      EXPECT_THAT(help.out, StartsWith("Usage: " + std::string(command.name)));
      for (const auto& mention : command.mentions) EXPECT_THAT(help.out, HasSubstr(mention));
      EXPECT_EQ(help.err, "");
    }
  }
}

TEST(CommandLineTest, EveryOptionTheHelpNamesIsKnown) {
  // Only the options: a bad or missing value is another error than an unknown option.
  const std::regex option("--[a-z][a-z0-9-]*");
  for (const auto& command : commands()) {
    SCOPED_TRACE(command.name);
    auto help = run(command.path, {"--help"});
    std::set<std::string> named;
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it)
      named.insert(it->str());
    // Keeps the loop below from passing on nothing: --help and --version are skipped there, so
    // three distinct names leave at least one option to try.
    ASSERT_GE(named.size(), 3u);
    for (const auto& flag : named) {
      if (flag == "--help" || flag == "--version") continue;
      SCOPED_TRACE(flag);
      // velto-notify's only option follows a command and a name.
      auto outcome = command.name == std::string("velto-notify")
                         ? run(command.path, {"wait", "x", flag, "not-a-number"})
                         : run(command.path, {flag, "not-a-number", "--unknown-last"});
      // Only a complaint about this very flag fails. In `--resolv-conf not-a-number
      // --unknown-last`, the value may well be accepted, and the last argument then still gives
      // the program something to refuse; naming that one is fine.
      EXPECT_THAT(outcome.err, ::testing::Not(HasSubstr("unknown option: " + flag)));
    }
  }
}

TEST(CommandLineTest, VersionNamesTheProgramAndTheRelease) {
  for (const auto& command : commands()) {
    SCOPED_TRACE(command.name);
    auto version = run(command.path, {"--version"});
    EXPECT_EQ(version.status, std::optional<int>(0));
    // Compares the whole output, so an extra line or a missing newline fails as well.
    EXPECT_EQ(version.out, std::string(command.name) + " (Velto) " + VELTO_VERSION + "\n");
  }
}

// The companion makes the shared directory when it is missing, as the GUI does; asking it for
// help or its version (as help2man does on a build machine) makes nothing.
TEST(CommandLineTest, TheCompanionAnswersHelpAndVersionWithoutMakingTheSharedDirectory) {
  TempDirectory dir;
  // Only the path is formed here; the test never creates it, so if it exists later the program
  // made it.
  auto missing = dir / "Velto";
  const std::string variable = "VELTO_SHARED_DIR=" + missing.string();
  for (const char* flag : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(flag);
    Program program({VELTO_COMPANION_COMMAND, flag}, {variable}, /*captureOutput=*/true);
    EXPECT_EQ(program.wait(kDeadline), std::optional<int>(0));
    auto out = program.standardOutput();
    if (flag == std::string("--version")) {
      EXPECT_EQ(out, std::string("velto (Velto) ") + VELTO_VERSION + "\n");
    } else {
      for (const char* mention :
           {"velto rules", "--json", "--now", "VELTO_SHARED_DIR", "VELTO_NOTIFY_DIR"})
        EXPECT_THAT(out, HasSubstr(mention));
    }
    EXPECT_EQ(program.standardError(), "");
    // Checked after each flag, so that the trace names the one that created the directory.
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

TEST(CommandLineTest, AnUnknownOptionIsNamedWithStatusTwo) {
  struct Case {
    const char* program;
    std::vector<std::string> arguments;
    std::string message;
  };
  // The unknown option also comes after valid ones: `--queue-num 3 --bogus` must get past the
  // accepted pair and name --bogus. 70000 is a well-formed number that lies above the limit of
  // 65535.
  const Case cases[] = {
      {"flowsieve", {"--frobnicate"}, "flowsieve: unknown option: --frobnicate"},
      {"flowsieve", {"--queue-num", "3", "--bogus"}, "flowsieve: unknown option: --bogus"},
      {"flowsieve", {"--queue-num"}, "flowsieve: --queue-num needs a value"},
      {"flowsieve", {"--queue-num", "70000"}, "--queue-num takes a number from 0 to 65535"},
      {"namesieve", {"--frobnicate"}, "namesieve: unknown option: --frobnicate"},
      {"namesieve", {"--no-io-uring", "--bogus", "1"}, "namesieve: unknown option: --bogus"},
      {"namesieve", {"--listen"}, "namesieve: --listen needs a value"},
      {"velto-notify", {"--frobnicate"}, "velto-notify: unknown option: --frobnicate"},
      {"velto-notify", {"wait", "x", "--bogus", "1"}, "velto-notify: unknown option: --bogus"},
      {"velto-notify", {"shout", "x"}, "velto-notify: unknown command: shout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The result is dereferenced unchecked, so every program named in the cases must have an entry
    // in commands().
    auto command = std::find_if(commands().begin(), commands().end(), [&](const Command& each) {
      return each.name == std::string(c.program);
    });
    auto outcome = run(command->path, c.arguments);
    EXPECT_EQ(outcome.status, std::optional<int>(2));
    EXPECT_THAT(outcome.err, HasSubstr(c.message));
    // Errors belong on standard error alone, so a caller reading standard output gets nothing.
    EXPECT_EQ(outcome.out, "");
  }
}

}  // namespace
}  // namespace velto
