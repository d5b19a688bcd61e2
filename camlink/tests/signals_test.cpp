// The link library inside a program that handles a signal of its own: an
// interval timer (SIGALRM every 50 ms) runs through every wait of the
// library, which must neither end early nor run past its deadline; only
// the signals the library caught end a wait.  And a program started the
// documented way holds neither the line nor a blocked signal.
#include "link_fixture.h"

#include "io.h"
#include "signals.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>

namespace {

// The class the library catches is every signal that ends a process, as
// this system has them (found by trying each one), and it catches them
// but those ignored or handled by the program already, leaving every
// other signal as it was; the mask it keeps outside its waits blocks
// exactly those it caught, before its first wait and after any.
TEST(Signals, TheLibraryCatchesTheWholeClass)
{
    sigset_t ending;
    link_ending_signals(&ending);
    std::vector<int> listed;
    for (int signo = 1; signo <= SIGRTMAX; signo++)
        if (sigismember(&ending, signo) == 1)
            listed.push_back(signo);
    EXPECT_EQ(listed, signals_that_end_a_process());
    // The C library's own, which the pages name: refused to programs.
    std::vector<int> refused;
    for (int signo = 1; signo <= SIGRTMAX; signo++) {
        struct sigaction now = {};
        if (sigaction(signo, nullptr, &now) < 0)
            refused.push_back(signo);
    }
    EXPECT_EQ(refused, (std::vector<int>{32, 33}));

    struct sigaction own = {};
    own.sa_handler = [](int) {};
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &own, nullptr), 0);
    signal(SIGUSR1, SIG_IGN);
    std::vector<struct sigaction> before(std::size_t(SIGRTMAX) + 1);
    for (int signo = 1; signo <= SIGRTMAX; signo++)
        sigaction(signo, nullptr, &before[std::size_t(signo)]);
    link_catch_signals();
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    for (int signo = 1; signo <= SIGRTMAX; signo++) {
        SCOPED_TRACE(signal_name(signo));
        struct sigaction now = {};
        if (sigaction(signo, nullptr, &now) < 0)
            continue; // the C library's own
        bool caught = sigismember(&ending, signo) == 1 && signo != SIGUSR1 && signo != SIGUSR2;
        const struct sigaction &was = before[std::size_t(signo)];
        bool unchanged = now.sa_handler == was.sa_handler && now.sa_flags == was.sa_flags;
        EXPECT_EQ(unchanged, !caught);
        EXPECT_TRUE(!caught || (now.sa_flags & SA_SIGINFO) != 0) << "the library's handler";
        EXPECT_EQ(sigismember(&blocked, signo) == 1, caught);
    }
    // The same mask once the library has waited and taken what was
    // pending: what it lets in, it lets in for those moments alone.
    int idle[2];
    ASSERT_EQ(pipe(idle), 0);
    const timespec now = tty_deadline(0);
    EXPECT_EQ(tty_wait(idle[0], false, &now), 0);
    EXPECT_EQ(link_signal_arrived(), 0);
    close(idle[0]);
    close(idle[1]);
    sigset_t after;
    sigprocmask(SIG_SETMASK, nullptr, &after);
    for (int signo = 1; signo <= SIGRTMAX; signo++)
        EXPECT_EQ(sigismember(&after, signo), sigismember(&blocked, signo)) << signal_name(signo);
    EXPECT_EQ(signal(SIGUSR1, SIG_DFL), SIG_IGN) << "ignored from the start: left ignored";
    link_restore_signals();
    signal(SIGUSR2, SIG_DFL);
}

// Which signal link_signal names when several come: those held back
// outside the waits are let in together, the lowest-numbered first,
// whatever their order; one a wait took stays the first.
TEST(Signals, SeveralSignalsRecordTheFirstTaken)
{
    const struct {
        const char *name;
        std::vector<int> held, later; // sent before a wait; sent after it
        int first;
    } cases[] = {
        {"SIGTERM, then SIGHUP", {SIGTERM, SIGHUP}, {}, SIGHUP},
        {"SIGHUP, then SIGTERM", {SIGHUP, SIGTERM}, {}, SIGHUP},
        {"a real-time signal, then SIGTERM", {SIGRTMIN + 1, SIGTERM}, {}, SIGTERM},
        {"two real-time signals", {SIGRTMIN + 3, SIGRTMIN + 1}, {}, SIGRTMIN + 1},
        {"SIGTERM taken by a wait, then SIGHUP", {SIGTERM}, {SIGHUP}, SIGTERM},
    };
    link_catch_signals();
    int idle[2];
    ASSERT_EQ(pipe(idle), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        link_signal = 0;
        for (int signo : c.held)
            kill(getpid(), signo);
        const timespec now = tty_deadline(0);
        EXPECT_EQ(tty_wait(idle[0], false, &now), -1) << "the wait takes them";
        for (int signo : c.later)
            kill(getpid(), signo);
        EXPECT_EQ(link_signal_arrived(), c.first);
    }
    close(idle[0]);
    close(idle[1]);
    link_restore_signals();
    link_signal = 0;
}

