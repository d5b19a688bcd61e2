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
    // The line as tty_open leaves it: set up from whatever state the
    // simulator left it in.
    void start(const camera_config &config = {})
    {
        cam = camera_start(config);
        link_set_fd(cam.slave);
        ASSERT_EQ(tty_setup(cam.slave, B9600), 1);
    }
    camera_record stop() { return camera_stop(cam); }
};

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

// Fills the host's side of the line until not even one byte finds room,
// and none comes free a while later: the kernel moves what was written on
// to the other side's buffer in the background, which frees room again.
inline void fill(int fd)
{
    const bytes block(4096, 0x55);
    bool took = true;
    while (took) {
        took = false;
        for (std::size_t size : {block.size(), std::size_t{1}}) {
            while (write(fd, block.data(), size) > 0)
                took = true;
            ASSERT_EQ(errno, EAGAIN);
        }
        usleep(50000);
    }
}
