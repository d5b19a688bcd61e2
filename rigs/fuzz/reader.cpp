// The container reader alone: load the directory, then look up the ids in
// the order camtojpeg does and copy what is found.
#include "camfile.h"

#include <cstdlib>

int main(int, char **)
{
    if (cam_read_directory(0) == 0)
        exit(1);
    if (const cam_area_entry *e = cam_seek_area(0, 4))
        copy_bytes(0, 1, e->size);
    else if (const cam_area_entry *e3 = cam_seek_area(0, 3))
        copy_bytes(0, 1, e3->size);
    exit(0);
}
