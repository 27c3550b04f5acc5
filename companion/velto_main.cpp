// velto: the companion of the firewall, for people and scripts. Without a command, in a terminal,
// it runs the full-screen view; otherwise it runs one command (velto --help lists them).

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "VeltoBuild.h"
#include "companion/Commands.h"
#include "companion/SharedStore.h"
#include "companion/Watch.h"
#include "platform/MainBundle.h"
#include "platform/linux/companion/LinuxProcessTable.h"
#include "platform/linux/companion/NcursesTerminal.h"
#include "platform/linux/companion/PollEventWaiter.h"
#include "platform/linux/core/InotifyNotificationCenter.h"
#include "platform/system/Files.h"
#include "shared/SharedDirectory.h"

namespace {

using namespace velto;

// Commands that keep running and so wait for events.
bool keepsRunning(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  const std::string& command = arguments[0];
  if (command == "serve" || command == "watch") return true;
  if (command != "log") return false;
  for (const auto& argument : arguments) {
    if (argument == "--follow") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && arguments[0] == "--version") {
    std::cout << "velto (Velto) " << build::kVersion << "\n";
    return companion::kSuccess;
  }
  // Before the shared directory is looked at: asking for help makes nothing.
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::cout << companion::overview();
    return companion::kSuccess;
  }
  if (arguments.empty() && ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
    arguments.push_back("watch");
  }
  bool interactive = !arguments.empty() && arguments[0] == "watch";
  // The event wait blocks the stop signals before any other thread exists.
  std::unique_ptr<platform::PollEventWaiter> events;
  if (keepsRunning(arguments)) events = std::make_unique<platform::PollEventWaiter>(interactive);

  // As the GUI does: the shared directory is made when it is missing.
  bool existed = platform::files::exists(shared::SharedDirectory::url());
  platform::MainBundle::setIdentifier(std::string(shared::SharedDirectory::kGUIBundleIdentifier));
  auto directory = shared::SharedDirectory::url();

  auto center = std::make_shared<platform::InotifyNotificationCenter>(
      platform::InotifyNotificationCenter::channelDirectory());
  companion::SharedStore store(directory, center);
  if (events) {
    for (const char* name : {"com.tunmo.Velto.promptRequested", "com.tunmo.Velto.statsUpdated",
                             "com.tunmo.Velto.rulesUpdated"}) {
      center->addObserver(name,
                          [waiter = events.get()](const std::string& n) { waiter->notify(n); });
    }
  }
  platform::LinuxProcessTable processes;
  const char* path = std::getenv("PATH");
  companion::Environment environment{
      .store = store,
      .clock = platform::systemClock(),
      .processes = processes,
      .searchPath = path ? path : "/usr/local/bin:/usr/bin:/bin",
      .out = std::cout,
      .err = std::cerr,
      .events = events.get(),
      .directoryCreated = !existed && platform::files::exists(directory),
  };
  if (!existed && !environment.directoryCreated) {
    std::cerr << "velto: the shared directory " << directory.string()
              << " does not exist and could not be made\n";
  }
  if (interactive && arguments.size() == 1) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
      std::cerr << "velto: watch needs a terminal (velto --help lists the other commands)\n";
      return companion::kUsage;
    }
    companion::Watch watch(store);
    platform::NcursesTerminal terminal;
    watch.run(*events, terminal, *environment.clock);
    return companion::kSuccess;
  }
  return companion::runCommand(arguments, environment);
}
