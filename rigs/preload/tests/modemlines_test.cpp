// The modem-line emulation's log is the line's state: a program that opens
// the line starts from the lines the last change in it left, however long
// the log has grown.
#include "bytes.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The lines a program finds on a pseudo-terminal it has just opened, with
// `log` as its modem-line log; -1 when it could not tell.  A child of its
// own does it: the emulation reads the log once in a process.
int lines_after_open(const std::string &log)
{
    int answer[2];
    if (pipe(answer) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(answer[0]);
        setenv("CAMSIM_MODEM_LOG", log.c_str(), 1);
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        int bits = -1;
        if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
            _exit(1);
        int line = open(ptsname(master), O_RDWR | O_NOCTTY);
        if (line < 0 || ioctl(line, TIOCMGET, &bits) < 0)
            _exit(1);
        _exit(write(answer[1], &bits, sizeof bits) == sizeof bits ? 0 : 1);
    }
    close(answer[1]);
    int bits = -1;
    if (pid < 0 || read(answer[0], &bits, sizeof bits) != sizeof bits)
        bits = -1;
    close(answer[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return bits;
}

TEST(ModemLines, AnOpenStartsFromTheLastChangeInTheLog)
{
    // Changes that leave DTR and RTS up, as sessions do; then the last
    // one, which also raises OUT1 (0x2000), or fails after it.
    const std::string session = "open 0x006 lines 0x006\nTIOCMBIC 0x004 lines 0x002\n"
                                "TIOCMBIS 0x004 lines 0x006\n";
    const std::string raised = "TIOCMBIS 0x2000 lines 0x2006\n";
    struct {
        const char *what;
        int sessions;
        std::string last;
        int lines; // after the open, which raises DTR and RTS
    } cases[] = {
        {"no change yet", 0, "", 0x006},
        {"a few changes", 3, raised, 0x2006},
        {"past 8 KiB", 120, raised, 0x2006},
        {"past 64 KiB", 1000, raised, 0x2006},
        {"a failed change last, past 8 KiB", 120, raised + "TIOCMBIC 0x2000 failed\n", 0x2006},
        {"the last line without its newline", 120, "TIOCMBIS 0x2000 lines 0x2006", 0x2006},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string text;
        for (int i = 0; i < c.sessions; i++)
            text += session;
        std::string log = rig::write_temp_file("modem", rig::to_bytes(text + c.last));
        EXPECT_EQ(lines_after_open(log), c.lines);
    }
}

} // namespace
