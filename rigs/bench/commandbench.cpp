// commandbench RUNS: times the camera's commands against the simulated
// camera, pacing its bytes at 9600 baud (paced.h), and prints one
// line of figures:
//   the mean time of cam_battery_level on a clean line, and with the
//   camera's answer to its enquiry wrong once (a NAK): a fault costs what
//   the link waits for the line to be quiet before it asks again, and the
//   one more enquiry;
//   the time link_enquire takes to give up on a camera that answers every
//   enquiry wrongly (100 replies, each followed by such a wait).
// Each figure in milliseconds: clean faulty refused, and the link's quiet
// interval for a reply at that speed.
#include "camlink.h"
#include "paced.h"
#include "quiet.h" // the library's own: its quiet interval

#include <cstdio>
#include <cstdlib>

void link_fail(int status)
{
    exit(status);
}

namespace {

// One call against a fresh camera, in milliseconds.
template <typename Call> double timed(camsim::camera_config config, Call call)
{
    camsim::camera cam = bench::start_paced(config);
    int result = 0;
    double ms = bench::seconds_taken([&] { result = call(); }) * 1000;
    camsim::camera_stop(cam);
    if (result < 0 && config.nak_enquiries >= 0) {
        fprintf(stderr, "commandbench: the command failed (%d)\n", result);
        exit(1);
    }
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = argc == 2 ? atoi(argv[1]) : 0;
    if (runs <= 0) {
        fprintf(stderr, "usage: commandbench runs\n");
        return 2;
    }
    double clean = 0, faulty = 0;
    for (int i = 0; i < runs; i++) {
        clean += timed({}, cam_battery_level);
        faulty += timed({.nak_enquiries = 1}, cam_battery_level);
    }
    double refused = timed({.nak_enquiries = -1}, link_enquire);
    printf("%.2f %.2f %.1f %.2f\n", clean / runs, faulty / runs, refused,
           double(camlink_quiet::reply_interval_ns()) / 1e6);
    return 0;
}