volatile std::sig_atomic_t alarms = 0;
// What the program's handler does once, at the next alarm, besides
// counting it.
void (*volatile alarm_task)() = nullptr;

extern "C" void count_alarm(int)
{
    alarms = alarms + 1;
    if (void (*task)() = alarm_task) {
        alarm_task = nullptr;
        task();
    }
}

// The program's own timer, its handler installed with or without
// SA_RESTART (the parameter), then the library's signals caught: SIGALRM
// has a handler already, so it stays the program's.  A wait the timer ran
// through has counted two alarms at least (a busy machine may let two
// expirations make one signal).  With the timer running, times are
// measured in integers (microseconds_since).
class ProgramsOwnTimer : public Link, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        Link::SetUp();
        struct sigaction sa = {};
        sa.sa_handler = count_alarm;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = GetParam() ? SA_RESTART : 0;
        ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
        link_catch_signals();
        alarms = 0;
        itimerval every{{0, 50000}, {0, 50000}};
        ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);
    }
    void TearDown() override
    {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        signal(SIGALRM, SIG_DFL);
        link_restore_signals();
        link_signal = 0;
        unsetenv("CAMSIM_DRAIN_MS");
        Link::TearDown();
    }
};

// A peer that writes `byte` on the line's other end after `delay_ms`.
pid_t send_later(int master, unsigned char byte, int delay_ms)
{
    pid_t peer = fork();
    if (peer == 0) {
        usleep(unsigned(delay_ms) * 1000);
        _exit(write(master, &byte, 1) == 1 ? 0 : 1);
    }
    return peer;
}

TEST_P(ProgramsOwnTimer, AReadWaitsForItsByte)
{
    pty_pair line;
    pid_t peer = send_later(line.master, 'x', 400);
    unsigned char got = 0;
    CaptureStderr();
    EXPECT_EQ(tty_read(line.slave, &got, 1), 1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(got, 'x');
    EXPECT_GE(alarms, 2) << "the timer ran through the wait";
    waitpid(peer, nullptr, 0);
}

TEST_P(ProgramsOwnTimer, AWaitRunsToItsDeadline)
{
    pty_pair line;
    auto t = std::chrono::steady_clock::now();
    const timespec deadline = tty_deadline(1);
    EXPECT_EQ(tty_wait(line.slave, false, &deadline), 0);
    EXPECT_GT(microseconds_since(t), 950'000);
    EXPECT_GE(alarms, 2);
}

TEST_P(ProgramsOwnTimer, AReadTimesOutAtItsDeadline)
{
    pty_pair line;
    unsigned char got = 0;
    CaptureStderr();
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(tty_read(line.slave, &got, 1), -1);
    long long took = microseconds_since(t);
    EXPECT_EQ(GetCapturedStderr(), "tty not respond. time up.\n");
    EXPECT_GT(took, 4'950'000);
    EXPECT_LT(took, 5'500'000);
    EXPECT_GE(alarms, 2);
}

// Frames paced at 9600 baud, as the line would carry them.
TEST_P(ProgramsOwnTimer, ABlockTransferGetsAcross)
{
    const bytes payload = pattern(1500);
    start({.payload = payload, .frame_size = 500, .byte_pace_us = 1042});
    std::vector<unsigned char> buf(4096);
    CaptureStderr();
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), int(payload.size()));
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
    EXPECT_GE(alarms, 2);
}

// A frame too big for the buffer is read off the line to its end, as it
// keeps coming, and nothing of it is left.
TEST_P(ProgramsOwnTimer, ARefusedFrameIsReadToItsEnd)
{
    start({.payload = pattern(600), .byte_pace_us = 1042});
    std::vector<unsigned char> buf(100);
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), -1);
    EXPECT_GE(alarms, 2);
    usleep(300000); // what would still be on its way otherwise
    int left = -1;
    ASSERT_EQ(ioctl(link_fd, FIONREAD, &left), 0);
    EXPECT_EQ(left, 0);
}

