// blockread PAYLOAD_BYTES FRAME_BYTES [stray]: times block_read of a
// payload that the simulated camera sends in frames, pacing its bytes at
// 9600 baud (paced.h); with "stray", a stray byte before the first sending
// of every frame, which the reader must read past.  Prints the wall time,
// the time the bytes the camera sent (repeats included) need on the line,
// their count, the number of frames sent with a stray byte, the reader's
// quiet interval in milliseconds, and the number of NAKs the reader sent
// (each one a frame sent again).
#include "bytes.h"
#include "camlink.h"
#include "paced.h"
#include "protocol.h"
#include "quiet.h" // the library's own: its quiet interval

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void link_fail(int status)
{
    exit(status);
}

int main(int argc, char **argv)
{
    if (argc != 3 && !(argc == 4 && strcmp(argv[3], "stray") == 0)) {
        fprintf(stderr, "usage: blockread payload-bytes frame-bytes [stray]\n");
        return 2;
    }
    std::size_t size = strtoul(argv[1], nullptr, 10);
    camsim::camera_config config;
    config.payload = rig::pattern(size);
    config.frame_size = strtoul(argv[2], nullptr, 10);
    int faults = 0;
    if (argc == 4)
        for (std::size_t at = 0; at < size; at += config.frame_size)
            config.frame_faults[faults++] = camsim::frame_fault::stray_before;

    camsim::camera cam = bench::start_paced(config);
    camsim::bytes buf(size);
    int got = 0;
    double wall =
        bench::seconds_taken([&] { got = block_read(buf.data(), static_cast<int>(buf.size())); });
    camsim::camera_record rec = camsim::camera_stop(cam);
    if (got != static_cast<int>(size) || buf != config.payload) {
        fprintf(stderr, "blockread: transfer failed (%d)\n", got);
        return 1;
    }
    printf("%.4f %.4f %zu %d %.2f %td\n", wall, rec.sent.size() * bench::pace_9600_us / 1e6,
           rec.sent.size(), faults, double(camlink_quiet::frame_interval_ns()) / 1e6,
           std::count(rec.seen.begin(), rec.seen.end(), camsim::NAK));
    return 0;
}
