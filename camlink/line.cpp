// The serial line: claiming it, set-up, timed unbuffered reads, and giving
// it back as it was found.
#include "camlink.h"

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

// The C library's system-call wrappers; it declares neither.
extern "C" int capget(cap_user_header_t header, cap_user_data_t data);
extern "C" int capset(cap_user_header_t header, const cap_user_data_t data);

volatile std::sig_atomic_t link_signal = 0;

namespace {

constexpr int read_deadline_s = 5;
constexpr std::array<int, 3> caught_signals{SIGINT, SIGTERM, SIGHUP};

// The settings the line had when tty_open claimed it, given back by
// tty_close once tty_setup has changed them; the path names the line in
// the message when that fails.
termios found_settings;
int found_fd = -1;
bool settings_changed = false;
std::array<char, PATH_MAX> found_path{};

// The mask in force while the link waits: the caught signals let in.
sigset_t wait_mask;
sigset_t caught;
bool catching = false;

// Whether one of the caught signals is pending (it arrived while the wait
// was ending for another reason); if so, it is taken now.
bool take_pending_signal()
{
    sigset_t pending;
    if (!catching || sigpending(&pending) < 0)
        return false;
    for (int signo : caught_signals) {
        if (sigismember(&caught, signo) == 1 && sigismember(&pending, signo) == 1) {
            sigset_t blocked;
            sigprocmask(SIG_SETMASK, &wait_mask, &blocked); // the handler runs here
            sigprocmask(SIG_SETMASK, &blocked, nullptr);
            return true;
        }
    }
    return false;
}

extern "C" void note_signal(int signo)
{
    if (link_signal == 0)
        link_signal = signo;
}

timespec left_until(const timespec &deadline)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
        left.tv_nsec += 1000000000;
        left.tv_sec--;
    }
    if (left.tv_sec < 0)
        left = {0, 0};
    return left;
}

// The effective capabilities as they were before lower_sys_admin.
struct capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
};

// Gives up CAP_SYS_ADMIN (root has it) from the effective set, so that the
// kernel refuses an open of a terminal that another program holds in
// exclusive mode instead of letting it through.  true when it was given up
// and must be taken back with restore_capabilities.
bool lower_sys_admin(capabilities &saved)
{
    constexpr __u32 sys_admin = 1u << CAP_SYS_ADMIN;
    if (capget(&saved.header, saved.data.data()) < 0 || (saved.data[0].effective & sys_admin) == 0)
        return false;
    capabilities lowered = saved;
    lowered.data[0].effective &= ~sys_admin;
    return capset(&lowered.header, lowered.data.data()) == 0;
}

void restore_capabilities(capabilities &saved)
{
    capset(&saved.header, saved.data.data());
}

// Whether another program keeps the terminal in exclusive mode; false
// where the question is not answered (user-mode emulators).
bool held_exclusive(int fd)
{
    int exclusive = 0;
    return ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

// Whether the line has hung up (its other end closed, the adapter
// unplugged): the kernel then reports a hang-up on every wait.
bool hung_up(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

} // namespace

void link_catch_signals()
{
    sigemptyset(&caught);
    for (int signo : caught_signals) {
        struct sigaction old;
        sigaction(signo, nullptr, &old);
        // A signal ignored from the start (nohup, a background job) stays
        // ignored.
        if (old.sa_handler == SIG_IGN)
            continue;
        sigaddset(&caught, signo);
    }
    // Blocked first: from here on a signal waits for the next wait.
    sigprocmask(SIG_BLOCK, &caught, &wait_mask);
    for (int signo : caught_signals) {
        if (sigismember(&caught, signo) != 1)
            continue;
        struct sigaction sa = {};
        sa.sa_handler = note_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: the wait must end
        sigaction(signo, &sa, nullptr);
        sigdelset(&wait_mask, signo);
    }
    catching = true;
}

void link_end_by_signal()
{
    if (link_signal == 0)
        return;
    // Dying of the signal, not exiting with 128 + its number, is what
    // tells a shell, make or xargs to stop too.
    signal(link_signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, link_signal);
    raise(link_signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr); // it is delivered here
    _exit(128 + link_signal); // not reached: each one's default action ends the process
}

int tty_wait(int fd, bool for_write, const timespec *deadline)
{
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    timespec left;
    if (deadline != nullptr)
        left = left_until(*deadline);
    // ppoll lets the caught signals in for the wait alone: one that came
    // before it began is pending and ends it at once.
    int r = ppoll(&p, 1, deadline != nullptr ? &left : nullptr, catching ? &wait_mask : nullptr);
    // A signal that came as the descriptor became ready still stops the run.
    if ((r < 0 && errno == EINTR && link_signal != 0) || take_pending_signal()) {
        errno = EINTR;
        return -1;
    }
    // Any other failed wait is taken as ready: the read or write that
    // follows fails on its own if nothing can move.
    return r != 0 ? 1 : 0;
}

timespec tty_deadline(int seconds)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += seconds;
    return t;
}

