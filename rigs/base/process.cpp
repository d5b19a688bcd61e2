#include "process.h"

#include "io.h"
#include "tempdir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace rig {

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

long long microseconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

namespace {

// Waits until the reader has taken everything in the pipe: a pause alone
// lets pieces run together on a busy machine.  It looks after `pause_us`,
// then less and less often (a reader still starting, or emulated, is
// slow).  False once the reader has gone.
bool drained(int fd, unsigned pause_us)
{
    const long first_us = pause_us, most_us = 20 * first_us;
    for (long wait_us = first_us;; wait_us = std::min(2 * wait_us, most_us)) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) < 0 || queued == 0)
            return true;
        pollfd p = {fd, 0, 0}; // POLLERR alone: no reader left
        const timespec pause = {wait_us / 1000000, wait_us % 1000000 * 1000};
        if (ppoll(&p, 1, &pause, nullptr) > 0 && (p.revents & POLLERR) != 0)
            return false;
    }
}

// Child side of a feeding pipe: never returns.
[[noreturn]] void feed(int fd, const bytes &data, std::size_t piece, unsigned pause_us,
                       std::size_t paced_bytes)
{
    signal(SIGPIPE, SIG_IGN);
    std::size_t pos = 0;
    if (piece > 0) {
        while (pos < data.size() && pos < paced_bytes) {
            std::size_t n = std::min(piece, data.size() - pos);
            if (!write_all(fd, {data.data() + pos, n}) || !drained(fd, pause_us))
                _exit(0); // the reader has gone: nothing more to feed
            pos += n;
        }
    }
    write_all(fd, std::span(data).subspan(pos));
    _exit(0);
}

} // namespace

int feeding_pipe(const bytes &data, std::size_t piece, unsigned pause_us, std::size_t paced_bytes,
                 pid_t *feeder)
{
    int p[2];
    if (pipe(p) < 0)
        fail("pipe");
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        close(p[0]);
        feed(p[1], data, piece, pause_us, paced_bytes);
    }
    close(p[1]);
    if (feeder != nullptr)
        *feeder = pid;
    return p[0];
}

