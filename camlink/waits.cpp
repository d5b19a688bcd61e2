// Waiting on the line, and the signals that end a wait: which ones the
// link catches, how a wait tells them from a program's own, and how the
// process ends of one.
#include "camlink.h"
#include "deadlines.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <unistd.h>

volatile std::sig_atomic_t link_signal = 0;

namespace {

timespec heard{}; // when a byte last came off the line

// Not in the class: those whose default action ignores them or stops the
// process, those that report a fault of the program itself (dying of them
// at once keeps the fault where it happened, for its core dump), and the
// two that no handler can take.
constexpr std::array not_ending{SIGCHLD, SIGCONT, SIGURG,  SIGWINCH, SIGTSTP, SIGTTIN,
                                SIGTTOU, SIGSTOP, SIGKILL, SIGSEGV,  SIGBUS,  SIGFPE,
                                SIGILL,  SIGABRT, SIGTRAP, SIGSYS};

sigset_t caught;               // what link_catch_signals took over
sigset_t mask_before;          // the mask when it did
sigset_t wait_mask;            // the mask in force while the link waits: the caught let in
struct sigaction before[NSIG]; // the dispositions it replaced
bool catching = false;
// Set by the handler: one of the caught signals ran it since the flag was
// last cleared.  A wait that ends without it was ended by another's.
volatile std::sig_atomic_t arrived = 0;

// C linkage, as sigaction calls it, and internal linkage: a program may
// have a note_signal of its own.
extern "C" {
static void note_signal(int signo, siginfo_t *info, void * /*context*/)
{
    if (link_signal == 0)
        link_signal = signo;
    // One the kernel raised for the process's own write (SIGPIPE from a
    // pipe whose reader has gone, SIGXFSZ past the size limit) ends no
    // wait: each message of a run that is stopping would raise it again
    // and cut its closing exchange short.  The program's next step takes
    // it.  The kernel sends those as kill(getpid(), ...) would: no other
    // signal, nor one sent any other way, looks like them.
    bool by_own_write = (signo == SIGPIPE || signo == SIGXFSZ) && info->si_code == SI_USER &&
                        info->si_pid == getpid();
    if (!by_own_write)
        arrived = 1;
}
} // extern "C"

// Lets the caught signals in for a moment: the handler runs here for each
// one that is pending.
void take_pending()
{
    if (!catching)
        return;
    sigset_t held;
    sigprocmask(SIG_SETMASK, &wait_mask, &held);
    sigprocmask(SIG_SETMASK, &held, nullptr);
}

} // namespace

namespace {

bool excepted(int signo)
{
    for (int s : not_ending)
        if (s == signo)
            return true;
    return false;
}

// The C library keeps the first real-time signals for itself and refuses
// them to programs: those are not caught either.
bool kept_by_the_c_library(int signo)
{
    struct sigaction now = {};
    return sigaction(signo, nullptr, &now) != 0;
}

// A signal the system will not hold back (an emulator keeps the last
// real-time ones for itself) cannot wait for the next wait, so it cannot
// be caught so: all are blocked for a moment to see which stay out.
void drop_those_not_held_back(sigset_t *set)
{
    sigset_t before, held;
    sigprocmask(SIG_BLOCK, set, &before);
    sigprocmask(SIG_SETMASK, &before, &held);
    for (int signo = 1; signo <= SIGRTMAX; signo++)
        if (sigismember(&held, signo) != 1)
            sigdelset(set, signo);
}

} // namespace

void link_ending_signals(sigset_t *set)
{
    sigemptyset(set);
    for (int signo = 1; signo <= SIGRTMAX; signo++)
        if (!excepted(signo) && !kept_by_the_c_library(signo))
            sigaddset(set, signo);
    drop_those_not_held_back(set);
}

