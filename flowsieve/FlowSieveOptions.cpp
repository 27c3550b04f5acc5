/*
 * Turns the command line into either filled options or one error text, in a single pass from left
 * to right. Each option that takes a value consumes the next argument and is checked as it is
 * read, so the first mistake ends the parse. The answer queue is settled after the loop, because
 * its default depends on the final queue number.
 */
#include "flowsieve/FlowSieveOptions.h"

#include <charconv>
#include <string_view>

namespace velto::flowsieve {
namespace {

template <class T>
bool parseNumber(std::string_view text, T& value) {
  // from_chars takes no leading space or plus sign, and the end check refuses trailing text: "80x"
  // stops at the x and fails. A number too large for T fails too, such as 70000 for a 16-bit
  // queue.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::variant<FlowSieveOptions, std::string> FlowSieveOptions::parse(int argc, char** argv) {
  FlowSieveOptions options;
  std::optional<std::uint16_t> answerQueue;
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--no-rules" || argument == "--no-bpf") {
      (argument == "--no-rules" ? options.installRules : options.kernelIdentity) = false;
      continue;
    }
    bool takesValue = argument == "--queue-num" || argument == "--answer-queue-num" ||
                      argument == "--gui-path" || argument == "--namesieve-path" ||
                      argument == "--bpf-cgroup" || argument == "--prompt-backstop-ms" ||
                      argument == "--max-held-per-app" || argument == "--max-held";
    if (!takesValue) return "unknown option: " + std::string(argument);
    if (i + 1 >= argc) return std::string(argument) + " needs a value";
    // The value is taken whatever it looks like: in "--gui-path --no-bpf" the second word becomes
    // the path.
    std::string_view value = argv[++i];
    auto badNumber =
        std::string(argument) + " takes a number from 0 to 65535, not " + std::string(value);
    if (argument == "--queue-num") {
      if (!parseNumber(value, options.queueNumber)) return badNumber;
    } else if (argument == "--answer-queue-num") {
      std::uint16_t number = 0;
      if (!parseNumber(value, number)) return badNumber;
      answerQueue = number;
    } else if (argument == "--gui-path") {
      options.guiPath = value;
    } else if (argument == "--namesieve-path") {
      options.nameSievePath = value;
    } else if (argument == "--bpf-cgroup") {
      options.identityCgroup = value;
    } else if (argument == "--max-held-per-app" || argument == "--max-held") {
      std::size_t count = 0;
      // Zero is refused here, while --prompt-backstop-ms below accepts it.
      if (!parseNumber(value, count) || count == 0)
        return std::string(argument) + " takes a count of 1 or more, not " + std::string(value);
      (argument == "--max-held" ? options.maxHeld : options.maxHeldPerApp) = count;
    } else {
      unsigned milliseconds = 0;
      if (!parseNumber(value, milliseconds))
        return "--prompt-backstop-ms takes a number of milliseconds, not " + std::string(value);
      options.promptBackstop = std::chrono::milliseconds(milliseconds);
    }
  }
  if (!answerQueue) {
    // With --queue-num 7 the default is 8; 65535 + 1 would wrap to 0 in 16 bits, so there the user
    // must choose.
    if (options.queueNumber == UINT16_MAX)
      return std::string("--queue-num 65535 needs an --answer-queue-num");
    answerQueue = static_cast<std::uint16_t>(options.queueNumber + 1);
  }
  if (*answerQueue == options.queueNumber)
    return std::string("the answer queue must differ from the queue");
  options.answerQueueNumber = *answerQueue;
  return options;
}

}  // namespace velto::flowsieve
