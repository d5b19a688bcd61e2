// What this build tree made, as the tests reach it, and the notes a
// host's shell adds to its programs' messages under emulation.
#pragma once

#include <cstddef>
#include <string>

#ifndef CAMKIT_BIN_DIR
#error "CAMKIT_BIN_DIR must name the directory of the built programs"
#endif

namespace camkit_test {

// Path of one of the project's programs in the build tree.
inline std::string bin(const std::string &name)
{
    return std::string(CAMKIT_BIN_DIR) + "/" + name;
}

// Standard error less the dynamic loader's notes of preloads of another
// ELF class.  In a build for another architecture (make check32,
// check-cross) the host's own shell is of another class than the preloads
// meant for the built programs it starts, and its loader says so.  Any
// other note of the loader's (a preload that is missing) stays.
inline std::string without_loader_notes(const std::string &err)
{
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(start, end - start);
        if (line.rfind("ERROR: ld.so: object ", 0) != 0 ||
            line.find("cannot be preloaded (wrong ELF class: ") == std::string::npos)
            kept += line;
        start = end;
    }
    return kept;
}

} // namespace camkit_test
