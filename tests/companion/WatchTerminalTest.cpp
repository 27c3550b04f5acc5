/*
 * Runs `velto watch` in a tmux server of its own, sends it keys and polls the captured pane until
 * an expected text appears. The test plays the asking side: ask() writes a request file into the
 * shared directory and then posts the notification, while an observer on the same channel counts
 * the answers under a lock. Both tests wait for the first screen before they act and finish with
 * quit(), which also checks the exit status. The shared directory, the channel and the tmux socket
 * lie in one temporary directory per test.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "flowsieve/prompting/PromptRequest.h"
#include "flowsieve/prompting/PromptResponse.h"
#include "platform/linux/core/InotifyNotificationCenter.h"
#include "platform/system/Files.h"
#include "tests/companion/PromptRequests.h"
#include "tests/support/TempDirectory.h"

// The velto program's full-screen view in a real terminal (tmux), driven by keys and read off the
// screen, against the real notification channel.
namespace velto::companion {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

struct Output {
  // Stays -1 when the shell could not be started, so a check for 0 fails then too.
  int status = -1;
  std::string text;
};

Output run(const std::string& command) {
  Output result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) result.text.append(buffer, n);
  // pclose returns a wait status, not the exit code: on Linux an exit with 1 comes back as 256 and
  // is unpacked to 1 here. A command ended by a signal gives -1.
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Temporary paths hold no quotes; the command tmux runs is quoted once more around them.
std::string singleQuoted(const std::string& text) { return "'" + text + "'"; }
std::string doubleQuoted(const std::string& text) { return "\"" + text + "\""; }

class WatchTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VELTO_COMMAND
    GTEST_SKIP() << "the velto program is not built";
#else
    if (run("command -v tmux").status != 0) GTEST_SKIP() << "tmux is not installed";
    // The channel must exist before the center watches it, and the observer is in place before
    // velto starts, so no answer goes uncounted. The shared directory is left for velto to make.
    std::filesystem::create_directory(channel_);
    center_ = std::make_unique<platform::InotifyNotificationCenter>(channel_);
    center_->addObserver("com.tunmo.Velto.promptAnswered", [this](const std::string&) {
      std::lock_guard guard(lock_);
      ++answers_;
      changed_.notify_all();
    });
    // The trailing `read` keeps the pane's shell alive after velto ends; without it the session
    // would close and quit() could not read the exit status off the screen. `$?` is inside the
    // single quotes, so the pane's shell expands it.
    std::string velto = std::string("env VELTO_SHARED_DIR=") + doubleQuoted(shared_.string()) +
                        " VELTO_NOTIFY_DIR=" + doubleQuoted(channel_.string()) +
                        " TERM=xterm-256color " + VELTO_COMMAND +
                        " watch; echo velto ended $?; read line";
    ASSERT_EQ(run(tmux("new-session -d -x 120 -y 30 " + singleQuoted(velto))).status, 0);
#endif
  }

  // Also runs after a skipped or failed SetUp, when there may be no server to end; hence the
  // discarded error text and unchecked status.
  void TearDown() override { run(tmux("kill-server") + " 2>/dev/null"); }

  std::string tmux(const std::string& arguments) const {
    return "tmux -S " + doubleQuoted((directory_ / "tmux").string()) + " " + arguments;
  }

  // Waits until the screen holds `text`; the screen then, or at the deadline.
  std::string waitForScreen(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::string screen;
    // The screen is captured at least once, and a tmux error lands in the text, so a failure shows
    // it. A miss marks the test failed but lets it go on.
    do {
      screen = run(tmux("capture-pane -p 2>&1")).text;
      if (screen.find(text) != std::string::npos) return screen;
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the screen never showed \"" << text << "\":\n" << screen;
    return screen;
  }

  bool waitForAnswers(int count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, kDeadline, [&] { return answers_ >= count; });
  }

  flowsieve::PromptRequest ask(const std::string& host) {
    auto request = testing::promptAbout("/usr/bin/curl", host, std::chrono::system_clock::now());
    // The file comes first: whoever reacts to the notification must find the complete request.
    EXPECT_TRUE(platform::files::writeAtomically(shared_ / testing::requestFileName(request),
                                                 request.encode().value()));
    platform::InotifyNotificationCenter::postTo(channel_, "com.tunmo.Velto.promptRequested");
    return request;
  }

  void quit() {
    run(tmux("send-keys q"));
    waitForScreen("velto ended 0");
  }

  velto::testing::TempDirectory directory_;
  std::filesystem::path shared_ = directory_ / "shared";
  std::filesystem::path channel_ = directory_ / "notify";
  std::unique_ptr<platform::InotifyNotificationCenter> center_;
  std::mutex lock_;
  std::condition_variable changed_;
  int answers_ = 0;
};

TEST_F(WatchTerminalTest, APromptShowsAtOnceAndOneKeyAnswersAndRemembersIt) {
  waitForScreen("No open prompts.");
  // It made the shared directory, and counts as a companion while it runs.
  EXPECT_TRUE(platform::files::exists(shared_ / "prompter-alive"));

  // Timed from before the request is written until a capture shows it, so the recorded figure
  // includes the polling. It is not checked against a limit.
  auto asked = std::chrono::steady_clock::now();
  auto request = ask("www.example.test");
  waitForScreen("curl (/usr/bin/curl) -> www.example.test [192.0.2.10]:443 TCP");
  auto shown = std::chrono::steady_clock::now() - asked;
  RecordProperty(
      "prompt_shown_after_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(shown).count()));

  run(tmux("send-keys D"));
  // The response file is read only once its notification has arrived; reading it right after the
  // key would race with velto.
  ASSERT_TRUE(waitForAnswers(1));
  auto bytes =
      platform::files::readFile(shared_ / ("response-" + request.flowID.toString() + ".json"));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(flowsieve::PromptResponse::decode(*bytes),
            (flowsieve::PromptResponse{request.flowID, flowsieve::RuleVerdict::block, true,
                                       flowsieve::PromptScope::destination}));
  waitForScreen("Answered and remembered block curl -> www.example.test (forever).");

  quit();
  // Gone, it no longer passes for a companion: FlowSieve stops waiting for answers at once.
  EXPECT_FALSE(platform::files::exists(shared_ / "prompter-alive"));
}

TEST_F(WatchTerminalTest, ATerminalTooSmallSaysSoUntilItGrows) {
  waitForScreen("No open prompts.");
  // Both sizes are below the minimum of 60x12. No key is sent after either resize, so velto must
  // redraw on the size change alone.
  run(tmux("resize-window -x 50 -y 10"));
  waitForScreen("Terminal too small: 50x10.\nvelto needs at least 60x12.");
  run(tmux("resize-window -x 100 -y 20"));
  waitForScreen("No open prompts.");
  quit();
}

}  // namespace
}  // namespace velto::companion
