// The test's side of a hold point (rigs/preload/hold.h): a FIFO the held
// side (a preloaded library in the program, or the camera simulator) waits
// on until the test lets it go.
#pragma once

#include <string>

namespace rig {

struct hold_point {
    std::string fifo; // what the held side is told
    int writer = -1;

    hold_point();
    ~hold_point();
    hold_point(const hold_point &) = delete;
    hold_point &operator=(const hold_point &) = delete;

    // True once the held side stands at the hold point; false when it has
    // not come there within timeout_s.
    bool reached(int timeout_s = 30);
    // Lets it go on.
    void release();
};

} // namespace rig
