// camsim: run a program against a simulated QV10 camera on a
// pseudo-terminal, then tell what the camera was asked and answered.
#include "camlink.h"
#include "camsim.h"
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <exception>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CAMSIM_MODEM_LIB
#error "CAMSIM_MODEM_LIB must name the modem-line emulation library, relative to camsim's folder"
#endif

using namespace camsim;

namespace {

// How the program ended, and what it cost.
struct ended {
    int status = 0; // as waitpid tells it
    rusage usage{};
    double wall_ms = 0;
    int signal = 0; // the signal camsim was sent and passed on to it
};

// The signals that end a process, as the link library counts them (the
// program catches them), end camsim as they end the program: the usage
// text (options.cpp) states the rule.  Blocked from the start and taken
// with sigtimedwait, as is SIGCHLD, the program's end: no handler runs.
sigset_t ending;
sigset_t taken;
sigset_t mask_before;
struct sigaction child_before = {};

void take_signals()
{
    link_ending_signals(&ending);
    taken = ending;
    sigdelset(&taken, SIGINT);
    sigdelset(&taken, SIGQUIT);
    sigaddset(&taken, SIGCHLD);
    sigprocmask(SIG_BLOCK, &taken, &mask_before);
    // An ignored SIGCHLD (inherited) would reap the program unseen.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGCHLD, &dfl, &child_before);
}

// Dies of `signo` as the link library's programs die of theirs, its
// default action restored: a shell loop or make around camsim then stops,
// as it would for the program.  camsim catches nothing, so the signal to
// end by is set here for link_end_by_signal.
[[noreturn]] void die_of(int signo)
{
    link_signal = signo;
    link_end_by_signal();
    _exit(128 + signo); // not reached
}

// Waits for the program to end: true once it has; false when
// `patience_ms` (negative: no limit) runs out, or when a signal to pass on
// comes first (noted in e.signal; once one is, later ones are passed over).
bool await_program(pid_t pid, ended &e, int patience_ms)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience_ms);
    for (;;) {
        if (wait4(pid, &e.status, WNOHANG, &e.usage) == pid)
            return true;
        int got;
        if (patience_ms < 0) {
            got = sigwaitinfo(&taken, nullptr);
        } else {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            timespec t{static_cast<time_t>(left.count() / 1000000000),
                       static_cast<long>(left.count() % 1000000000)};
            got = sigtimedwait(&taken, nullptr, &t);
            if (got < 0 && errno == EAGAIN)
                return false;
        }
        if (got > 0 && got != SIGCHLD && e.signal == 0) {
            e.signal = got;
            return false;
        }
    }
}

// The file exec runs for `program`, with its status in `st`: a name with
// a slash as it stands, else the first executable file of that name along
// PATH (exec's own default when PATH is unset).  Empty when there is none.
std::string resolve(const std::string &program, struct stat &st)
{
    if (program.find('/') != std::string::npos)
        return stat(program.c_str(), &st) == 0 ? program : "";
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
    for (std::size_t pos = 0, end; pos <= dirs.size(); pos = end + 1) {
        end = std::min(dirs.find(':', pos), dirs.size());
        std::string dir = dirs.substr(pos, end - pos);
        std::string file = (dir.empty() ? "." : dir) + "/" + program;
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            return file;
    }
    return "";
}

// The modem-line library, found from where camsim itself is: its build
// tree and its installation keep the library at the same place relative
// to it.  Ends camsim when it is not there.
std::string modem_library()
{
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("camsim: /proc/self/exe");
        exit(2);
    }
    self[n] = '\0';
    std::string lib = std::string(self, static_cast<std::size_t>(strrchr(self, '/') - self)) + "/" +
                      CAMSIM_MODEM_LIB;
    char real[PATH_MAX];
    if (realpath(lib.c_str(), real) == nullptr) {
        fprintf(stderr, "camsim: its modem-line emulation %s: %s\n", rig::printable(lib).c_str(),
                strerror(errno));
        exit(2);
    }
    return real;
}

// What the dynamic loader needs to know of an executable file first:
// whether it is a script (and its interpreter), and of an ELF file its
// kind.
struct executable {
    bool elf = false;
    unsigned char elf_class = 0, data = 0;
    unsigned machine = 0;
    std::string interpreter; // of a script: the "#!" line's program
};

// Of the same class, byte order and machine: the loader takes a library
// of the program's kind alone.
bool same_kind(const executable &a, const executable &b)
{
    return a.elf_class == b.elf_class && a.data == b.data && a.machine == b.machine;
}

