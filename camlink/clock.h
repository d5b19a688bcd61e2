// Deadlines on CLOCK_MONOTONIC, inside the library: how much of one is
// left, and whether it has passed.
#pragma once

#include <ctime>

namespace camlink_clock {

inline timespec now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// What is left until `deadline`; zero once it has passed.
inline timespec left_until(const timespec &deadline)
{
    timespec t = now();
    timespec left{deadline.tv_sec - t.tv_sec, deadline.tv_nsec - t.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000;
        left.tv_sec--;
    }
    if (left.tv_sec < 0)
        left = {0, 0};
    return left;
}

inline bool past(const timespec &deadline)
{
    timespec t = now();
    return t.tv_sec > deadline.tv_sec ||
           (t.tv_sec == deadline.tv_sec && t.tv_nsec >= deadline.tv_nsec);
}

} // namespace camlink_clock
