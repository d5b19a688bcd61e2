// camsim as users run it: its options, and what it tells of a session.
#include "built.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace camkit_test;
using namespace rig;

namespace {

TEST(Camsim, HelpListsTheOptions)
{
    auto r = run({bin("camsim"), "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *option :
         {"--pictures", "--battery", "--pace-us", "--silent", "--refuse-enquiries",
          "--wrong-checksum", "--stop-after", "--hang-up-after", "--chaos", "--fault-rate",
          "--transcript", "--timing", "--quiet", "--block", "--show-line"})
        EXPECT_NE(text(r.out).find(option), std::string::npos) << option;

    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--frobnicate", "--", "true"},
          {"--pictures", "x", "--", "true"},
          {"--wrong-checksum", "DDD", "--", "true"},
          {"--chaos", "-1", "--", "true"},
          {"--chaos", "1", "--fault-rate", "1.5", "--", "true"},
          {"--pictures", "3"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> argv{bin("camsim")};
        argv.insert(argv.end(), args.begin(), args.end());
        r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: camsim"), std::string::npos) << r.err;
    }
}

// The camera's side of a tolwipe session, in words, and tolwipe's status.
TEST(Camsim, TellsWhatTheCameraWasAsked)
{
    const std::string tolwipe = bin("tolwipe");
    const struct {
        std::vector<std::string> options;
        int status;
        std::string told;
    } cases[] = {
        {{"--pictures", "3"},
         0,
         "camsim: what the simulated camera saw:\n"
         "  asked for its picture count: answered 3\n"
         "  asked for its battery level: answered 100\n"
         "  told to delete every picture: deleted 3\n"
         "  told to close the session (2 times)\n"
         "camsim: 0 picture(s) left; " +
             tolwipe + " exited with status 0\n"},
        {{"--battery", "40"},
         3,
         "camsim: what the simulated camera saw:\n"
         "  asked for its picture count: answered 5\n"
         "  asked for its battery level: answered 40\n"
         "  told to close the session\n"
         "camsim: 5 picture(s) left; " +
             tolwipe + " exited with status 3\n"},
        {{"--wrong-checksum", "DD"},
         1,
         "camsim: what the simulated camera saw:\n"
         "  asked for its picture count: answered 5\n"
         "  asked for its battery level: answered 100\n"
         "  asked DD, answered with a wrong checksum: the host gave up on it\n"
         "  told to close the session\n"
         "camsim: 5 picture(s) left; " +
             tolwipe + " exited with status 1\n"},
        {{"--refuse-enquiries"},
         1,
         "camsim: what the simulated camera saw:\n"
         "  refused an enquiry (200 times)\n"
         "camsim: 5 picture(s) left; " +
             tolwipe + " exited with status 1\n"},
        {{"--hang-up-after", "RB"},
         1,
         "camsim: what the simulated camera saw:\n"
         "  asked for its picture count: answered 5\n"
         "  hung up when asked RB\n"
         "camsim: 5 picture(s) left; " +
             tolwipe + " exited with status 1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.front());
        std::vector<std::string> argv{bin("camsim")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--", tolwipe, "-f", "-D", "{tty}"});
        auto r = run(argv);
        EXPECT_EQ(r.status, c.status);
        ASSERT_GE(r.err.size(), c.told.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.told.size()), c.told) << r.err;
    }
}

// A lying camera is its seed: the same seed replays the same faults, each
// named in the report; without faults it is a camera like any other.
TEST(Camsim, ChaosReplaysBySeed)
{
    // Every reply the seed's camera makes may go wrong: there will be faults.
    std::vector<std::string> argv{bin("camsim"), "--chaos",      "9",  "--battery",
                                  "100",         "--fault-rate", "1",  "--transcript",
                                  "--",          bin("tolwipe"), "-f", "-D",
                                  "{tty}"};
    // What the program says may differ where the camera hangs up (a read
    // or a write meets the hang-up first); the camera's side may not.
    auto camera_side = [](const std::string &err) {
        return err.substr(std::min(err.find("camsim: what"), err.size()));
    };
    auto first = run(argv), again = run(argv);
    EXPECT_EQ(first.status, again.status);
    EXPECT_EQ(camera_side(first.err), camera_side(again.err));
    EXPECT_NE(first.err.find("  fault in "), std::string::npos) << first.err;

    argv.insert(argv.begin() + 7, {"--fault-rate", "0", "--pictures", "4", "--battery", "70"});
    auto clean = run(argv);
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.err.find("fault"), std::string::npos) << clean.err;
    EXPECT_NE(clean.err.find("asked for its battery level: answered 70\n"
                             "  told to delete every picture: deleted 4\n"),
              std::string::npos)
        << clean.err;
}

TEST(Camsim, TranscriptShowsEveryByte)
{
    auto r = run({bin("camsim"), "--quiet", "--transcript", "--pictures", "0", "--", bin("tolwipe"),
                  "-D", "{tty}"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "camsim: transcript:\n"
                     "host ENQ, camera ACK; host MP; camera 62; host ACK; camera 00\n"
                     "host ENQ, camera ACK; host RB 05 FF FE E6; camera 83; host ACK; camera 64\n"
                     "host ENQ, camera ACK; host QR; camera 5C; host ACK\n"
                     "host ENQ, camera ACK; host QR; camera 5C; host ACK\n");
}

// A program run from a terminal: the slave of a fresh pseudo-terminal is
// the controlling terminal of a new session, whose leader (and so its
// foreground process group) is the program.
struct terminal_run {
    pid_t pid = -1;
    int master = -1;
    std::string shown; // what the terminal showed, its CRs dropped
};

terminal_run start_at_terminal(const std::vector<std::string> &argv)
{
    terminal_run t;
    t.master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(t.master, 0);
    EXPECT_EQ(grantpt(t.master), 0);
    EXPECT_EQ(unlockpt(t.master), 0);
    std::string slave = ptsname(t.master);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    t.pid = fork();
    if (t.pid == 0) {
        setsid();
        int fd = open(slave.c_str(), O_RDWR); // becomes the controlling terminal
        if (fd < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0)
            _exit(126);
        for (int other = 3; other < 1024; other++)
            close(other);
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core); // ^\ may end the program
        execv(args[0], args.data());
        _exit(127);
    }
    return t;
}

// Reads what the terminal shows until `text` appears (or, with an empty
// text, until every program has let go of the terminal).
bool read_terminal(terminal_run &t, const std::string &text, int timeout_ms = 30000)
{
    for (int waited = 0; waited < timeout_ms; waited += 100) {
        if (!text.empty() && t.shown.find(text) != std::string::npos)
            return true;
        pollfd p{t.master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t got = read(t.master, buf, sizeof buf);
        if (got <= 0) // EIO: the terminal's last user has gone
            return text.empty();
        for (ssize_t i = 0; i < got; i++)
            if (buf[i] != '\r')
                t.shown += buf[i];
    }
    return false;
}

// ^C or ^\ typed at the question: the terminal signals the whole
// foreground process group, camsim and its camera included.  The camera
// must live on and camsim tell what it saw; the status is the program's.
TEST(Camsim, SignalsTypedAtTheTerminalAreForTheProgram)
{
    const std::string tolwipe = bin("tolwipe");
    const struct {
        const char *name;
        char key;
        int status;
        std::string told;
    } cases[] = {
        {"^C", '\x03', 130,
         "  asked for its picture count: answered 3\n"
         "  asked for its battery level: answered 100\n"
         "  told to close the session\n"
         "camsim: 3 picture(s) left; " +
             tolwipe + " exited with status 130\n"},
        {"^\\", '\x1c', 128 + SIGQUIT,
         "  asked for its picture count: answered 3\n"
         "  asked for its battery level: answered 100\n"
         "camsim: 3 picture(s) left; " +
             tolwipe + " was killed by signal 3 (Quit)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        terminal_run t =
            start_at_terminal({bin("camsim"), "--pictures", "3", "--", tolwipe, "-D", "{tty}"});
        ASSERT_TRUE(read_terminal(t, "Are you sure ?(n/y)\n")) << t.shown;
        ASSERT_EQ(write(t.master, &c.key, 1), 1);
        EXPECT_TRUE(read_terminal(t, "")) << t.shown;
        int status = 0;
        ASSERT_EQ(waitpid(t.pid, &status, 0), t.pid);
        close(t.master);
        ASSERT_TRUE(WIFEXITED(status)) << "camsim itself was killed: " << t.shown;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_NE(t.shown.find("camsim: what the simulated camera saw:\n" + c.told),
                  std::string::npos)
            << t.shown;
        EXPECT_EQ(t.shown.find("tty read fail."), std::string::npos) << "the camera hung up";
    }
}

// What the serial-driver check asks of camsim, with its guest-side helper
// on a pseudo-terminal: a block of the known pattern at each speed, and
// the line's speed as the program sets it, seen whenever the camera sends
// and once more when the program has ended.
TEST(Camsim, PatternBlockAndTheLineSettings)
{
    auto r = run({bin("camsim"), "--block", "4000", "--show-line", "--", bin("lineprobe"), "link",
                  "{tty}", "4000", "2", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = text(r.out);
    for (const char *said : {"code 2: block of 4000 bytes, every byte as sent\n",
                             "code 1: block of 4000 bytes, every byte as sent\n", "closing: 92\n"})
        EXPECT_NE(out.find(said), std::string::npos) << said << " in:\n" << out;
    EXPECT_NE(r.err.find("camsim: what the simulated camera saw:\n"
                         "  line set to 9600 baud, 1 stop bit\n"
                         "  told to change speed (byte 16)\n"
                         "  line set to 19200 baud, 1 stop bit\n"
                         "  sent a block of 4000 bytes\n"
                         "  told to change speed (byte 2E)\n"
                         "  line set to 9600 baud, 1 stop bit\n"
                         "  sent a block of 4000 bytes\n"
                         "  told to close the session\n"
                         "  line set to 38400 baud, 1 stop bit\n"
                         "camsim: 5 picture(s) left;"),
              std::string::npos)
        << r.err;
}

} // namespace
