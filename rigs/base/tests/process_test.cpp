// Paced input: each piece reaches the program on its own.  A full
// standard error holds the program at its first message.
#include "process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace rig;

namespace {

// A reader slower than the feeder's pause still gets one piece per read:
// the feeder waits for it, not for a clock.
TEST(Process, PiecesArriveOneByOneToASlowReader)
{
    const bytes data = pattern(40);
    pid_t feeder = -1;
    int fd = feeding_pipe(data, 7, 100, 4096, &feeder);
    bytes got;
    for (;;) {
        usleep(20000);
        unsigned char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        ASSERT_GE(n, 0);
        if (n == 0)
            break;
        const std::size_t at = got.size();
        EXPECT_EQ(static_cast<std::size_t>(n), std::min<std::size_t>(7, data.size() - at))
            << "read at " << at;
        got.insert(got.end(), buf, buf + n);
    }
    close(fd);
    EXPECT_EQ(got, data);
    EXPECT_EQ(waitpid(feeder, nullptr, 0), feeder);
}

// A program that stops reading does not keep the feeder waiting.
TEST(Process, FeederEndsWhenTheReaderGoes)
{
    pid_t feeder = -1;
    int fd = feeding_pipe(pattern(100), 5, 100, 4096, &feeder);
    unsigned char buf[5];
    ASSERT_EQ(read(fd, buf, sizeof buf), 5);
    close(fd);
    EXPECT_EQ(waitpid(feeder, nullptr, 0), feeder);
}

// The program waits in its first write until the test collects its
// output, and what filled the pipe is not taken for its messages.
TEST(Process, AFullStandardErrorHoldsTheFirstMessage)
{
    // /proc tells the calls a program sleeps in by the host's numbers, and
    // under emulation those are not the target's.
    if (getenv("CAMKIT_EMULATED") != nullptr)
        GTEST_SKIP() << "under emulation /proc numbers the host's system calls";
    child c = spawn({"/bin/sh", "-c", "echo said >&2; echo more >&2"}, {}, {.stderr_full = true});
    EXPECT_TRUE(wait_until_blocked_in(c.pid, SYS_write));
    run_result r = finish(c);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "said\nmore\n");
}

} // namespace
