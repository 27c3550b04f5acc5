#pragma once

#include <optional>
#include <string_view>

namespace velto::platform {

// What every program of the product answers on its command line: --help (the text on standard
// output, exit 0), --version ("NAME (Velto) X.Y.Z", exit 0), and a usage error that names what was
// wrong (on standard error, exit 2).
class CommandLine {
 public:
  static constexpr int kUsageError = 2;

  CommandLine(std::string_view program, std::string_view help) : program_(program), help_(help) {}

  // When an argument is --help, -h or --version: prints the answer to the first of them and
  // returns the exit status. Otherwise nothing.
  std::optional<int> answerHelpOrVersion(int argc, char** argv) const;

  // Prints "NAME: MESSAGE (see NAME --help)" on standard error and returns kUsageError.
  int usageError(std::string_view message) const;

 private:
  std::string_view program_;
  std::string_view help_;
};

}  // namespace velto::platform
