// A shared object (a plugin, a language binding) with both archives linked
// in whole: every object of theirs must be position-independent.
#include <camkit/camfile.h>
#include <camkit/camlink.h>
#include <cstdlib>

// The hook the link library calls.
void link_fail(int status)
{
    exit(status);
}

extern "C" int consumer_plugin_probe()
{
    const unsigned char two[] = {1, 2};
    return static_cast<int>(byte_sum(two, 2)) + link_get_fd() + cam_area_count;
}
