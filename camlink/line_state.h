// The line the link works on, inside the library: beside link_fd, what
// giving the line back needs.  Both live in link.cpp, their one owner.
#pragma once

#include <array>
#include <climits>
#include <termios.h>

namespace camlink_line {

// What tty_open found on link_fd's line, for tty_close to give back: its
// settings (when they could be read), whether tty_setup has changed them
// since, and its path for the message when that fails.  link_set_fd clears
// it whenever link_fd comes to name another line.
struct found_state {
    bool read = false;
    bool changed = false;
    termios settings{};
    std::array<char, PATH_MAX> path{};
};
extern found_state found;

} // namespace camlink_line
