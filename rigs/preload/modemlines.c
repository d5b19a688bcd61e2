/* Modem-control lines for pseudo-terminals, for tests.
 *
 * Linux ptys refuse TIOCMBIC, TIOCMBIS and TIOCMGET (ENOTTY).  Preloaded
 * (or linked into a test program), this emulates the lines on any terminal
 * whose driver refuses them, the way the kernel's serial drivers keep
 * them: an open raises DTR and RTS unless the line's speed is 0, and only
 * the output lines (DTR, RTS, OUT1, OUT2, LOOP) can be set or cleared.
 * Every change is recorded:
 *   CAMSIM_MODEM_LOG=path   append lines such as "TIOCMBIC 0x004 lines 0x002"
 *                       (request or "open", its bits, the lines afterwards)
 *                       to path.  The log is also the line's state: a
 *                       program that opens the line later starts from the
 *                       lines the last one left, as on a real port.
 *   CAMSIM_MODEM_FAIL=name  make that request (TIOCMBIC or TIOCMBIS) fail, EIO
 * Other requests go to the C library unchanged.
 *
 * A serial port also drains: tcsetattr with TCSADRAIN or TCSAFLUSH, and
 * tcdrain, wait while the bytes still on their way leave at the line's
 * speed, where a pty has none on their way.
 *   CAMSIM_DRAIN_MS=n   such a drain takes n ms on an emulated line.  As the
 *                       kernel's does, a signal whose handler was installed
 *                       without SA_RESTART ends it early with EINTR and
 *                       nothing changed; under SA_RESTART it goes on. */
#define _GNU_SOURCE
#include "preload.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

/* The C library leaves out the kernel's other output lines. */
#ifndef TIOCM_OUT1
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000
#endif

/* What the kernel lets TIOCMBIS and TIOCMBIC change (tty_tiocmset). */
#define OUTPUT_LINES (TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP)

/* -1 until read from the log: a line nobody has opened has its lines down. */
static int modem_lines = -1;

static const char *log_path(void)
{
    const char *path = getenv("CAMSIM_MODEM_LOG");
    return path != NULL && *path != '\0' ? path : NULL;
}

/* The log's own opens go past every preloaded open, this one included. */
static int open_log(const char *path, int flags)
{
    return (int)syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, 0644);
}

static int real_ioctl(int fd, unsigned long request, void *arg)
{
    static int (*real)(int, unsigned long, ...);
    PRELOAD_NEXT(real, "ioctl");
    return real(fd, request, arg);
}

/* The lines one line of the log leaves, or -1 for one that changed none
 * (a failed request). */
static int lines_of(const char *line)
{
    const char *at = strstr(line, "lines 0x");
    return at != NULL ? (int)strtol(at + strlen("lines "), NULL, 16) : -1;
}

/* The lines as the last change in the whole log left them.  Read a piece
 * at a time, the piece's unfinished last line kept for the next one: a
 * record is far shorter than the buffer. */
static int last_lines_in(int fd)
{
    char text[4096];
    size_t kept = 0;
    int last = -1;
    for (;;) {
        ssize_t n = read(fd, text + kept, sizeof text - 1 - kept);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size_t end = kept + (size_t)n;
        text[end] = '\0';
        char *line = text;
        for (char *nl; (nl = strchr(line, '\n')) != NULL; line = nl + 1) {
            *nl = '\0';
            int lines = lines_of(line);
            last = lines >= 0 ? lines : last;
        }
        kept = (size_t)(text + end - line);
        if (kept == sizeof text - 1) /* no record is this long */
            kept = 0;
        memmove(text, line, kept);
    }
    text[kept] = '\0';
    int lines = lines_of(text);
    return lines >= 0 ? lines : last;
}

/* The lines as the last program on the line left them. */
static int current_lines(void)
{
    if (modem_lines >= 0)
        return modem_lines;
    modem_lines = 0;
    const char *path = log_path();
    int fd = path ? open_log(path, O_RDONLY) : -1;
    if (fd < 0)
        return modem_lines;
    int last = last_lines_in(fd);
    close(fd);
    if (last >= 0)
        modem_lines = last;
    return modem_lines;
}

