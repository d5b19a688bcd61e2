// A plugin that reads camera files, linked as camfile(3) says a plugin
// keeps the archives' state to itself: compiled with -fvisibility=hidden
// and linked with -Wl,--exclude-libs,ALL.  host.cpp loads two copies of
// it into one process.
#include <camkit/camfile.h>
#include <camkit/camlink.h>
#include <cstdlib>

// The hook the link library calls; hidden with the rest, so that another
// plugin's is not taken for it.
void link_fail(int status)
{
    exit(status);
}

// The number of areas of the camera file on fd; -1 when it is none.  A
// second call in one plugin ends the process: one input a reader.
extern "C" __attribute__((visibility("default"))) int consumer_read_areas(int fd)
{
    return cam_read_directory(fd) == 1 && link_get_fd() == -1 ? cam_area_count : -1;
}
