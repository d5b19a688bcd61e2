// The converters' command line, input and end.
#include "converter.h"

#include "camfile.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int cam_first_file_arg(int argc, char **argv)
{
    // kept: '-' is an option word too, not standard input
    int i = 1;
    while (i < argc && argv[i][0] == '-')
        i++;
    return i;
}

int cam_open_input(int argc, char **argv, int first)
{
    if (argc - first > 1)
        cam_fail("too many arguments\n");
    int fd = 0;
    const char *name = "standard input";
    if (first < argc) {
        name = argv[first];
        fd = open(name, O_RDONLY);
        if (fd < 0) {
            perror("open"); // kept: the label users' scripts match
            exit(1);
        }
    }
    if (cam_read_directory(fd) == 0)
        cam_fail("%s is not cam file\n", name); // kept: users' scripts match this text
    return fd;
}

void cam_fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is the line above
    vfprintf(stderr, format, args);
    va_end(args);
    exit(1);
}

void cam_finish(int fd)
{
    exit(close(fd) < 0 ? 255 : 0); // kept: close's -1 as the status, as it always was
}
