#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velto::platform {

// A full-screen text terminal as the companion's view uses it: whole screens of lines, and keys.
class Terminal {
 public:
  // Keys that are not characters.
  static constexpr int kUp = -1;
  static constexpr int kDown = -2;
  static constexpr int kTab = '\t';

  struct Size {
    int rows = 0;
    int columns = 0;
  };

  virtual ~Terminal() = default;

  virtual Size size() = 0;
  // Shows the lines from the top (each cut to the width), the `highlighted` one (if any) in
  // reverse video, and nothing else.
  virtual void draw(const std::vector<std::string>& lines, std::optional<int> highlighted) = 0;
  // The next key typed, or nothing when none is waiting.
  virtual std::optional<int> readKey() = 0;
  // Takes in a new size of the terminal.
  virtual void resized() = 0;
};

}  // namespace velto::platform
