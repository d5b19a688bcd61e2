// lineprobe: the guest's side of the serial-driver checks.  It runs inside
// the virtual machine, on the kernel's own serial drivers, and prints what
// it saw, one fact a line, for the harness on the host to compare.  The
// check of the libraries' examples runs it on a pseudo-terminal, under
// camsim, the same way.
//
//   lineprobe run LINE [--hold lock|exclusive] [--user UID] [--question [--signal N]]
//                 -- PROGRAM ARG...
//     Opens LINE first and gives it settings unlike the camera's (19200
//     baud, 7 bits, odd parity, 2 stop bits, cooked, the modem status
//     heeded: no CLOCAL) with DTR and RTS cleared, claims it as another
//     program would (with --hold), then runs PROGRAM (as UID with --user).
//     With --question, once PROGRAM asks its question the line is read as
//     it holds it and PROGRAM is sent signal N (SIGINT unless told
//     otherwise).  Tells PROGRAM's output (when it has any),
//     status and messages, and whether the settings and modem-control
//     lines are as before.
//   lineprobe link LINE SIZE CODE...
//     The link library on LINE: for each speed code cam_set_speed, the
//     line's settings read back, and a block_read of SIZE bytes compared
//     with the simulator's pattern; then the closing command.
#include "bytes.h"
#include "camlink.h"
#include "lineclaim.h"
#include "linesettings.h"
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr const char question[] = "Are you sure ?(n/y)\n";
constexpr int program_deadline_s = 60;

[[noreturn]] void usage()
{
    fputs("usage: lineprobe run LINE [--hold lock|exclusive] [--user UID] [--question "
          "[--signal N]] -- PROGRAM ARG...\n"
          "       lineprobe link LINE SIZE CODE...\n",
          stderr);
    exit(2);
}

[[noreturn]] void fail(const char *what)
{
    perror(what);
    exit(2);
}

// "DTR on, RTS off", as the driver tells it.
std::string modem_lines(int fd)
{
    int bits = 0;
    if (ioctl(fd, TIOCMGET, &bits) < 0)
        return std::string("modem lines unknown: ") + strerror(errno);
    return std::string("DTR ") + ((bits & TIOCM_DTR) != 0 ? "on" : "off") + ", RTS " +
           ((bits & TIOCM_RTS) != 0 ? "on" : "off");
}

// Settings no camera session uses: what tolwipe must give back exactly.
void unlike_the_camera(int fd)
{
    termios t;
    if (tcgetattr(fd, &t) < 0)
        fail("tcgetattr");
    t.c_iflag = ICRNL | IXON | BRKINT | IMAXBEL;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    t.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CREAD | HUPCL;
    t.c_cc[VMIN] = 4;
    t.c_cc[VTIME] = 9;
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    if (tcsetattr(fd, TCSANOW, &t) < 0)
        fail("tcsetattr");
    int bits = TIOCM_DTR | TIOCM_RTS;
    if (ioctl(fd, TIOCMBIC, &bits) < 0)
        fail("TIOCMBIC");
}

// "given back", or the fields that differ.
std::string compare(const termios &before, const termios &after)
{
    std::string changes = rig::settings_changes(before, after);
    return changes.empty() ? "given back" : "changed: " + changes;
}

// Messages on one line: newlines shown as "|".
std::string one_line(std::string s)
{
    for (char &c : s)
        if (c == '\n')
            c = '|';
    return s;
}

// What "lineprobe run" is to do.
struct probe_plan {
    const char *line = nullptr;
    const char *hold = nullptr;
    int uid = -1;
    bool question = false;
    int signal = SIGINT;
    std::vector<std::string> program;
};

// The line as the program holds it at its question; then the signal.
void at_the_question(int fd, rig::child &c, int signal)
{
    termios now_set;
    tcgetattr(fd, &now_set);
    printf("at the question: %s; %s; %s\n", rig::settings_in_words(now_set).c_str(),
           modem_lines(fd).c_str(), rig::claim_in_words(fd).c_str());
    kill(c.pid, signal);
}

