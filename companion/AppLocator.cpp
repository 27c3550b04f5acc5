/*
 * Resolves what a person typed to the canonical path of an executable file. An argument with a
 * slash is taken as a path, and one without is tried in each search directory; both then go
 * through the same link resolution and the same executable check. A failure fills problem and
 * leaves app empty, while a note accompanies an app that was found.
 */
#include "companion/AppLocator.h"

#include <filesystem>
#include <fstream>

namespace velto::companion {

namespace {

namespace fs = std::filesystem;

// Follows links and accepts an execute bit of owner, group or others, whether or not the current
// user may run the file.
bool isExecutableFile(const fs::path& path) {
  std::error_code error;
  auto status = fs::status(path, error);
  if (error || !fs::is_regular_file(status)) return false;
  constexpr auto kAnyExecute =
      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (status.permissions() & kAnyExecute) != fs::perms::none;
}

// The interpreter a "#!" line names, when the file starts with one.
std::optional<std::string> interpreterOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string line;
  if (!std::getline(file, line) || !line.starts_with("#!")) return std::nullopt;
  // Blanks after "#!" are skipped and arguments dropped: "#! /bin/sh -e" gives "/bin/sh".
  auto start = line.find_first_not_of(" \t", 2);
  if (start == std::string::npos) return std::nullopt;
  auto end = line.find_first_of(" \t\r", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

LocatedApp locateApp(std::string_view argument, std::string_view searchPath) {
  LocatedApp result;
  if (argument.empty()) {
    result.problem = "no application given";
    return result;
  }
  fs::path candidate;
  if (argument.find('/') != std::string_view::npos) {
    candidate = fs::path(argument);
  } else {
    while (true) {
      auto colon = searchPath.find(':');
      std::string_view directory = searchPath.substr(0, colon);
      // An empty entry in the search path means the current directory.
      fs::path entry = fs::path(directory.empty() ? "." : directory) / argument;
      if (isExecutableFile(entry)) {
        candidate = entry;
        break;
      }
      if (colon == std::string_view::npos) break;
      searchPath.remove_prefix(colon + 1);
    }
    if (candidate.empty()) {
      result.problem =
          "no program named \"" + std::string(argument) + "\" on PATH (give its full path instead)";
      return result;
    }
  }
  std::error_code error;
  fs::path canonical = fs::canonical(candidate, error);
  if (error) {
    result.problem = std::string(argument) + ": " + error.message();
    return result;
  }
  if (!isExecutableFile(canonical)) {
    result.problem = canonical.string() + " is not an executable file";
    return result;
  }
  // The two differ when a link was resolved on the way.
  if (canonical != fs::absolute(candidate).lexically_normal()) {
    result.note = std::string(argument) + " is " + canonical.string();
  }
  // A script is still returned as the app; this note replaces one about a link.
  if (auto interpreter = interpreterOf(canonical)) {
    result.note = canonical.string() + " is a script: its connections come from its interpreter " +
                  *interpreter + " (name that instead)";
  }
  result.app = AppName{canonical.string(), canonical.filename().string(), canonical.string()};
  return result;
}

}  // namespace velto::companion
