#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/Uuid.h"
#include "platform/system/Files.h"

namespace velto::flowsieve {

// The prompt exchange files in the shared directory: requests FlowSieve writes, responses the GUI
// writes, and the GUI's sign of life. Every failure is absorbed as documented.
class PromptExchange {
 public:
  static constexpr std::string_view kRequestPrefix = "prompt-";
  static constexpr std::string_view kResponsePrefix = "response-";
  static constexpr std::string_view kExtension = "json";
  static constexpr std::string_view kPrompterAlive = "prompter-alive";
  static constexpr std::string_view kPromptRequested = "com.tunmo.Velto.promptRequested";
  static constexpr std::string_view kPromptAnswered = "com.tunmo.Velto.promptAnswered";
  // The GUI counts as present while "prompter-alive" is younger than this.
  static constexpr std::chrono::seconds kDefaultPrompterMaxAge{45};

  explicit PromptExchange(platform::files::Directory directory)
      : directory_(std::move(directory)) {}

  // "prompt-" + the id in upper case + ".json".
  static std::string requestFileName(const platform::Uuid& promptID);
  // Names starting with "response-" whose text after the last "." is exactly "json".
  static bool isResponseFileName(std::string_view name);
  // Response names, and names starting with "prompt-" with the same extension rule.
  static bool isExchangeFileName(std::string_view name);

  // Writes an encoded request atomically, replacing any file of that name. The system's error when
  // that fails, else none.
  std::error_code writeRequest(const platform::Uuid& promptID, std::string_view bytes) const;
  void removeRequest(const platform::Uuid& promptID) const;

  // The names of the response files present now, in the order of the listing; nothing when the
  // directory cannot be listed.
  std::optional<std::vector<std::string>> responseFileNames() const;
  std::optional<std::string> read(const std::string& name) const;
  void remove(const std::string& name) const;

  // Deletes every leftover request and response file; failures are ignored.
  void removeStaleExchangeFiles() const;

  // Present when "prompter-alive" exists, its modification date can be read and `now` minus that
  // date is below `maxAge`; a date in the future counts as present.
  bool isPrompterAlive(std::chrono::system_clock::time_point now,
                       std::chrono::nanoseconds maxAge = kDefaultPrompterMaxAge) const;

  const platform::files::Directory& directory() const { return directory_; }

 private:
  const platform::files::Directory directory_;
};

}  // namespace velto::flowsieve