namespace {

// The program's standard input as the options ask; -1 for none.  A pipe
// the test writes to goes to c.input, a feeding process to c.feeder.
int input_for(const bytes &input, const run_options &opt, child &c)
{
    switch (opt.input) {
    case input_kind::pipe:
        return feeding_pipe(input, opt.piece, opt.pause_us, opt.paced_bytes, &c.feeder);
    case input_kind::file: return open(write_temp_file("stdin", input).c_str(), O_RDONLY);
    case input_kind::held: {
        int p[2];
        if (pipe(p) < 0)
            fail("pipe");
        c.input = p[1];
        return p[0];
    }
    default: return -1;
    }
}

// In the child: its descriptors, environment and ids as the options ask,
// then the program.  125 when an id cannot be taken, 126 when the output
// file cannot be made, 127 when the program cannot be run.
[[noreturn]] void exec_child(std::vector<char *> &args, int in_fd, int out_w, int err_w,
                             const run_options &opt)
{
    if (opt.new_session)
        setsid();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signo : opt.ignored_signals)
        signal(signo, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &limit);
    if (opt.file_size_limit >= 0) {
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(opt.file_size_limit);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (in_fd >= 0)
        dup2(in_fd, 0);
    else
        close(0);
    if (!opt.stdout_path.empty()) {
        int fd = open(opt.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            _exit(126);
        dup2(fd, 1);
    } else {
        dup2(out_w, 1);
    }
    if (opt.stderr_closed) {
        close(2);
    } else if (!opt.stderr_path.empty()) {
        int fd = open(opt.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0)
            _exit(126);
        dup2(fd, 2);
    } else if (opt.stderr_reader_gone) {
        int p[2];
        if (pipe(p) < 0)
            _exit(126);
        close(p[0]);
        dup2(p[1], 2);
    } else {
        dup2(err_w, 2);
    }
    for (int fd = 3; fd < 1024; fd++)
        close(fd);
    for (const auto &e : opt.env) {
        auto eq = e.find('=');
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    if (opt.without_proc && (unshare(CLONE_NEWNS) < 0 ||
                             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
                             mount("none", "/proc", "tmpfs", 0, nullptr) < 0))
        _exit(125);
    if (opt.gid >= 0 && (setgroups(opt.groups.size(), opt.groups.data()) < 0 ||
                         setgid(static_cast<gid_t>(opt.gid)) < 0))
        _exit(125);
    if (opt.uid >= 0 && setuid(static_cast<uid_t>(opt.uid)) < 0)
        _exit(125);
    const char *path = opt.exec_path.empty() ? args[0] : opt.exec_path.c_str();
    if (opt.empty_argv) {
        char *none[] = {nullptr};
        execv(path, none);
    } else {
        execv(path, args.data());
    }
    _exit(127);
}

// In the child: the session's leader, as a shell with job control: the
// terminal made the session's, the program started as a job in a group
// of its own, in the foreground or not, and waited for.  The leader ends
// as the job does: with its status, or of its signal.  124 when the
// terminal cannot be taken.
[[noreturn]] void lead_job(std::vector<char *> &args, int in_fd, int out_w, int err_w,
                           const run_options &opt)
{
    setsid();
    int terminal = open(opt.job_terminal.c_str(), O_RDWR); // becomes the controlling terminal
    if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) < 0)
        _exit(124);
    pid_t job = fork();
    if (job == 0) {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL); // a test that gives up on the leader ends the job too
        if (opt.job_in_foreground) {
            // A group not yet in the foreground takes it, as a shell's child does.
            signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(terminal, getpgrp());
            signal(SIGTTOU, SIG_DFL);
        }
        exec_child(args, opt.input == input_kind::terminal ? terminal : in_fd, out_w, err_w, opt);
    }
    setpgid(job, job);
    for (int fd = 3; fd < 1024; fd++)
        if (fd != err_w)
            close(fd);
    int status = 0;
    while (waitpid(job, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) {
        dprintf(err_w, "job stopped by signal %d\n", WSTOPSIG(status));
        kill(job, SIGKILL);
        while (waitpid(job, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (!WIFSIGNALED(status))
        _exit(WEXITSTATUS(status));
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(WTERMSIG(status), SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    raise(WTERMSIG(status));
    _exit(128 + WTERMSIG(status));
}

// Fills the pipe that fd writes to until it has no room left; the number
// of bytes that took.  Writes of up to a page are all or nothing.
std::size_t fill(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::size_t filled = 0;
    static const char page[4096] = {};
    for (std::size_t size = sizeof page; size > 0; size /= 2)
        while (write(fd, page, size) == static_cast<ssize_t>(size))
            filled += size;
    fcntl(fd, F_SETFL, flags);
    return filled;
}

} // namespace

bool poll_until(int timeout_s, const std::function<std::optional<bool>()> &ready)
{
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (std::optional<bool> answer = ready())
            return *answer;
        if (seconds_since(start) > timeout_s)
            return false;
        usleep(2000);
    }
}

bool wait_until_blocked_in(pid_t pid, long call, int timeout_s)
{
    const std::string file = "/proc/" + std::to_string(pid) + "/syscall";
    return poll_until(timeout_s, [&]() -> std::optional<bool> {
        int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false; // it has ended
        char text[64] = {};
        ssize_t got = read(fd, text, sizeof text - 1);
        close(fd);
        // "running" (also once woken, still inside the call), or the
        // number of the call it sleeps in and its arguments
        if (got > 0 && text[0] >= '0' && text[0] <= '9' && strtol(text, nullptr, 10) == call)
            return true;
        return std::nullopt;
    });
}

pseudo_terminal open_pseudo_terminal()
{
    pseudo_terminal t;
    t.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.master < 0 || grantpt(t.master) < 0 || unlockpt(t.master) < 0)
        fail("posix_openpt");
    t.slave_path = ptsname(t.master);
    return t;
}

child spawn(const std::vector<std::string> &argv, const bytes &input, const run_options &opt)
{
    child c;
    c.timeout_s = opt.timeout_s;
    int in_fd = input_for(input, opt, c);
    int out[2], err[2];
    if (pipe(out) < 0 || pipe(err) < 0)
        fail("pipe");
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    if (opt.stderr_full)
        c.err_filler = fill(err[1]);

    c.pid = fork();
    if (c.pid < 0)
        fail("fork");
    if (c.pid == 0 && !opt.job_terminal.empty())
        lead_job(args, in_fd, out[1], err[1], opt);
    if (c.pid == 0)
        exec_child(args, in_fd, out[1], err[1], opt);
    if (in_fd >= 0)
        close(in_fd);
    close(out[1]);
    close(err[1]);
    c.out = out[0];
    c.err = err[0];
    return c;
}

namespace {

// Reads what the child has written, waiting at most `wait_ms`.  False once
// both its output and its error are at their end.
bool collect(child &c, int wait_ms)
{
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    if (c.out < 0 && c.err < 0)
        return false;
    if (poll(fds, 2, wait_ms) < 0 && errno != EINTR)
        fail("poll");
    for (auto &f : fds) {
        if (f.fd < 0 || f.revents == 0)
            continue;
        char buf[65536];
        ssize_t got = read(f.fd, buf, sizeof buf);
        bool is_out = &f == &fds[0];
        if (got <= 0) {
            close(f.fd);
            (is_out ? c.out : c.err) = -1;
        } else if (is_out) {
            c.result.out.insert(c.result.out.end(), buf, buf + got);
        } else {
            std::size_t dropped = std::min(c.err_filler, static_cast<std::size_t>(got));
            c.err_filler -= dropped;
            c.result.err.append(buf + dropped, static_cast<std::size_t>(got) - dropped);
        }
    }
    return c.out >= 0 || c.err >= 0;
}

} // namespace

bool wait_for_stderr(child &c, const std::string &text, int timeout_s)
{
    auto start = std::chrono::steady_clock::now();
    while (c.result.err.find(text) == std::string::npos) {
        if (seconds_since(start) > timeout_s || !collect(c, 100))
            return c.result.err.find(text) != std::string::npos;
    }
    return true;
}

run_result finish(child &c)
{
    if (c.pid < 0)
        return c.result; // finished before
    if (c.input >= 0)
        close(c.input);
    c.input = -1;
    auto start = std::chrono::steady_clock::now();
    while (collect(c, 200)) {
        if (!c.result.timed_out && seconds_since(start) > c.timeout_s) {
            c.result.timed_out = true;
            kill(c.pid, SIGKILL);
        }
    }
    int ws;
    while (waitpid(c.pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws))
        c.result.status = WEXITSTATUS(ws);
    else if (WIFSIGNALED(ws))
        c.result.signal = WTERMSIG(ws);
    c.pid = -1;
    // The feeder ends once its data is written or the reader has gone.
    if (c.feeder > 0)
        while (waitpid(c.feeder, nullptr, 0) < 0 && errno == EINTR) {
        }
    c.feeder = -1;
    return c.result;
}

run_result run(const std::vector<std::string> &argv, const bytes &input, const run_options &opt)
{
    child c = spawn(argv, input, opt);
    return finish(c);
}

} // namespace rig
