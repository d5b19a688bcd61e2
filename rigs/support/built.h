// What this build tree made, as the tests reach it, and the notes that
// emulation adds to its programs' messages.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#ifndef CAMKIT_BIN_DIR
#error "CAMKIT_BIN_DIR must name the directory of the built programs"
#endif

namespace camkit_test {

// Path of one of the project's programs in the build tree.
inline std::string bin(const std::string &name)
{
    return std::string(CAMKIT_BIN_DIR) + "/" + name;
}

// The converters of camera files, as the build lists them.
inline std::vector<std::string> converters()
{
    std::istringstream list(CAMKIT_CONVERTERS);
    std::vector<std::string> names;
    for (std::string name; list >> name;)
        names.push_back(name);
    return names;
}

// Under emulation (make check32, check-cross) the host's own shell is of
// another architecture than the built camsim's modem-line emulation, and
// camsim refuses to run it (camsim(1)): a test that runs a shell under
// camsim skips itself there, saying this.
inline const char *const shell_of_another_architecture =
    "under emulation the shell is the host's, which camsim refuses to run";

// Under make check32 / check-cross: built for another architecture.
inline bool emulated()
{
    return std::getenv("CAMKIT_EMULATED") != nullptr;
}

// Standard error less the notes of emulation, under emulation alone.  In
// a build for another architecture (make check32, check-cross) the host's
// own shell cannot take the preloads meant for the built programs it
// starts, and its loader says so (another ELF class, or a file it cannot
// open as its own); and the emulator tells of a program that a signal
// ended with a core dump.  In a native build every line stays.
inline std::string without_emulation_notes(const std::string &err)
{
    if (!emulated())
        return err;
    std::string kept;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        const std::string line = err.substr(start, end - start);
        if (line.rfind("ERROR: ld.so: object ", 0) != 0 &&
            line.rfind("qemu: uncaught target signal ", 0) != 0)
            kept += line;
        start = end;
    }
    return kept;
}

} // namespace camkit_test
