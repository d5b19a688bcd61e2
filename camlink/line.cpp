// The serial line: set-up and timed, unbuffered reads.
#include "camlink.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

int tty_open(const char *path)
{
    // O_NOCTTY: the camera line must never become the controlling terminal
    // (a hang-up on it would then send SIGHUP to the tool).
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd == -1) {
        fprintf(stderr, "Can't open tty.\n");
        return -1;
    }
    if (tty_setup(fd, B9600) < 0)
        return -1;
    return fd;
}

int tty_setup(int fd, speed_t speed)
{
    termios t;
    if (tcgetattr(fd, &t) < 0) {
        fprintf(stderr, " Can't get tty attribute.\n");
        close(fd);
        return -1;
    }
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd, TCSANOW, &t) < 0) {
        perror("Can't set tty attribute.\n");
        return -1;
    }
    int bits = TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &bits) < 0) {
        fprintf(stderr, "Can't set RTS OFF.\n");
        close(fd);
        return -1;
    }
    bits = TIOCM_CTS | TIOCM_DTR;
    if (ioctl(fd, TIOCMBIS, &bits) < 0) {
        fprintf(stderr, "Can't set CTS DTR ON.\n");
        close(fd);
        return -1;
    }
    tty_flush(fd);
    return 1;
}

int tty_read(int fd, unsigned char *buf, int n)
{
    if (n <= 0)
        return 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // One deadline for the whole call: Linux's select writes the time it
    // did not spend back into `left`.
    timeval left{5, 0};
    for (int count = 0; count < n; count++) {
        fd_set ready = set;
        int r = select(fd + 1, &ready, nullptr, nullptr, &left);
        if (r == 0) {
            fprintf(stderr, "tty not respond. time up.\n");
            errno = ETIMEDOUT;
            return -1;
        }
        // A failed select (a signal) is taken as readable: with nothing
        // pending the non-blocking read fails below.
        ssize_t got = read(fd, buf + count, 1);
        if (got <= 0) {
            if (got == 0)
                errno = EIO; // end of file: the line has hung up
            fprintf(stderr, "tty read fail.\n");
            return -1;
        }
    }
    return n;
}

void tty_flush(int fd)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    for (;;) {
        fd_set ready = set;
        timeval poll{0, 0};
        if (select(fd + 1, &ready, nullptr, nullptr, &poll) == 0)
            return;
        unsigned char byte;
        ssize_t got = read(fd, &byte, 1);
        if (got < 0) {
            fprintf(stderr, "tty read fail.\n");
            return;
        }
        if (got == 0)
            return;
    }
}
