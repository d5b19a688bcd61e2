// Whole writes and whole files.
#pragma once

#include "bytes.h"

#include <span>
#include <string>

namespace rig {

// Writes every byte, going on after a partial write or an interruption
// and waiting for room on a non-blocking descriptor, for as long as it
// takes (a reader that never reads holds it up).  false, errno set, when
// a write fails otherwise (the reader has gone, the line has hung up).
bool write_all(int fd, std::span<const unsigned char> data);

// What a descriptor gives until its end (or a read error), which then
// closes it: the output of a pipe once its writers have gone.
bytes read_to_end(int fd);
// The contents of a file; empty when it cannot be read.
bytes read_file(const std::string &path);
std::string read_text(const std::string &path);
// Creates or replaces the file; false, errno set, on failure.
bool write_file(const std::string &path, std::span<const unsigned char> data);

// Throws std::runtime_error: what failed and errno's reason.
[[noreturn]] void fail(const std::string &what);

} // namespace rig
