#pragma once

#include "platform/Terminal.h"
#include "platform/linux/Backend.h"

namespace velto::platform {

// The terminal through ncurses (wide characters). Construction takes over the screen; destruction
// gives it back as it was.
class NcursesTerminal final : public Terminal {
 public:
  NcursesTerminal();
  ~NcursesTerminal() override;
  NcursesTerminal(const NcursesTerminal&) = delete;
  NcursesTerminal& operator=(const NcursesTerminal&) = delete;

  Size size() override;
  void draw(const std::vector<std::string>& lines, std::optional<int> highlighted) override;
  std::optional<int> readKey() override;
  void resized() override;
};

}  // namespace velto::platform
