/* Modem-control lines for pseudo-terminals, for tests.
 *
 * Linux ptys refuse TIOCMBIC, TIOCMBIS and TIOCMGET (ENOTTY).  Preloaded
 * (or linked into a test program), this emulates the lines on any terminal
 * whose driver refuses them, and records every request:
 *   CAMSIM_MODEM_LOG=path   append lines such as "TIOCMBIC 0x004 lines 0x002"
 *                       (request, its bits, the lines afterwards) to path
 *   CAMSIM_MODEM_FAIL=name  make that request (TIOCMBIC or TIOCMBIS) fail, EIO
 * Other requests go to the C library unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static int modem_lines = TIOCM_RTS | TIOCM_DTR;

static void record(const char *name, int bits, const char *outcome)
{
    const char *path = getenv("CAMSIM_MODEM_LOG");
    if (path == NULL || *path == '\0')
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "%s 0x%03x %s\n", name, (unsigned)bits, outcome);
    if (write(fd, line, (size_t)n) < 0) {
        /* nothing to do: the test will miss the line */
    }
    close(fd);
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*real_ioctl)(int, unsigned long, ...);
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (real_ioctl == NULL) {
        /* POSIX lets dlsym's result be used as a function pointer. */
        void *sym = dlsym(RTLD_NEXT, "ioctl");
        memcpy(&real_ioctl, &sym, sizeof real_ioctl);
    }

    const char *name = request == TIOCMBIC   ? "TIOCMBIC"
                       : request == TIOCMBIS ? "TIOCMBIS"
                       : request == TIOCMGET ? "TIOCMGET"
                                             : NULL;
    if (name == NULL || !isatty(fd))
        return real_ioctl(fd, request, arg);

    int saved = errno;
    int r = real_ioctl(fd, request, arg);
    if (r == 0 || errno != ENOTTY) /* a real modem: leave it to its driver */
        return r;
    errno = saved;

    const char *fail = getenv("CAMSIM_MODEM_FAIL");
    int *bits = (int *)arg;
    if (request == TIOCMGET) {
        *bits = modem_lines;
        return 0;
    }
    if (fail != NULL && strcmp(fail, name) == 0) {
        record(name, *bits, "failed");
        errno = EIO;
        return -1;
    }
    if (request == TIOCMBIC)
        modem_lines &= ~*bits;
    else
        modem_lines |= *bits;
    char outcome[32];
    snprintf(outcome, sizeof outcome, "lines 0x%03x", (unsigned)modem_lines);
    record(name, *bits, outcome);
    return 0;
}
