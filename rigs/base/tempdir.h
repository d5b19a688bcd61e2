// Temporary folders.
#pragma once

#include "bytes.h"

#include <string>

namespace rig {

// A new folder "NAME.XXXXXX" under TMPDIR (or /tmp); throws when it cannot
// be made.  The caller removes it.
std::string make_temp_dir(const std::string &name);

// A fresh folder under one that is removed when the process exits.
std::string temp_dir();
// A copy of the file, mode kept, in a folder under /tmp that every user
// can enter (removed when the process exits): what a test runs as another
// user must be reachable wherever the build tree lives (a home folder is
// often closed to others).
std::string shared_copy(const std::string &path);
// A file of that name in a fresh temp_dir(); throws when it cannot be written.
std::string write_temp_file(const std::string &name, const bytes &data);

} // namespace rig
