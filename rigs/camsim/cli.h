// camsim's command line: what to simulate, what to run and what to report.
#pragma once

#include "camsim.h"

#include <string>
#include <vector>

struct invocation {
    camsim::camera_config camera;
    bool quiet = false, transcript = false, timing = false;
    std::vector<std::string> program; // "{tty}" not yet replaced
};

// Exits with the usage status on a bad or pointless command line, and with
// 0 after --help.
invocation parse_options(int argc, char **argv);
