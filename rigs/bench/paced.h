// The benchmarks' camera: the simulated one, pacing its bytes as a line at
// 9600 baud carries them, on the library's line set to that speed (the
// link's quiet intervals follow the line's speed).
#pragma once

#include "camlink.h"
#include "camsim.h"
#include "process.h"

#include <chrono>
#include <cstdlib>
#include <termios.h>

namespace bench {

// Ten bits a byte at 9600 baud, in microseconds.
constexpr unsigned pace_9600_us = 1042;

// The camera started and made the library's line, as a set-up leaves it;
// exits when the line cannot be set to 9600 baud.
inline camsim::camera start_paced(camsim::camera_config config)
{
    config.byte_pace_us = pace_9600_us;
    config.line = camsim::line_state::raw;
    camsim::camera cam = camsim::camera_start(config);
    link_set_fd(cam.slave);
    termios t;
    if (tcgetattr(cam.slave, &t) < 0 || cfsetispeed(&t, B9600) < 0 || cfsetospeed(&t, B9600) < 0 ||
        tcsetattr(cam.slave, TCSANOW, &t) < 0)
        exit(1);
    return cam;
}

// The seconds one call of `call` takes.
template <typename Call> double seconds_taken(Call call)
{
    auto start = std::chrono::steady_clock::now();
    call();
    return rig::seconds_since(start);
}

} // namespace bench