int tty_open(const char *path)
{
    // Every open of a serial port raises its DTR and RTS: a line in another
    // program's exclusive mode must not be opened at all, and the kernel
    // lets root's open through unless CAP_SYS_ADMIN is given up for it.
    capabilities saved;
    bool lowered = lower_sys_admin(saved);
    // O_NOCTTY: the camera line must never become the controlling terminal
    // (a hang-up on it would then send SIGHUP to the tool).
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY);
    int open_errno = errno;
    if (lowered)
        restore_capabilities(saved);
    if (fd == -1) {
        if (open_errno == EBUSY) // another program's TIOCEXCL
            fprintf(stderr, "%s is in use by another program.\n", path);
        else
            // kept: no reason given; users' scripts match this text
            fprintf(stderr, "Can't open tty.\n");
        return -1;
    }
    // Claim the line before anything changes on it: two programs on one
    // camera line would corrupt both sessions.  The exclusive mode is asked
    // for too, in case the open got through it all the same.
    if (held_exclusive(fd) || (flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK)) {
        fprintf(stderr, "%s is in use by another program.\n", path);
        close(fd);
        return -1;
    }
    // Fails on what is not a terminal; the set-up reports that.
    ioctl(fd, TIOCEXCL);
    if (tcgetattr(fd, &found_settings) == 0) {
        found_fd = fd;
        settings_changed = false;
        snprintf(found_path.data(), found_path.size(), "%s", path);
    }
    // A failed set-up has reported itself and given the line back.
    return tty_setup(fd, B9600) < 0 ? -1 : fd;
}

int tty_close(int fd)
{
    int result = 1;
    if (fd == found_fd) {
        // TCSADRAIN: what is still on its way leaves at the camera's speed.
        // A line that has hung up has no settings left to give back, and
        // its failure has been told already.
        if (settings_changed && tcsetattr(fd, TCSADRAIN, &found_settings) < 0 && !hung_up(fd)) {
            fprintf(stderr, "Can't give tty attribute back to %s: %s\n", found_path.data(),
                    strerror(errno));
            result = -1;
        }
        found_fd = -1;
    }
    ioctl(fd, TIOCNXCL);
    close(fd); // the lock goes with it
    return result;
}

int tty_setup(int fd, speed_t speed)
{
    // Every failure gives the line back: no caller is left holding the
    // number of a descriptor that may be closed, or closing it twice.
    termios t;
    if (tcgetattr(fd, &t) < 0) {
        // kept: the leading blank is the message's own; scripts match it
        fprintf(stderr, " Can't get tty attribute.\n");
        tty_close(fd);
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
        // kept: the label's own newline puts the reason on a second line
        perror("Can't set tty attribute.\n");
        tty_close(fd);
        return -1;
    }
    if (fd == found_fd)
        settings_changed = true;
    int bits = TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &bits) < 0) {
        fprintf(stderr, "Can't set RTS OFF.\n");
        tty_close(fd);
        return -1;
    }
    // kept: CTS is an input the host cannot set; asked for with DTR all the same
    bits = TIOCM_CTS | TIOCM_DTR;
    if (ioctl(fd, TIOCMBIS, &bits) < 0) {
        fprintf(stderr, "Can't set CTS DTR ON.\n");
        tty_close(fd);
        return -1;
    }
    tty_flush(fd);
    return 1;
}

int tty_read(int fd, unsigned char *buf, int n)
{
    if (n <= 0)
        return 0;
    // One deadline for the whole call, not a limit on the gap between bytes.
    const timespec deadline = tty_deadline(read_deadline_s);
    for (int count = 0; count < n; count++) {
        int r = tty_wait(fd, false, &deadline);
        if (r == 0) {
            fprintf(stderr, "tty not respond. time up.\n");
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0)
            return -1; // interrupted: the run stops here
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
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) != 0) {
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
