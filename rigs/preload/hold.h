/* A hold point: the held side waits there until the test lets it go.  The
 * test makes a FIFO and waits until the held side has opened it for
 * reading (its own open for writing then succeeds: the held side is
 * there), does what it must while the program stands still, and closes
 * its end; the held side reads the end of file and goes on.  Shared by the
 * preloaded libraries and the camera simulator. */
#ifndef CAMSIM_HOLD_H
#define CAMSIM_HOLD_H

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Past any preloaded open and read (the test hooks wrap both, and hold in
 * them), and blind to signals that interrupt it. */
static inline void hold_until_released(const char *fifo)
{
    int fd;
    do
        fd = (int)syscall(SYS_openat, AT_FDCWD, fifo, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    char c;
    long n;
    do
        n = syscall(SYS_read, fd, &c, 1);
    while (n > 0 || (n < 0 && errno == EINTR));
    close(fd);
}

#endif
