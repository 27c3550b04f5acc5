/*
 * Maps prompt ids to file names and carries out the file operations of the exchange in one
 * directory. It keeps no state besides that directory, so the directory's content is the only
 * record of what is pending. Names are filtered by prefix and extension before a file is listed as
 * a response or swept.
 */
#include "flowsieve/prompting/PromptExchange.h"

#include "platform/system/Files.h"

namespace velto::flowsieve {

namespace files = platform::files;

namespace {

// The comparison is case-sensitive and looks at the last dot only: "response-a.tmp.json" passes,
// "response-a.json.tmp" and "response-a.JSON" do not.
bool hasJsonExtension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot + 1) == PromptExchange::kExtension;
}

}  // namespace

std::string PromptExchange::requestFileName(const platform::Uuid& promptID) {
  return std::string(kRequestPrefix) + promptID.toString() + "." + std::string(kExtension);
}

bool PromptExchange::isResponseFileName(std::string_view name) {
  return name.starts_with(kResponsePrefix) && hasJsonExtension(name);
}

bool PromptExchange::isExchangeFileName(std::string_view name) {
  return (name.starts_with(kRequestPrefix) || name.starts_with(kResponsePrefix)) &&
         hasJsonExtension(name);
}

std::error_code PromptExchange::writeRequest(const platform::Uuid& promptID,
                                             std::string_view bytes) const {
  std::error_code error;
  files::writeAtomically(directory_, requestFileName(promptID), bytes, error);
  return error;
}

void PromptExchange::removeRequest(const platform::Uuid& promptID) const {
  files::removeItem(directory_, requestFileName(promptID));
}

// An empty list means no answers are waiting, while nothing means the directory could not be read.
std::optional<std::vector<std::string>> PromptExchange::responseFileNames() const {
  auto names = files::listDirectory(directory_);
  if (!names) return std::nullopt;
  std::erase_if(*names, [](const std::string& name) { return !isResponseFileName(name); });
  return names;
}

std::optional<std::string> PromptExchange::read(const std::string& name) const {
  return files::readFile(directory_, name);
}

void PromptExchange::remove(const std::string& name) const { files::removeItem(directory_, name); }

void PromptExchange::removeStaleExchangeFiles() const {
  auto names = files::listDirectory(directory_);
  if (!names) return;
  for (const auto& name : *names) {
    // The sign of life survives the sweep: "prompter-alive" does not start with "prompt-", and it
    // has no extension.
    if (isExchangeFileName(name)) files::removeItem(directory_, name);
  }
}

bool PromptExchange::isPrompterAlive(std::chrono::system_clock::time_point now,
                                     std::chrono::nanoseconds maxAge) const {
  auto modified = files::modificationDate(directory_, kPrompterAlive);
  // With a limit of 45 s, a file 44 s old counts as present and one exactly 45 s old does not.
  return modified && now - *modified < maxAge;
}

}  // namespace velto::flowsieve
