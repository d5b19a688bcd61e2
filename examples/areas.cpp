// areas [FILE]: the areas of a QV10 camera file, given by name or on
// standard input: each one's id and size, in the file's order.
#include <camkit/camfile.h>
#include <cstdio>
#include <fcntl.h>

int main(int argc, char **argv)
{
    int fd = argc > 1 ? open(argv[1], O_RDONLY) : 0;
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    if (cam_read_directory(fd) == 0) {
        fprintf(stderr, "not a camera file\n");
        return 1;
    }
    for (int i = 0; i < cam_area_count; i++)
        printf("area %u: %lu bytes\n", unsigned{cam_area_table[i].id},
               static_cast<unsigned long>(cam_area_table[i].size));
}