template <typename Ehdr, typename Phdr> bool names_loader(int fd)
{
    Ehdr e;
    if (pread(fd, &e, sizeof e, 0) != static_cast<ssize_t>(sizeof e))
        return false;
    for (unsigned i = 0; i < e.e_phnum; i++) {
        Phdr p;
        auto at = static_cast<off_t>(e.e_phoff + i * e.e_phentsize);
        if (pread(fd, &p, sizeof p, at) != static_cast<ssize_t>(sizeof p))
            return false;
        if (p.p_type == PT_INTERP)
            return true;
    }
    return false;
}

// Whether an ELF file has a PT_INTERP, for which the dynamic loader runs:
// read as camsim's own kind, which it must be (checked before).
bool has_loader(const std::string &file, unsigned char elf_class)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true; // gone since it was read: exec tells
    bool loader = elf_class == ELFCLASS64 ? names_loader<Elf64_Ehdr, Elf64_Phdr>(fd)
                                          : names_loader<Elf32_Ehdr, Elf32_Phdr>(fd);
    close(fd);
    return loader;
}

executable read_executable(const std::string &file)
{
    executable x;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return x;
    unsigned char head[256] = {};
    ssize_t n = pread(fd, head, sizeof head - 1, 0);
    if (n > 2 && head[0] == '#' && head[1] == '!') {
        std::string line(reinterpret_cast<char *>(head) + 2, static_cast<std::size_t>(n - 2));
        line = line.substr(0, line.find('\n'));
        std::size_t start = line.find_first_not_of(" \t");
        if (start != std::string::npos)
            x.interpreter = line.substr(start, line.find_first_of(" \t", start) - start);
    } else if (n >= EI_NIDENT && memcmp(head, ELFMAG, SELFMAG) == 0) {
        x.elf = true;
        x.elf_class = head[EI_CLASS];
        x.data = head[EI_DATA];
        // e_machine, at the same place in both classes, in the file's order.
        x.machine = x.data == ELFDATA2MSB ? unsigned{head[18]} << 8 | head[19]
                                          : unsigned{head[19]} << 8 | head[18];
    }
    close(fd);
    return x;
}

// `script` is the script whose interpreter `file` is, or empty.
[[noreturn]] void cannot_serve(const std::string &file, const std::string &script,
                               const std::string &why)
{
    fprintf(stderr, "camsim: %s%s %s\n", rig::printable(file).c_str(),
            script.empty() ? "" : (", the interpreter of " + rig::printable(script) + ",").c_str(),
            why.c_str());
    exit(2);
}

// A program the modem-line emulation cannot be preloaded into would fail
// on the line ("Can't set RTS OFF."), not on its own merits: it is
// refused before the run, saying why.  The dynamic loader ignores
// LD_PRELOAD for a set-id program, does not run at all for a static one,
// and takes no library of another kind than the program's; a script is
// run by its interpreter, which must pass the same.
void refuse_unservable(const std::string &program, const std::string &modem_lib)
{
    struct stat st;
    std::string file = resolve(program, st);
    const executable lib = read_executable(modem_lib);
    std::string script;
    for (int depth = 0; !file.empty() && depth < 4; depth++) {
        const char *kind = (st.st_mode & S_ISUID) != 0 ? "set-user-id"
                           : (st.st_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)
                               ? "set-group-id"
                               : nullptr;
        if (kind != nullptr)
            cannot_serve(file, script,
                         std::string("is ") + kind +
                             ": the dynamic loader will not preload camsim's modem-line "
                             "emulation into it; run a copy without that bit (e.g. "
                             "build/bin/tolwipe)");
        executable x = read_executable(file);
        if (x.elf && !same_kind(x, lib))
            cannot_serve(file, script,
                         "is built for another architecture than camsim's modem-line "
                         "emulation (" +
                             modem_lib +
                             "): the dynamic loader will not preload it; run a camsim "
                             "built for the program's architecture");
        if (x.elf && !has_loader(file, x.elf_class))
            cannot_serve(file, script,
                         "is statically linked: the dynamic loader, which preloads "
                         "camsim's modem-line emulation, does not run for it; link it "
                         "dynamically");
        if (x.interpreter.empty())
            return; // anything else exec tells about, or runs with the shell
        script = file;
        file = x.interpreter;
        if (stat(file.c_str(), &st) != 0)
            return;
    }
}

