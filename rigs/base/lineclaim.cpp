/*
 * Finds out whether a terminal is claimed by trying its lock and asking for its exclusive mode.
 * Where the kernel doesn't answer the mode query, a child process that has given up root tries to
 * open the line instead. Both answers are 1, 0 or -1, which claimed and claim_in_words combine.
 */
#include "lineclaim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rig {

namespace {

// The exclusive mode as an ordinary user's open finds it: 1 when refused
// with EBUSY, 0 when it opens; -1 when it cannot be tried.
int refused_to_nobody(const std::string &path)
{
    const passwd *nobody = getpwnam("nobody");
    struct stat st;
    // Root is needed to become nobody. The mode is widened to 0666 so that file permissions don't
    // refuse the child's open; st keeps the old mode for the chmod after the wait.
    if (path.empty() || geteuid() != 0 || nobody == nullptr || stat(path.c_str(), &st) < 0 ||
        chmod(path.c_str(), 0666) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user id is given up, setgid would no longer be permitted.
        if (setgid(nobody->pw_gid) < 0 || setuid(nobody->pw_uid) < 0)
            _exit(2);
        // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the line from
        // becoming the controlling terminal.
        int probe = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(probe >= 0 ? 0 : errno == EBUSY ? 1 : 2);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    chmod(path.c_str(), st.st_mode & 07777);
    return WIFEXITED(status) && WEXITSTATUS(status) < 2 ? WEXITSTATUS(status) : -1;
}

} // namespace

int lock_taken(int fd)
{
    // A lock won here is dropped at once, so asking leaves none behind. fd must not itself hold
    // the lock: flock would succeed again and the unlock would release it.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return 0;
    }
    return errno == EWOULDBLOCK ? 1 : -1;
}

int exclusive_mode(int fd, const std::string &path)
{
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0)
        return exclusive != 0;
    return refused_to_nobody(path);
}

bool claimed(int fd, const std::string &path)
{
    // An answer of -1 from either counts as not claimed.
    return exclusive_mode(fd, path) == 1 || lock_taken(fd) == 1;
}

std::string claim_in_words(int fd)
{
    // Asked first, and its errno put into words before exclusive_mode can overwrite it.
    int lock = lock_taken(fd);
    std::string s = lock == 0   ? "lock free"
                    : lock == 1 ? "lock taken"
                                : std::string("lock unknown: ") + strerror(errno);
    // Without a path there is no trial open, so an unanswered query gives "unknown".
    switch (exclusive_mode(fd)) {
    case 0: return s + ", exclusive mode off";
    case 1: return s + ", exclusive mode on";
    default: return s + ", exclusive mode unknown";
    }
}

} // namespace rig
