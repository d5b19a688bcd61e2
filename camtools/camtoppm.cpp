// camtoppm: write the 52x36 thumbnail of a QV10 camera file (area 2, a P6
// raster) as a PPM image on standard output.
#include "camfile.h"
#include "converter.h"

#include <string_view>

namespace {
constexpr unsigned thumbnail_area = 2;
constexpr std::string_view ppm_head = "P6\n52 36\n255\n";
} // namespace

int main(int argc, char **argv)
{
    int fd = cam_open_input(argc, argv, cam_first_file_arg(argc, argv));
    const cam_area_entry *area = cam_seek_area(fd, thumbnail_area);
    if (area == nullptr)
        cam_fail("area %d not found\n", static_cast<int>(thumbnail_area));
    // kept: the area is copied whatever its size, under a head that says 52x36
    cam_write_all(1, ppm_head.data(), ppm_head.size());
    copy_bytes(fd, 1, area->size);
    cam_finish(fd);
}