// No room on the line until 300 ms later: the byte gets across (a failure
// would end the test through link_fail).
TEST_P(ProgramsOwnTimer, AWriteWaitsForRoom)
{
    pty_pair line;
    pid_t peer = stop_line(line, 300, 'A');
    ASSERT_GT(peer, 0);
    link_set_fd(line.slave);
    CaptureStderr();
    link_send_byte('A');
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_GE(alarms, 2) << "the timer ran through the wait";
    int status = 0;
    waitpid(peer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the byte sent came last";
}

// The settings are given back once the line has drained, the drain taking
// 300 ms as a serial port's would (the emulation of the modem lines makes
// a pseudo-terminal drain so).
TEST_P(ProgramsOwnTimer, TheDrainRunsToItsEnd)
{
    camera cam0 = camera_start({});
    termios before;
    ASSERT_EQ(tcgetattr(cam0.slave, &before), 0);
    int fd = tty_open(cam0.slave_path.c_str());
    ASSERT_GE(fd, 0);
    setenv("CAMSIM_DRAIN_MS", "300", 1);
    CaptureStderr();
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(tty_close(fd), 1);
    EXPECT_GE(microseconds_since(t), 290'000);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_GE(alarms, 2);
    termios after;
    ASSERT_EQ(tcgetattr(cam0.slave, &after), 0);
    EXPECT_EQ(settings_changes(before, after), "");
    camera_stop(cam0);
}

// The camera's second to switch is not cut short: an enquiry sent sooner
// would be lost.
TEST_P(ProgramsOwnTimer, TheSpeedChangeWaitsItsSecond)
{
    start();
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(cam_set_speed(2), 1);
    EXPECT_GE(microseconds_since(t), 1'000'000);
    EXPECT_GE(alarms, 2);
    camera_record r = stop();
    EXPECT_EQ(r.seen, (bytes{link_enq, 'C', 'B', 0x16, link_ack, link_enq}));
    EXPECT_EQ(r.transcript.find("(lost)"), std::string::npos) << r.transcript;
}

// A signal the library caught still ends a wait at once, and says which.
TEST_P(ProgramsOwnTimer, ACaughtSignalStillEndsAWait)
{
    pty_pair line;
    pid_t peer = fork();
    if (peer == 0) {
        usleep(200000);
        kill(getppid(), SIGUSR2);
        _exit(0);
    }
    unsigned char got = 0;
    CaptureStderr();
    auto t = std::chrono::steady_clock::now();
    int r = tty_read(line.slave, &got, 1), why = errno;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(why, EINTR);
    EXPECT_LT(microseconds_since(t), 1'000'000);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(link_signal, SIGUSR2);
    waitpid(peer, nullptr, 0);
}

// For the table below: how the row sends its signal, the line its byte
// goes on, and a file at its size limit.
void (*self_send)() = nullptr;
int self_sent_line = -1;
int full_file = -1;

// The ways a program sends itself a caught signal from its own handler
// (here the timer's, which comes while the read waits), and the two
// signals the kernel raises for the process's own write.  Only those two
// end no wait: the wait goes on and reads the byte the handler puts on
// the line right after.  A kill of SIGPIPE to itself looks to the process
// as the kernel's does.  (An alarm that comes just before the wait leaves
// the signal pending, to be taken by the wait the same way.)
TEST_P(ProgramsOwnTimer, OnlyTheSignalsOfItsOwnWritesEndNoWait)
{
    const struct {
        const char *name;
        void (*send)();
        int signo;
        bool ends;
    } cases[] = {
        {"kill(getpid())", [] { kill(getpid(), SIGTERM); }, SIGTERM, true},
        {"raise", [] { raise(SIGTERM); }, SIGTERM, true},
        {"sigqueue", [] { sigqueue(getpid(), SIGTERM, {}); }, SIGTERM, true},
        {"tgkill", [] { tgkill(getpid(), gettid(), SIGTERM); }, SIGTERM, true},
        {"pthread_kill", [] { pthread_kill(pthread_self(), SIGTERM); }, SIGTERM, true},
        {"raise of SIGPIPE", [] { raise(SIGPIPE); }, SIGPIPE, true},
        {"sigqueue of SIGXFSZ", [] { sigqueue(getpid(), SIGXFSZ, {}); }, SIGXFSZ, true},
        {"kill(getpid()) of SIGPIPE", [] { kill(getpid(), SIGPIPE); }, SIGPIPE, false},
        {"a write to a pipe whose reader has gone",
         [] {
             int p[2];
             if (pipe(p) == 0) {
                 close(p[0]);
                 (void)!write(p[1], "x", 1);
                 close(p[1]);
             }
         },
         SIGPIPE, false},
        {"a write past the file size limit",
         [] {
             rlimit was{};
             getrlimit(RLIMIT_FSIZE, &was);
             rlimit limit = was;
             limit.rlim_cur = 1;
             setrlimit(RLIMIT_FSIZE, &limit);
             (void)!write(full_file, "x", 1);
             setrlimit(RLIMIT_FSIZE, &was);
         },
         SIGXFSZ, false},
    };
    full_file = open(write_temp_file("full", {'x'}).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(full_file, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pty_pair line;
        self_sent_line = line.master;
        self_send = c.send;
        link_signal = 0;
        alarm_task = [] {
            self_send();
            (void)!write(self_sent_line, "x", 1);
        };
        unsigned char got = 0;
        CaptureStderr();
        int r = tty_read(line.slave, &got, 1), why = errno;
        EXPECT_EQ(GetCapturedStderr(), "");
        if (c.ends) {
            EXPECT_EQ(r, -1) << "the wait went on";
            EXPECT_EQ(why, EINTR);
        } else {
            EXPECT_EQ(r, 1) << "the wait ended";
            EXPECT_EQ(got, 'x');
        }
        EXPECT_EQ(link_signal, c.signo) << "recorded, for the program's next step";
    }
    close(full_file);
}

INSTANTIATE_TEST_SUITE_P(Handlers, ProgramsOwnTimer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "WithRestart" : "WithoutRestart";
                         });

// A wait that fails outright is taken as ready (here no descriptor is
// allowed at all, so ppoll refuses even one); a read that then finds
// nothing waits again, to the same deadline, and so does the discard of a
// refused frame.
TEST_F(Link, AReadThatFindsNothingWaitsAgain)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizers' runtime cannot work without descriptors of its own";
#endif
    auto no_descriptors = [] {
        rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
    };
    pty_pair line;
    pid_t peer = send_later(line.master, 'x', 300);
    EXPECT_EXIT(
        {
            no_descriptors();
            unsigned char got = 0;
            exit(tty_read(line.slave, &got, 1) == 1 && got == 'x' ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$")
        << "the byte that came late";
    waitpid(peer, nullptr, 0);

    start({.payload = pattern(600), .byte_pace_us = 1042});
    EXPECT_EXIT(
        {
            no_descriptors();
            unsigned char buf[100];
            int r = block_read(buf, sizeof buf);
            usleep(300000);
            int left = -1;
            ioctl(link_fd, FIONREAD, &left);
            exit(r == -1 && left == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^$")
        << "a refused frame read to its end";
}

// One line of /proc/PID/status ("SigBlk:\t0000000000000000").
std::string status_line(const std::string &status, const std::string &key)
{
    std::size_t at = status.find("\n" + key + ":");
    return at == std::string::npos ? "" : status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

// What a program started the documented way prints: between fork and
// exec, link_restore_signals.
std::string started_the_documented_way(const std::vector<const char *> &argv)
{
    int out[2];
    if (pipe(out) < 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        link_restore_signals();
        dup2(out[1], 1);
        std::vector<char *> args;
        for (const char *a : argv)
            args.push_back(const_cast<char *>(a));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string told = text(read_to_end(out[0]));
    waitpid(pid, nullptr, 0);
    return told;
}

// A program started after tty_open and link_catch_signals holds neither
// the line nor a blocked signal: its own signal mask and ignored signals
// are the caller's from before, and its files do not include the line.
TEST_F(Link, AProgramStartedTheDocumentedWayHoldsNeitherTheLineNorABlockedSignal)
{
    const std::string mine = read_text("/proc/self/status");
    camera cam0 = camera_start({});
    int fd = tty_open(cam0.slave_path.c_str());
    ASSERT_GE(fd, 0);
    link_catch_signals();
    ASSERT_NE(status_line(read_text("/proc/self/status"), "SigBlk"), status_line(mine, "SigBlk"))
        << "the library blocks what it caught";
    const std::string status = started_the_documented_way({"/bin/cat", "/proc/self/status"});
    const std::string files = started_the_documented_way({"/bin/ls", "-l", "/proc/self/fd/"});
    tty_close(fd);
    link_restore_signals();
    camera_stop(cam0);

    EXPECT_EQ(status_line(status, "SigBlk"), status_line(mine, "SigBlk"));
    EXPECT_EQ(status_line(status, "SigIgn"), status_line(mine, "SigIgn"));
    EXPECT_NE(files.find("/proc/"), std::string::npos) << "ls shows its own folder: " << files;
    EXPECT_EQ(files.find(cam0.slave_path), std::string::npos) << files;
}

} // namespace
