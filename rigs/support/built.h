// What this build tree made, as the tests reach it.
#pragma once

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

} // namespace camkit_test
