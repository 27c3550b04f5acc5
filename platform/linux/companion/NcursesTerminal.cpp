/*
 * Draws and reads keys through the one global curses screen, stdscr, so the object holds no state
 * of its own and its methods rely on the constructor having set that screen up.
 */
#include "platform/linux/companion/NcursesTerminal.h"

#include <curses.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>

namespace velto::platform {

NcursesTerminal::NcursesTerminal() {
  // Comes before initscr because ncurses takes the character encoding from the locale.
  std::setlocale(LC_ALL, "");
  ::initscr();
  ::cbreak();
  ::noecho();
  ::keypad(stdscr, TRUE);
  ::nodelay(stdscr, TRUE);
  ::curs_set(0);
}

NcursesTerminal::~NcursesTerminal() { ::endwin(); }

Terminal::Size NcursesTerminal::size() {
  int rows = 0, columns = 0;
  getmaxyx(stdscr, rows, columns);
  return {rows, columns};
}

void NcursesTerminal::draw(const std::vector<std::string>& lines, std::optional<int> highlighted) {
  erase();
  auto [rows, columns] = size();
  for (int row = 0; row < rows && row < static_cast<int>(lines.size()); ++row) {
    // An empty `highlighted` equals no row, so no line is reversed then.
    bool reverse = highlighted == row;
    if (reverse) attron(A_REVERSE);
    mvaddnstr(row, 0, lines[static_cast<std::size_t>(row)].c_str(), columns);
    if (reverse) attroff(A_REVERSE);
  }
  refresh();
}

std::optional<int> NcursesTerminal::readKey() {
  int key = getch();
  switch (key) {
    case ERR:
      // With nodelay set, getch returns ERR at once when no key is waiting.
      return std::nullopt;
    case KEY_UP:
      return kUp;
    case KEY_DOWN:
      return kDown;
    default:
      return key;
  }
}

void NcursesTerminal::resized() {
  ::endwin();
  refresh();
}

}  // namespace velto::platform