static void log_change(const char *name, int bits, const char *outcome)
{
    const char *path = log_path();
    if (path == NULL)
        return;
    int fd = open_log(path, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0)
        return;
    char line[64];
    int n = snprintf(line, sizeof line, "%s 0x%03x %s\n", name, (unsigned)bits, outcome);
    if (write(fd, line, (size_t)n) < 0) {
        /* nothing to do: the test will miss the line */
    }
    close(fd);
}

static void log_lines(const char *name, int bits)
{
    char outcome[32];
    snprintf(outcome, sizeof outcome, "lines 0x%03x", (unsigned)modem_lines);
    log_change(name, bits, outcome);
}

/* Whether fd is a terminal without modem lines of its own. */
static int emulated(int fd)
{
    int bits;
    if (!isatty(fd))
        return 0;
    int saved = errno;
    int r = real_ioctl(fd, TIOCMGET, &bits);
    int refused = r < 0 && errno == ENOTTY;
    errno = saved;
    return refused;
}

static void opened(int fd)
{
    if (fd < 0)
        return;
    int saved = errno;
    struct termios t;
    if (emulated(fd) && tcgetattr(fd, &t) == 0 && cfgetospeed(&t) != B0) {
        modem_lines = current_lines() | TIOCM_DTR | TIOCM_RTS;
        log_lines("open", TIOCM_DTR | TIOCM_RTS);
    }
    errno = saved;
}

static int open_and_raise(preload_open_fn real, const char *path, int flags, mode_t mode)
{
    int fd = real(path, flags, mode);
    opened(fd);
    return fd;
}

PRELOAD_OPEN(open, open_and_raise)
PRELOAD_OPEN(open64, open_and_raise)

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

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
        *bits = current_lines();
        return 0;
    }
    if (fail != NULL && strcmp(fail, name) == 0) {
        log_change(name, *bits, "failed");
        errno = EIO;
        return -1;
    }
    if (request == TIOCMBIC)
        modem_lines = current_lines() & ~(*bits & OUTPUT_LINES);
    else
        modem_lines = current_lines() | (*bits & OUTPUT_LINES);
    log_lines(name, *bits);
    return 0;
}

/* When the bytes on their way will have left: set by the drain that first
 * waits for them, kept by the calls that take it up again after a signal,
 * as the bytes leave whatever the program does meanwhile. */
static struct timespec drained_at;
static int draining;

/* The emulated drain: 0 once it has passed, -1 (EINTR) when a signal ended
 * it.  A read of a timerfd waits exactly as the kernel's drain does: a
 * handler without SA_RESTART ends it, one with SA_RESTART restarts it. */
static int drain(int fd)
{
    const char *ms = getenv("CAMSIM_DRAIN_MS");
    long n = ms != NULL ? atol(ms) : 0;
    if (n <= 0 || !emulated(fd))
        return 0;
    if (!draining) {
        clock_gettime(CLOCK_MONOTONIC, &drained_at);
        drained_at.tv_sec += n / 1000 + (drained_at.tv_nsec + n % 1000 * 1000000) / 1000000000;
        drained_at.tv_nsec = (drained_at.tv_nsec + n % 1000 * 1000000) % 1000000000;
        draining = 1;
    }
    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer < 0)
        return 0;
    struct itimerspec when = {{0, 0}, drained_at};
    uint64_t ticks;
    ssize_t r = timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, NULL) == 0
                    ? read(timer, &ticks, sizeof ticks)
                    : 0;
    int saved = errno;
    close(timer);
    errno = saved;
    if (r < 0)
        return -1;
    draining = 0;
    return 0;
}

int tcsetattr(int fd, int when, const struct termios *t)
{
    static int (*real)(int, int, const struct termios *);
    if ((when == TCSADRAIN || when == TCSAFLUSH) && drain(fd) < 0)
        return -1;
    PRELOAD_NEXT(real, "tcsetattr");
    return real(fd, when, t);
}

int tcdrain(int fd)
{
    static int (*real)(int);
    if (drain(fd) < 0)
        return -1;
    PRELOAD_NEXT(real, "tcdrain");
    return real(fd);
}
