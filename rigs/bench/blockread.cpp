// blockread PAYLOAD_BYTES FRAME_BYTES PACE_US: times block_read of a payload
// that the simulated camera sends in frames, pacing its bytes as the line
// would.  Prints the wall time and the time the camera's bytes need on the
// line.
#include "bytes.h"
#include "camlink.h"
#include "camsim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

void link_fail(int status)
{
    exit(status);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: blockread payload-bytes frame-bytes pace-us\n");
        return 2;
    }
    std::size_t size = strtoul(argv[1], nullptr, 10);
    camsim::camera_config config;
    config.payload = rig::pattern(size);
    config.frame_size = strtoul(argv[2], nullptr, 10);
    config.byte_pace_us = static_cast<unsigned>(atoi(argv[3]));
    config.line = camsim::line_state::raw; // as a set-up leaves it

    camsim::camera cam = camsim::camera_start(config);
    link_set_fd(cam.slave);
    camsim::bytes buf(size);
    auto start = std::chrono::steady_clock::now();
    int got = block_read(buf.data(), static_cast<int>(buf.size()));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    camsim::camera_record rec = camsim::camera_stop(cam);
    if (got != static_cast<int>(size) || buf != config.payload) {
        fprintf(stderr, "blockread: transfer failed (%d)\n", got);
        return 1;
    }
    printf("%.4f %.4f %zu\n", wall, rec.sent.size() * config.byte_pace_us / 1e6, rec.sent.size());
    return 0;
}
