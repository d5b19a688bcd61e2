// blockread PAYLOAD_BYTES FRAME_BYTES PACE_US [stray]: times block_read of
// a payload that the simulated camera sends in frames, pacing its bytes as
// the line would; with "stray", a stray byte before the first sending of
// every frame, which the reader must read past.  Prints the
// wall time, the time the bytes the camera sent (repeats included) need on
// the line, their count and the number of frames sent with a stray byte.
#include "bytes.h"
#include "camlink.h"
#include "camsim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <termios.h>

void link_fail(int status)
{
    exit(status);
}

int main(int argc, char **argv)
{
    if (argc != 4 && !(argc == 5 && strcmp(argv[4], "stray") == 0)) {
        fprintf(stderr, "usage: blockread payload-bytes frame-bytes pace-us [stray]\n");
        return 2;
    }
    std::size_t size = strtoul(argv[1], nullptr, 10);
    camsim::camera_config config;
    config.payload = rig::pattern(size);
    config.frame_size = strtoul(argv[2], nullptr, 10);
    config.byte_pace_us = static_cast<unsigned>(atoi(argv[3]));
    config.line = camsim::line_state::raw; // as a set-up leaves it
    int faults = 0;
    if (argc == 5)
        for (std::size_t at = 0; at < size; at += config.frame_size)
            config.frame_faults[faults++] = camsim::frame_fault::stray_before;

    camsim::camera cam = camsim::camera_start(config);
    link_set_fd(cam.slave);
    // 9600 baud, as the camera is paced (the reader's quiet interval
    // follows the line's speed).
    termios t;
    if (tcgetattr(cam.slave, &t) < 0 || cfsetispeed(&t, B9600) < 0 || cfsetospeed(&t, B9600) < 0 ||
        tcsetattr(cam.slave, TCSANOW, &t) < 0)
        return 1;
    camsim::bytes buf(size);
    auto start = std::chrono::steady_clock::now();
    int got = block_read(buf.data(), static_cast<int>(buf.size()));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    camsim::camera_record rec = camsim::camera_stop(cam);
    if (got != static_cast<int>(size) || buf != config.payload) {
        fprintf(stderr, "blockread: transfer failed (%d)\n", got);
        return 1;
    }
    printf("%.4f %.4f %zu %d\n", wall, rec.sent.size() * config.byte_pace_us / 1e6, rec.sent.size(),
           faults);
    return 0;
}
