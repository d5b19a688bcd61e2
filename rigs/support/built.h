// What this build tree made, as the tests reach it.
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

// Standard error less the dynamic loader's notes.  In a build for another
// architecture (make check32, check-cross) the host's own shell is of
// another ELF class, and its loader says so of the preloads meant for the
// built programs it starts.
inline std::string without_loader_notes(const std::string &err)
{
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
