// camsim's command line: what to simulate, what to run and what to report.
#pragma once

#include "camsim.h"

#include <string>
#include <vector>

// How long a program may take to end once a signal is passed on: time
// for a closing exchange that waits out the link's 5-second deadline
// twice (a camera that answers the enquiry, then falls silent), and for
// giving the line back.  The usage text and the message of a program
// killed give it in seconds.
constexpr int grace_ms = 12000;
static_assert(grace_ms % 1000 == 0, "told in whole seconds");

struct invocation {
    camsim::camera_config camera;
    bool quiet = false, transcript = false, timing = false;
    std::vector<std::string> program; // "{tty}" not yet replaced
};

// Exits with the usage status on a bad or pointless command line, and with
// 0 after --help.
invocation parse_options(int argc, char **argv);
