/* Preloaded into camsim: every write to a pseudo-terminal's master fails
 * with EIO, as a line that takes no more bytes would. */
#define _GNU_SOURCE
#include "preload.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

ssize_t write(int fd, const void *buf, size_t count)
{
    static ssize_t (*real)(int, const void *, size_t);
    struct stat st;
    /* The multiplexer, /dev/ptmx: major 5, minor 2. */
    if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 5 &&
        minor(st.st_rdev) == 2) {
        errno = EIO;
        return -1;
    }
    PRELOAD_NEXT(real, "write");
    return real(fd, buf, count);
}
