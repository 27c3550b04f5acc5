/*
 * Answers requests on standard output and reports misuse on standard error; both methods hand an
 * exit status back and leave exiting to the caller.
 */
#include "platform/CommandLine.h"

#include <cstdio>
#include <string>

#include "VeltoBuild.h"

namespace velto::platform {

std::optional<int> CommandLine::answerHelpOrVersion(int argc, char** argv) const {
  std::string text;
  for (int i = 1; i < argc && text.empty(); ++i) {
    std::string_view argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      text = help_;
    } else if (argument == "--version") {
      text = std::string(program_) + " (Velto) " + build::kVersion + "\n";
    }
  }
  // Empty text stands for no match, so --help is answered only if the help text is not empty.
  if (text.empty()) return std::nullopt;
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int CommandLine::usageError(std::string_view message) const {
  // A string_view need not end in a null byte, so each is printed with its length as precision.
  std::fprintf(stderr, "%.*s: %.*s (see %.*s --help)\n", int(program_.size()), program_.data(),
               int(message.size()), message.data(), int(program_.size()), program_.data());
  return kUsageError;
}

}  // namespace velto::platform