[[noreturn]] void exec_program(std::vector<std::string> args, const std::string &modem_lib)
{
    // After any library the user preloads.
    const char *had = getenv("LD_PRELOAD");
    std::string preload = modem_lib;
    if (had != nullptr && *had != '\0')
        preload = had + (":" + preload);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // A program built with AddressSanitizer accepts the preload too.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
    std::vector<char *> cargs;
    for (auto &a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execvp(cargs[0], cargs.data());
    perror(cargs[0]);
    _exit(127);
}

// Runs the program on the camera's line, ^C and ^\ ignored meanwhile, as
// the usage text says: typed at the terminal they reach the program
// themselves, and camsim must outlive them to give its report.
ended run_program(camera &cam, const std::vector<std::string> &args, const std::string &modem_lib)
{
    struct sigaction ignore = {};
    struct sigaction old_int = {};
    struct sigaction old_quit = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        perror("camsim: fork");
        camera_stop(cam);
        exit(2);
    }
    if (pid == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigaction(SIGCHLD, &child_before, nullptr);
        sigprocmask(SIG_SETMASK, &mask_before, nullptr);
        close(cam.slave);
        // The user's TOLMICTTY may name a real camera: a program that
        // reads it must find the simulated one.
        setenv("TOLMICTTY", cam.slave_path.c_str(), 1);
        exec_program(args, modem_lib);
    }
    ended e;
    if (!await_program(pid, e, -1)) {
        kill(pid, e.signal);
        if (!await_program(pid, e, grace_ms)) {
            fprintf(stderr, "camsim: %s did not end within %d s of signal %d (%s): killed\n",
                    rig::printable(args[0]).c_str(), grace_ms / 1000, e.signal,
                    strsignal(e.signal));
            kill(pid, SIGKILL);
            wait4(pid, &e.status, 0, &e.usage);
        }
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    e.wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return e;
}

int status_of(const ended &e)
{
    return WIFEXITED(e.status) ? WEXITSTATUS(e.status) : 128 + WTERMSIG(e.status);
}

// Prints each line once, with a count when it came several times in a row.
void print_summary(const std::string &summary)
{
    std::string last;
    int repeats = 0;
    auto flush = [&] {
        if (repeats == 1)
            fprintf(stderr, "  %s\n", last.c_str());
        else if (repeats > 1)
            fprintf(stderr, "  %s (%d times)\n", last.c_str(), repeats);
    };
    for (std::size_t pos = 0, end; pos < summary.size(); pos = end + 1) {
        end = std::min(summary.find('\n', pos), summary.size());
        std::string line = summary.substr(pos, end - pos);
        if (line == last) {
            repeats++;
            continue;
        }
        flush();
        last = line;
        repeats = 1;
    }
    flush();
}

// The record's lines are printable as written; the program's name is
// escaped here.
void report(const invocation &inv, const std::string &program, const camera_record &rec,
            const ended &e)
{
    if (!inv.quiet) {
        fprintf(stderr, "camsim: what the simulated camera saw:\n");
        if (rec.summary.empty())
            fprintf(stderr, "  nothing\n");
        print_summary(rec.summary);
        fprintf(stderr, "camsim: %d picture(s) left; %s ", rec.pictures_left,
                rig::printable(program).c_str());
        if (WIFEXITED(e.status))
            fprintf(stderr, "exited with status %d\n", status_of(e));
        else
            fprintf(stderr, "was killed by signal %d (%s)\n", WTERMSIG(e.status),
                    strsignal(WTERMSIG(e.status)));
    }
    if (inv.transcript)
        fprintf(stderr, "camsim: transcript:\n%s", rec.transcript.c_str());
    if (inv.timing) {
        const rusage &u = e.usage;
        double cpu_ms = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
                        double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
        fprintf(stderr, "exit status %d; wall %.1f ms, cpu %.1f ms; camera pacing %.1f ms\n",
                status_of(e), e.wall_ms, cpu_ms,
                double(rec.sent.size()) * inv.camera.byte_pace_us / 1e3);
    }
}

} // namespace

int main(int argc, char **argv)
{
    invocation inv = parse_options(argc, argv);
    const std::string modem_lib = modem_library();
    refuse_unservable(inv.program.front(), modem_lib);
    take_signals();
    camera cam;
    try {
        cam = camera_start(inv.camera);
    } catch (const std::exception &e) {
        fprintf(stderr, "camsim: %s\n", e.what());
        return 2;
    }
    std::vector<std::string> args = inv.program;
    for (auto &arg : args)
        arg = place_line(arg, cam.slave_path);
    ended e = run_program(cam, args, modem_lib);
    if (e.signal != 0) {
        // No report: camsim was told to end, not to tell.
        camera_abandon(cam);
        die_of(e.signal);
    }
    camera_record rec = camera_stop(cam);
    report(inv, args[0], rec, e);
    // The signal that ended the program was meant for camsim too: it only
    // waited to tell what the camera saw.  A fault of the program's own is
    // not camsim's.
    if (WIFSIGNALED(e.status) && sigismember(&ending, WTERMSIG(e.status)) == 1)
        die_of(WTERMSIG(e.status));
    return status_of(e);
}
