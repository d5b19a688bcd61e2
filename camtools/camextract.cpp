// camextract: copy area 1, 2 or 3 of a QV10 camera file to standard output.
#include "camfile.h"
#include "converter.h"

int main(int argc, char **argv)
{
    // kept: every 1, 2 or 3 in the option words picks the area; the last one wins.
    int area_id = 0;
    int first = cam_first_file_arg(argc, argv);
    for (int i = 1; i < first; i++)
        for (const char *c = argv[i] + 1; *c != '\0'; c++)
            if (*c >= '1' && *c <= '3')
                area_id = *c - '0';
    if (area_id == 0)
        cam_fail("areaid not specified\n"); // kept: users' scripts match this text

    int fd = cam_open_input(argc, argv, first);
    const cam_area_entry *area = cam_seek_area(fd, static_cast<unsigned>(area_id));
    if (area == nullptr)
        cam_fail("area %d not found\n", area_id);
    copy_bytes(fd, 1, area->size);
    cam_finish(fd);
}
