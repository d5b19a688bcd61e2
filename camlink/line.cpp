// The serial line: claiming it, set-up, timed unbuffered reads, and giving
// it back as it was found.
#include "camlink.h"
#include "deadlines.h"
#include "line_state.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// The C library's system-call wrappers; it declares neither.
extern "C" int capget(cap_user_header_t header, cap_user_data_t data);
extern "C" int capset(cap_user_header_t header, const cap_user_data_t data);

namespace {

constexpr int read_deadline_s = 5;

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

// Whether the line is the caller's controlling terminal while the caller
// runs in the background of it.  The kernel would stop the process at the
// set-up (SIGTTOU), the caught signals held back, so that only SIGKILL
// could end it, leaving the line claimed; or, where SIGTTOU is ignored,
// set raw the terminal that the job in the foreground reads.
bool background_on_own_terminal(int fd)
{
    pid_t foreground = tcgetpgrp(fd); // fails for any other line
    return foreground >= 0 && foreground != getpgrp();
}

// Whether the line has hung up (its other end closed, the adapter
// unplugged): the kernel then reports a hang-up on every wait.
bool hung_up(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

int timed_out()
{
    fprintf(stderr, "tty not respond. time up.\n");
    errno = ETIMEDOUT;
    return -1;
}

// The settings found, once what is still on its way has left at the
// camera's speed.  A signal of the program's own that ends the drain
// (its handler without SA_RESTART) changes nothing: the drain goes on.
int give_back(int fd)
{
    int r;
    while ((r = tcsetattr(fd, TCSADRAIN, &camlink_line::found.settings)) < 0 && errno == EINTR) {
    }
    return r;
}

// Whether the ids in force grant more than the user's own: those of a
// set-user-id or set-group-id program that has not given them up.  The
// group of such a program grants a member of that group nothing more.
bool ids_raised()
{
    if (geteuid() != getuid())
        return true;
    const gid_t group = getegid();
    if (group == getgid())
        return false;
    bool member = false;
    int n = getgroups(0, nullptr);
    auto *groups = static_cast<gid_t *>(malloc(sizeof(gid_t) * std::size_t(n > 0 ? n : 1)));
    if (groups != nullptr) {
        n = getgroups(n, groups);
        for (int i = 0; i < n; i++)
            member = member || groups[i] == group;
        free(groups);
    }
    return !member;
}

// What came of the open; told only once the raised ids are given up.
enum class opened { line, failed, in_use, no_terminal };

// kept: what is no character device is told as its open used to tell it
// (users' scripts match the messages): a folder, a socket or a file the
// user may not read and write could not be opened; anything else opened,
// and was then found no terminal.
bool would_have_opened(const struct stat &st, const char *path)
{
    return !S_ISDIR(st.st_mode) && !S_ISSOCK(st.st_mode) && access(path, R_OK | W_OK) == 0;
}

// Opens for real the character device that `where` (an O_PATH descriptor)
// stands for, through its /proc entry: that open checks the access again,
// and nothing can have been put under the path since it was checked.
// Without /proc (or with something else there) the device can be reached
// again only by its path, which a user may switch to something else in
// between (a symbolic link in a folder of theirs): with raised ids it is
// then not opened at all, so that they open nothing the check refused.
int open_checked_device(int where, const struct stat &st, const char *path, bool raised)
{
    std::array<char, 32> entry{};
    snprintf(entry.data(), entry.size(), "/proc/self/fd/%d", where);
    struct stat seen;
    const bool by_entry =
        stat(entry.data(), &seen) == 0 && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino;
    if (!by_entry && raised) {
        errno = ENOENT;
        return -1;
    }
    // Every open of a serial port raises its DTR and RTS: a line in another
    // program's exclusive mode must not be opened at all, and the kernel
    // lets root's open through unless CAP_SYS_ADMIN is given up for it.
    capabilities saved;
    bool lowered = lower_sys_admin(saved);
    // O_NOCTTY: the camera line must never become the controlling terminal
    // (a hang-up on it would then send SIGHUP to the tool).  O_CLOEXEC: a
    // program the caller starts gets neither the line nor its lock.
    int fd = open(by_entry ? entry.data() : path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int open_errno = errno;
    if (lowered)
        restore_capabilities(saved);
    errno = open_errno;
    return fd;
}

// The open alone, all that may need raised ids.  The path is opened first
// with O_PATH, which opens nothing (no driver runs, no FIFO wakes those
// waiting on it, no lock can be taken), and must name a character device.
opened open_device(const char *path, bool raised, int &fd)
{
    fd = -1;
    int where = open(path, O_PATH | O_CLOEXEC);
    if (where < 0)
        return opened::failed;
    opened result = opened::failed;
    struct stat st;
    if (fstat(where, &st) < 0) {
        // nothing to tell apart: it cannot be opened
    } else if (!S_ISCHR(st.st_mode)) {
        result = would_have_opened(st, path) ? opened::no_terminal : opened::failed;
    } else {
        fd = open_checked_device(where, st, path, raised);
        result = fd >= 0 ? opened::line : errno == EBUSY ? opened::in_use : opened::failed;
    }
    close(where);
    return result;
}

void tell_in_use(const char *path)
{
    fprintf(stderr, "%s is in use by another program.\n", path);
}

void tell_no_terminal()
{
    // kept: the leading blank is the message's own; scripts match it
    fprintf(stderr, " Can't get tty attribute.\n");
}

// Says why the line was not opened.  With raised ids every reason reads as
// a path that does not exist: no message may tell a user of a set-id
// program whether a path they cannot reach names something.
void refuse(const char *path, opened why, bool raised)
{
    if (!raised && why == opened::in_use) // another program's TIOCEXCL
        tell_in_use(path);
    else if (!raised && why == opened::no_terminal)
        tell_no_terminal();
    else
        // kept: no reason given; users' scripts match this text
        fprintf(stderr, "Can't open tty.\n");
}

} // namespace

int tty_open_privileged(const char *path, void (*give_up_ids)())
{
    const bool raised = ids_raised();
    int fd = -1;
    opened result = open_device(path, raised, fd);
    if (give_up_ids != nullptr)
        give_up_ids();
    // Only the line itself answers this (an O_PATH descriptor does not), so
    // a character device that is no terminal has had its driver's open run.
    if (result == opened::line && isatty(fd) == 0) {
        close(fd);
        result = opened::no_terminal;
    }
    if (result != opened::line) {
        refuse(path, result, raised);
        return -1;
    }
    if (background_on_own_terminal(fd)) {
        fprintf(stderr, "%s is this program's terminal, and the program is in the background.\n",
                path);
        close(fd);
        return -1;
    }
    // Claim the line before anything changes on it: two programs on one
    // camera line would corrupt both sessions.  The exclusive mode is asked
    // for too, in case the open got through it all the same.
    if (held_exclusive(fd) || (flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK)) {
        tell_in_use(path);
        close(fd);
        return -1;
    }
    ioctl(fd, TIOCEXCL);
    // Claimed, the line is the link's; from here on a failure gives it back.
    link_set_fd(fd);
    camlink_line::found_state &found = camlink_line::found;
    found.read = tcgetattr(fd, &found.settings) == 0;
    snprintf(found.path.data(), found.path.size(), "%s", path);
    // A signal that came while the line was opened stops the run before
    // anything on the line is changed.
    if (link_signal_arrived() != 0) {
        tty_close(fd);
        errno = EINTR;
        return -1;
    }
    // A failed set-up has reported itself and given the line back.
    return tty_setup(fd, B9600) < 0 ? -1 : fd;
}

int tty_open(const char *path)
{
    return tty_open_privileged(path, nullptr);
}

int tty_close(int fd)
{
    int result = 1;
    if (fd == link_fd) {
        // A line that has hung up has no settings left to give back, and
        // its failure has been told already.
        const camlink_line::found_state &found = camlink_line::found;
        if (found.read && found.changed && give_back(fd) < 0 && !hung_up(fd)) {
            fprintf(stderr, "Can't give tty attribute back to %s: %s\n", found.path.data(),
                    strerror(errno));
            result = -1;
        }
        link_set_fd(-1);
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
        tell_no_terminal();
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
    if (fd == link_fd)
        camlink_line::found.changed = true;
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
    int stored;
    return camlink_deadlines::read_counted(fd, buf, n, stored);
}

int camlink_deadlines::read_counted(int fd, unsigned char *buf, int n, int &stored)
{
    stored = 0;
    if (n <= 0)
        return 0;
    // One deadline for the whole call, not a limit on the gap between bytes.
    const timespec deadline = tty_deadline(read_deadline_s);
    while (stored < n) {
        ssize_t got = read_within(fd, buf + stored, 1, deadline);
        if (got == 1) {
            stored++;
            continue;
        }
        if (got < 0 && errno == EINTR)
            return -1; // interrupted: the run stops here
        if (got < 0 && errno == ETIMEDOUT)
            return timed_out();
        if (got == 0)
            errno = EIO; // end of file: the line has hung up
        fprintf(stderr, "tty read fail.\n");
        return -1;
    }
    return n;
}

void tty_flush(int fd)
{
    if (!camlink_deadlines::drop_pending(fd))
        fprintf(stderr, "tty read fail.\n");
}
