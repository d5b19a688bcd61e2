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

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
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

// The camera's commands as the tests call them, one row each.  What sets
// a command apart from the others where the link is concerned:
enum class command_kind {
    plain,
    quit,          // its value is the byte where the checksum was due
    picture_count, // asked again, the whole exchange, on a wrong checksum
    battery_level,
    set_speed,  // its value is a speed code, and the line follows it
    delete_all, // taken, the camera deletes its pictures
};

struct command_case {
    const char *letters, *name;
    command_kind kind;
    int (*call)(int value);
    int value;       // the fixed tests' argument; -1: it takes none
    int value_bytes; // how many of the value's bytes are sent, low byte last
    // What it returns from `camera` when the exchange goes right.
    int (*answer)(const camera_config &camera);
    bool result; // result bytes follow the host's ACK
};

// A result of a camera's, read as the host reads it: first byte highest.
inline int big_endian(const bytes &b)
{
    std::uint32_t v = 0;
    for (auto x : b)
        v = v << 8 | x;
    return static_cast<int>(v);
}

inline constexpr std::array command_cases{
    command_case{"QR", "cam_quit(1)", command_kind::quit, [](int) { return cam_quit(1); }, -1, 0,
                 [](const camera_config &) { return 0x5C; }, false},
    command_case{"QE", "cam_quit(0)", command_kind::quit, [](int) { return cam_quit(0); }, -1, 0,
                 [](const camera_config &) { return 0x69; }, false},
    command_case{"MP", "cam_picture_count", command_kind::picture_count,
                 [](int) { return cam_picture_count(); }, -1, 0,
                 [](const camera_config &c) { return c.pictures; }, true},
    command_case{"Eb", "cam_cmd_eb(1)", command_kind::plain, [](int) { return cam_cmd_eb(1); }, -1,
                 0, [](const camera_config &c) { return int(c.eb_result.at(0)); }, true},
    command_case{"EB", "cam_cmd_eb(0)", command_kind::plain, [](int) { return cam_cmd_eb(0); }, -1,
                 0, [](const camera_config &c) { return int(c.eb_result.at(0)); }, true},
    command_case{"DA", "cam_cmd_da", command_kind::plain, [](int v) { return cam_cmd_da(v); }, 0x34,
                 1, [](const camera_config &) { return 1; }, false},
    command_case{"DS", "cam_cmd_ds", command_kind::plain, [](int) { return cam_cmd_ds(); }, -1, 0,
                 [](const camera_config &c) { return big_endian(c.ds_result); }, true},
    command_case{"SU", "cam_cmd_su", command_kind::plain, [](int) { return cam_cmd_su(); }, -1, 0,
                 [](const camera_config &c) { return big_endian(c.su_result); }, true},
    command_case{"CB", "cam_set_speed", command_kind::set_speed,
                 [](int v) { return cam_set_speed(v); }, 2, 0,
                 [](const camera_config &) { return 1; }, false},
    command_case{"PP", "cam_cmd_pp", command_kind::plain, [](int v) { return cam_cmd_pp(v); }, 258,
                 2, [](const camera_config &) { return 1; }, false},
    command_case{"RB", "cam_battery_level", command_kind::battery_level,
                 [](int) { return cam_battery_level(); }, -1, 0,
                 [](const camera_config &c) { return c.battery; }, true},
    command_case{"DV", "cam_cmd_dv", command_kind::plain, [](int v) { return cam_cmd_dv(v); }, 7, 1,
                 [](const camera_config &) { return 1; }, false},
    command_case{"DD", "cam_delete_all", command_kind::delete_all,
                 [](int) { return cam_delete_all(); }, -1, 0,
                 [](const camera_config &) { return int(link_ack); }, false},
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