void link_catch_signals()
{
    if (catching)
        return;
    sigset_t ending;
    link_ending_signals(&ending);
    sigemptyset(&caught);
    for (int signo = 1; signo <= SIGRTMAX; signo++) {
        if (sigismember(&ending, signo) != 1 || sigaction(signo, nullptr, &before[signo]) < 0)
            continue;
        // One ignored from the start (nohup, a background job) stays
        // ignored; one the program handles itself stays the program's.
        const struct sigaction &b = before[signo];
        if ((b.sa_flags & SA_SIGINFO) == 0 && b.sa_handler == SIG_DFL)
            sigaddset(&caught, signo);
    }
    // Blocked first: from here on a signal waits for the next wait, or for
    // the program to ask for it between steps.
    sigprocmask(SIG_BLOCK, &caught, &mask_before);
    wait_mask = mask_before;
    struct sigaction sa = {};
    sa.sa_sigaction = note_signal;
    sa.sa_mask = caught;
    sa.sa_flags = SA_SIGINFO; // no SA_RESTART: a wait must end
    for (int signo = 1; signo <= SIGRTMAX; signo++) {
        if (sigismember(&caught, signo) != 1)
            continue;
        sigaction(signo, &sa, nullptr);
        sigdelset(&wait_mask, signo);
    }
    catching = true;
}

int link_signal_arrived()
{
    take_pending();
    return link_signal;
}

void link_end_by_signal()
{
    int signo = link_signal_arrived();
    if (signo == 0)
        return;
    // Dying of the signal, not exiting with 128 + its number, is what tells
    // a shell, make or xargs to stop too; its default action also dumps
    // core where it would have.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signo, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    raise(signo);
    sigprocmask(SIG_UNBLOCK, &only, nullptr); // it is delivered here
    _exit(128 + signo); // not reached: each one's default action ends the process
}

void link_restore_signals()
{
    if (!catching)
        return;
    for (int signo = 1; signo <= SIGRTMAX; signo++)
        if (sigismember(&caught, signo) == 1)
            sigaction(signo, &before[signo], nullptr);
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    catching = false;
}

int tty_wait(int fd, bool for_write, const timespec *deadline)
{
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    for (;;) {
        timespec left{};
        if (deadline != nullptr)
            left = camlink_deadlines::left_until(*deadline);
        arrived = 0;
        // ppoll lets the caught signals in for the wait alone: one that
        // came before it began is pending and ends it at once.
        int r =
            ppoll(&p, 1, deadline != nullptr ? &left : nullptr, catching ? &wait_mask : nullptr);
        int wait_errno = errno;
        take_pending(); // one that came as the wait ended for another reason
        if (arrived != 0) {
            errno = EINTR;
            return -1;
        }
        if (r >= 0)
            return r > 0 ? 1 : 0;
        // A signal of the program's own: the wait goes on, to the same
        // deadline.
        if (wait_errno != EINTR)
            return 1; // the read or write that follows reports what is wrong
    }
}

ssize_t camlink_deadlines::read_within(int fd, unsigned char *buf, std::size_t n,
                                       const timespec &deadline)
{
    for (;;) {
        int r = tty_wait(fd, false, &deadline);
        if (r < 0)
            return -1;
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t got = read(fd, buf, n);
        if (got > 0)
            heard_now();
        if (got >= 0 || errno != EAGAIN)
            return got;
        if (past(deadline)) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
}

timespec camlink_deadlines::last_heard()
{
    return heard;
}

void camlink_deadlines::heard_now()
{
    heard = now();
}

bool camlink_deadlines::drop_pending(int fd)
{
    // No wait, and so no caught signal let in: those are taken at the next
    // wait, or between the program's steps.
    std::array<unsigned char, 256> buf;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 0) != 0) {
        ssize_t got = read(fd, buf.data(), buf.size());
        if (got <= 0) // EAGAIN: nothing had arrived after all
            return got == 0 || errno == EAGAIN;
        heard_now();
    }
    return true;
}

timespec tty_deadline(int seconds)
{
    timespec t = camlink_deadlines::now();
    t.tv_sec += seconds;
    return t;
}
