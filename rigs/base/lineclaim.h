// Whether another program holds a terminal, by the two ways a serial
// program claims its line: a lock (flock) and the exclusive mode
// (TIOCEXCL).  Asked through a descriptor of the asker's own.
#pragma once

#include <string>

namespace rig {

// 1 when another open of the line holds its lock, 0 when it is free; -1,
// errno set, when flock cannot tell.
int lock_taken(int fd);

// 1 or 0: the terminal's exclusive mode; -1 when it cannot be told.
// TIOCGEXCL where the kernel (or an emulator) answers it; otherwise, given
// the line's path and run as root, an open as nobody, which the mode
// refuses with EBUSY.
int exclusive_mode(int fd, const std::string &path = "");

// Whether a program holds the line by either.
bool claimed(int fd, const std::string &path = "");

// "lock free, exclusive mode off"; "lock taken", "exclusive mode on", or
// "unknown" with the reason where it cannot be told.
std::string claim_in_words(int fd);

} // namespace rig
