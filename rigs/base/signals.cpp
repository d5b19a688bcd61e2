/*
 * Raises each signal up to SIGRTMAX, the fault signals left out, in a forked child of its own and
 * reads from the wait status whether the child died of it. The first call pays for these forks;
 * the list is then kept for the life of the process. Making a signal's name for a trace needs no
 * trial.
 */
#include "signals.h"

#include <array>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rig {

namespace {

constexpr std::array fault_signals{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// A child takes the signal's default action: whether that ended it.  A
// signal that stops it is not one that ends it.
bool ends_a_process(int signo)
{
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        if (sigaction(signo, &dfl, nullptr) < 0)
            _exit(2); // not the program's to catch
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // The signal mask is inherited through fork: a signal still blocked would stay pending,
        // the child would exit with 0 and the signal would be missing from the list.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        kill(getpid(), signo); // delivered before kill returns
        _exit(0);
    }
    int status = 0;
    // Without WUNTRACED a child stopped by SIGSTOP would not be reported and the wait would not
    // end.
    if (pid < 0 || waitpid(pid, &status, WUNTRACED) != pid)
        return false;
    if (WIFSTOPPED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == signo;
}

} // namespace

const std::vector<int> &signals_that_end_a_process()
{
    static const std::vector<int> found = [] {
        std::vector<int> list;
        for (int signo = 1; signo <= SIGRTMAX; signo++) {
            bool fault = false;
            for (int f : fault_signals)
                fault = fault || f == signo;
            if (!fault && ends_a_process(signo))
                list.push_back(signo);
        }
        return list;
    }();
    return found;
}

std::string signal_name(int signo)
{
    std::string name;
    if (signo >= SIGRTMIN && signo <= SIGRTMAX)
        name = "SIGRTMIN+" + std::to_string(signo - SIGRTMIN);
    else if (const char *abbrev = sigabbrev_np(signo))
        name = std::string("SIG") + abbrev;
    else
        name = "signal";
    return name + " (" + std::to_string(signo) + ")";
}

} // namespace rig
