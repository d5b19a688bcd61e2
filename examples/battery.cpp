// battery LINE: the picture count and the battery level of the QV10 camera
// on LINE.  Nothing is deleted; the camera's session is closed and the line
// given back as it was found, whatever ends the run.
#include <camkit/camlink.h>
#include <cstdio>
#include <cstdlib>

// The library calls it when a write or a timed read fails, or a caught
// signal ends a wait; it must not return.
void link_fail(int status)
{
    static int failing = 0;
    if (!failing && link_get_fd() >= 0) {
        failing = 1; // the closing exchange's own failures come back here
        cam_quit(1);
    }
    if (link_get_fd() >= 0)
        tty_close(link_get_fd());
    link_end_by_signal();
    exit(status);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: battery LINE\n");
        return 2;
    }
    link_catch_signals();
    if (link_set_fd(tty_open(argv[1])) < 0) { // it has said why
        link_end_by_signal();
        return 1;
    }
    int pictures = cam_picture_count();
    int level = pictures < 0 ? -1 : cam_battery_level();
    printf("pictures: %d, battery: %d\n", pictures, level);
    link_fail(pictures < 0 || level < 0 ? 1 : 0);
}
