// Deadlines on CLOCK_MONOTONIC, inside the library: how much of one is
// left, whether it has passed, and a read that waits for the line within
// one.
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/types.h>

namespace camlink_deadlines {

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

// Waits for the line to have bytes and reads up to n of them: what read
// returned (0 at end of file), or -1 with errno: EINTR when a caught
// signal ended the wait, ETIMEDOUT once `deadline` has passed.  A wait
// that said "ready" for bytes another reader then took waits again.
// Defined in waits.cpp, beside the wait it is built on.
ssize_t read_within(int fd, unsigned char *buf, std::size_t n, const timespec &deadline);

} // namespace camlink_deadlines