int run(const probe_plan &o)
{
    int fd = open(o.line, O_RDWR | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        fail(o.line);
    unlike_the_camera(fd);
    if (o.hold != nullptr && strcmp(o.hold, "lock") == 0 && flock(fd, LOCK_EX) < 0)
        fail("flock");
    if (o.hold != nullptr && strcmp(o.hold, "exclusive") == 0 && ioctl(fd, TIOCEXCL) < 0)
        fail("TIOCEXCL");
    termios before;
    tcgetattr(fd, &before);
    printf("line before: %s; %s\n", rig::settings_in_words(before).c_str(),
           modem_lines(fd).c_str());

    // Its standard input held open, and never written: the question is
    // answered by the interrupt.
    rig::child c = rig::spawn(o.program, {},
                              {.input = rig::input_kind::held,
                               .timeout_s = program_deadline_s,
                               .uid = o.uid,
                               .gid = o.uid});
    bool asked = o.question && rig::wait_for_stderr(c, question, program_deadline_s);
    if (asked)
        at_the_question(fd, c, o.signal);
    rig::run_result r = rig::finish(c);
    if (r.timed_out)
        printf("no end within %d s: killed\n", program_deadline_s);
    if (r.signal != 0)
        printf("killed by signal %d\n", r.signal);
    else
        printf("status %d\n", r.status);
    printf("messages: %s\n", one_line(r.err).c_str());
    if (!r.out.empty())
        printf("output: %s\n", one_line(std::string(r.out.begin(), r.out.end())).c_str());
    if (o.question && !asked)
        printf("the question was never asked\n");

    termios after;
    tcgetattr(fd, &after);
    printf("settings %s; %s; %s\n", compare(before, after).c_str(), modem_lines(fd).c_str(),
           o.hold != nullptr ? "held" : rig::claim_in_words(fd).c_str());
    ioctl(fd, TIOCNXCL);
    close(fd);
    return 0;
}

int run_command(int argc, char **argv)
{
    probe_plan o;
    if (argc < 3)
        usage();
    o.line = argv[2];
    int i = 3;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        if (strcmp(argv[i], "--hold") == 0 && i + 1 < argc)
            o.hold = argv[++i];
        else if (strcmp(argv[i], "--user") == 0 && i + 1 < argc)
            o.uid = atoi(argv[++i]);
        else if (strcmp(argv[i], "--question") == 0)
            o.question = true;
        else if (strcmp(argv[i], "--signal") == 0 && i + 1 < argc)
            o.signal = atoi(argv[++i]);
        else
            usage();
    }
    if (i + 1 >= argc)
        usage();
    o.program.assign(argv + i + 1, argv + argc);
    return run(o);
}

// ---- the link library on the line

int link_command(int argc, char **argv)
{
    if (argc < 5)
        usage();
    long size = strtol(argv[3], nullptr, 10);
    if (size <= 0 || size > 1 << 20)
        usage();
    rig::bytes expected = rig::pattern(static_cast<std::size_t>(size));
    // Room for a frame more than asked for: a longer block shows as such.
    rig::bytes got(static_cast<std::size_t>(size) + 2048);

    link_set_fd(tty_open(argv[2]));
    if (link_get_fd() < 0)
        link_fail(1);
    for (int i = 4; i < argc; i++) {
        int code = atoi(argv[i]);
        int r = cam_set_speed(code);
        termios t;
        tcgetattr(link_get_fd(), &t);
        printf("code %d: cam_set_speed %d; line %s\n", code, r, rig::settings_in_words(t).c_str());
        int n = block_read(got.data(), static_cast<int>(got.size()));
        std::size_t same = 0;
        while (same < expected.size() && n >= 0 && same < static_cast<std::size_t>(n) &&
               got[same] == expected[same])
            same++;
        if (n == size && same == expected.size())
            printf("code %d: block of %d bytes, every byte as sent\n", code, n);
        else
            printf("code %d: block_read %d, the first %zu bytes as sent\n", code, n, same);
        fflush(stdout);
    }
    printf("closing: %d\n", cam_quit(1));
    tty_close(link_get_fd());
    link_set_fd(-1);
    return 0;
}

} // namespace

void link_fail(int status)
{
    printf("link_fail %d\n", status);
    if (link_get_fd() >= 0)
        tty_close(link_get_fd());
    exit(status);
}

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && strcmp(argv[1], "run") == 0)
        return run_command(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "link") == 0)
        return link_command(argc, argv);
    usage();
}
