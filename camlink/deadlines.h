// Deadlines on CLOCK_MONOTONIC, inside the library: how much of one is
// left, whether it has passed, a read that waits for the line within one,
// and when the line was last heard.
#pragma once

#include <cstddef>
#include <cstdint>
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

// `ns` nanoseconds after `t`.
inline timespec after(timespec t, std::int64_t ns)
{
    ns += t.tv_nsec;
    t.tv_sec += static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

inline bool earlier(const timespec &a, const timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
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

// tty_read, which it is, telling in `stored` how many bytes it stored,
// also when it fails.  Defined in line.cpp.
int read_counted(int fd, unsigned char *buf, int n, int &stored);

// When read_within last took a byte off a line, or tty_flush threw one
// away (heard_now, which they call): how long the camera has been quiet.
// Zero before the first.
timespec last_heard();
void heard_now();
// What has arrived already, read and thrown away without a wait or a
// message: false when a read failed (errno tells why).  End of file (a
// line that has hung up) is no failure: nothing more comes.
bool drop_pending(int fd);

} // namespace camlink_deadlines
