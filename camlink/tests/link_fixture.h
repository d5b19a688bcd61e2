// Shared by the in-process tests of the link library: the hook the
// library requires, a pseudo-terminal pair, and a fixture that puts the
// camera simulator on the line.
#pragma once

#include "camlink.h"
#include "camsim.h"
#include "linesettings.h"
#include "process.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace camsim;
using namespace rig;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The hook the library requires: here it shows the status in the exit code.
inline const std::string timeout = "tty not respond. time up.\nreadtty: Connection timed out\n";

void link_fail(int status)
{
    fprintf(stderr, "link_fail(%d)\n", status);
    exit(100 + status);
}

class Link : public ::testing::Test {
protected:
    camera cam;

    void SetUp() override
    {
        link_fd = -1;
        link_sum = 0;
        link_speed = 1;
        link_recovery = 0;
        link_verbose = 0;
    }
    void TearDown() override
    {
        if (cam.pid > 0)
            camera_stop(cam);
    }
    // The line as tty_open leaves it (or at another speed): set up from
    // whatever state the simulator left it in.
    void start(const camera_config &config = {}, speed_t speed = B9600)
    {
        cam = camera_start(config);
        link_set_fd(cam.slave);
        ASSERT_EQ(tty_setup(cam.slave, speed), 1);
    }
    camera_record stop() { return camera_stop(cam); }
};

// A call that must not wait returns within this: well under the link's
// shortest wait (the one-second pause of a speed change), so that any wait
// of the link's fails it, and well over what a busy machine, running
// other tests beside, takes to make the call.
constexpr double at_once_s = 0.5;

// A raw pty pair without a simulator: the test plays the camera itself.
struct pty_pair {
    int master = -1, slave = -1;
    pty_pair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~pty_pair()
    {
        if (master >= 0)
            close(master);
        close(slave);
    }
    void send(const bytes &b) { ASSERT_EQ(write(master, b.data(), b.size()), ssize_t(b.size())); }
    // Bytes still waiting on the host's side.
    bytes pending()
    {
        bytes out;
        unsigned char c;
        while (read(slave, &c, 1) == 1)
            out.push_back(c);
        return out;
    }
};

// A line without room for a byte: its output stopped, as XOFF or a far
// end that empties nothing leave a serial line, so that a write takes
// nothing and a wait for room waits.  (Filling a pty's buffers would not
// do: the kernel moves what was written on to the other side in the
// background, and room comes free again whenever it gets to it.)  With
// `resume_after_ms` >= 0, a peer process starts the output again then and
// reads the line until it is quiet; it exits 0 when the last byte it read
// was `last`, 3 otherwise.  Returns the peer's pid, or -1 for none.
inline pid_t stop_line(pty_pair &line, int resume_after_ms, unsigned char last)
{
    if (tcflow(line.slave, TCOOFF) < 0 || write(line.slave, &last, 1) != -1 || errno != EAGAIN) {
        ADD_FAILURE() << "the line's output did not stop";
        return -1;
    }
    if (resume_after_ms < 0)
        return -1;
    pid_t peer = fork();
    if (peer == 0) {
        usleep(unsigned(resume_after_ms) * 1000);
        tcflow(line.slave, TCOON);
        unsigned char buf[4096], got = 0;
        pollfd p{line.master, POLLIN, 0};
        ssize_t n;
        while (poll(&p, 1, 500) == 1 && (n = read(line.master, buf, sizeof buf)) > 0)
            got = buf[n - 1];
        _exit(got == last ? 0 : 3);
    }
    return peer;
}
