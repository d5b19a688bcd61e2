// What this build tree made, as the tests reach it, and the notes a
// host's shell adds to its programs' messages under emulation.
#pragma once

#include <cstddef>
#include <cstdlib>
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

// Standard error less the dynamic loader's notes, under emulation alone.
// In a build for another architecture (make check32, check-cross) the
// host's own shell cannot take the preloads meant for the built programs
// it starts, and its loader says so (another ELF class, or a file it
// cannot open as its own).  In a native build every note stays.
inline std::string without_loader_notes(const std::string &err)
{
    if (std::getenv("CAMKIT_EMULATED") == nullptr)
        return err;
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.compare(start, 21, "ERROR: ld.so: object ") != 0)
            kept += err.substr(start, end - start);
        start = end;
    }
    return kept;
}

} // namespace camkit_test
