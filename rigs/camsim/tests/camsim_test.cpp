// camsim as users run it: its options, and what it tells of a session.
#include "built.h"
#include "camsim.h"
#include "io.h"
#include "process.h"
#include "signals.h"
#include "sim.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace camkit_test;
using namespace rig;

namespace {

TEST(Camsim, HelpListsTheOptions)
{
    auto r = run({bin("camsim"), "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run({bin("camsim"), "-h"}).out, r.out);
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
          {"--pictures", "3"},
          {"--wrong-checksum", "ZZ", "--", "true"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> argv{bin("camsim")};
        argv.insert(argv.end(), args.begin(), args.end());
        r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: camsim"), std::string::npos) << r.err;
    }
}

// "{tty}" stands for the line wherever it appears in a word, every time,
// and a line whose own name holds "{tty}" is placed once.
TEST(Camsim, PlacesTheLineForEveryTty)
{
    struct {
        std::string word, line, placed;
    } cases[] = {
        {"-D", "/dev/pts/3", "-D"},
        {"{tty}", "/dev/pts/3", "/dev/pts/3"},
        {"CAMKIT_REDIRECT=/dev/cua1={tty}", "/dev/pts/3", "CAMKIT_REDIRECT=/dev/cua1=/dev/pts/3"},
        {"{tty}:{tty}", "/dev/pts/3", "/dev/pts/3:/dev/pts/3"},
        {"{tty}{tty}", "p", "pp"},
        {"<{tty}>", "/tmp/{tty}", "</tmp/{tty}>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(camsim::place_line(c.word, c.line), c.placed) << c.word;
}

// An option that would change nothing is refused, with camsim's usage.
TEST(Camsim, RefusesOptionsWithoutEffect)
{
    const struct {
        std::vector<std::string> args;
        const char *why;
    } cases[] = {
        {{"--fault-rate", "0.5"}, "--fault-rate has no effect without --chaos"},
        {{"--wrong-checksum", "ZZ"}, "the camera knows no command ZZ"},
        {{"--stop-after", "Q?"}, "the camera knows no command Q?"},
        {{"--pictures", "3", "--pictures", "4"}, "--pictures given twice"},
        {{"--chaos", "1", "--chaos", "2"}, "--chaos given twice"},
        {{"--silent", "--refuse-enquiries"}, "--refuse-enquiries has no effect with --silent"},
        {{"--silent", "--chaos", "3"}, "no effect with --silent: no command gets through"},
        {{"--refuse-enquiries", "--wrong-checksum", "DD"},
         "no effect with --refuse-enquiries: no command gets through"},
        {{"--stop-after", "RB", "--hang-up-after", "RB"},
         "--stop-after RB has no effect with --hang-up-after RB"},
        {{"--wrong-checksum", "DD", "--stop-after", "DD"},
         "--wrong-checksum DD has no effect: the camera stops before its checksum"},
        {{"--battery", "300"}, "--battery is answered in one byte, 0 to 255: 300"},
        {{"--pictures", "256"}, "--pictures is answered in one byte, 0 to 255: 256"},
        {{"--show-line", "--show-line"}, "--show-line given twice"},
        {{"--silent", "--silent"}, "--silent given twice"},
        {{"--refuse-enquiries", "--refuse-enquiries"}, "--refuse-enquiries given twice"},
        {{"--transcript", "--transcript"}, "--transcript given twice"},
        {{"--timing", "--timing"}, "--timing given twice"},
        {{"--quiet", "--quiet"}, "--quiet given twice"},
        {{"--wrong-checksum", "DD", "--wrong-checksum", "DD"}, "--wrong-checksum DD given twice"},
        {{"--stop-after", "RB", "--stop-after", "RB"}, "--stop-after RB given twice"},
        {{"--hang-up-after", "MP", "--hang-up-after", "MP"}, "--hang-up-after MP given twice"},
        // An enquiry's place as the camera names it, however it is written.
        {{"--twice", "enquiry:1", "--twice", "enquiry:01"}, "--twice enquiry:1 given twice"},
        {{"--silent", "--pictures", "3"},
         "--pictures has no effect with --silent: the camera is never asked for its picture count"},
        {{"--refuse-enquiries", "--battery", "10"},
         "--battery has no effect with --refuse-enquiries: the camera is never asked for its "
         "battery level"},
        {{"--quiet", "--transcript"},
         "--transcript has no effect with --quiet, which shows nothing"},
        {{"--timing", "--quiet"}, "--timing has no effect with --quiet, which shows nothing"},
        {{"--quiet", "--show-line"}, "--show-line has no effect with --quiet, which shows nothing"},
        {{"--in-model"}, "--in-model has no effect without --chaos"},
        {{"--silent", "--twice", "enquiry:0"}, "no effect with --silent: no command gets through"},
        {{"--refuse-enquiries", "--late", "MP:result:5"},
         "no effect with --refuse-enquiries: no command gets through"},
        {{"--unasked", "DD", "--hang-up-after", "DD"},
         "--unasked DD has no effect: the camera stops before its checksum"},
        {{"--stray-before", "MP", "--stop-after", "MP"},
         "--stray-before MP has no effect: the camera stops before its checksum"},
        {{"--late", "DD:checksum:5", "--stop-after", "DD"},
         "--late or --twice DD:checksum has no effect: the camera stops before its checksum"},
        {{"--twice", "MP:result", "--hang-up-after", "MP"},
         "--late or --twice MP:result has no effect: the camera stops before its checksum"},
        {{"--every-sending"}, "--every-sending has no effect without --frame-fault"},
        {{"--hold-rest", "--frame-fault", "late:0"},
         "--hold-rest has no effect without --frame-fault stray-before or short-length"},
        {{"--frame-fault", "late:1"},
         "--frame-fault: the block has no frame 1 (it has 1, counted from 0)"},
        {{"--block", "4000", "--frame-fault", "cut-short:3"},
         "--frame-fault: the block has no frame 3 (it has 3, counted from 0)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> argv{bin("camsim")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--", bin("tolwipe"), "-f", "-D", "{tty}"});
        auto r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("camsim: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: camsim"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("what the simulated camera saw"), std::string::npos)
            << "nothing was run";
    }
    // Options that do act together are taken.
    auto r = run({bin("camsim"), "--chaos", "12", "--fault-rate", "0", "--wrong-checksum", "DD",
                  "--", bin("tolwipe"), "-f", "-D", "{tty}"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("asked DD, answered with a wrong checksum"), std::string::npos) << r.err;
    // The camera answers its picture count and battery level in one byte:
    // 255 is the most it can tell.
    r = run({bin("camsim"), "--pictures", "255", "--battery", "255", "--", bin("tolwipe"), "-f",
             "-D", "{tty}"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("asked for its picture count: answered 255\n"
                         "  asked for its battery level: answered 255\n"
                         "  told to delete every picture: deleted 255\n"),
              std::string::npos)
        << r.err;
}

// A lying camera never sends damage that a reader would take for a frame
// with a right checksum: misread_as_frame finds one, other than the
// sending, where a reader may look.  That is where a sending may begin
// (behind three stray bytes of the one before and three of its own; up to
// three bytes in without an STX, but then with ETB or ETX for a trailer),
// and where a frame ends within three bytes of the stream's end.  Each
// window is tried at its edge and one byte past it.
TEST(Camsim, MisreadAsFrameLooksWhereAReaderMay)
{
    using namespace camsim;
    auto pad = [](std::size_t n) { return bytes(n, 0x55); };
    const bytes plain = frame(bytes{0x10, 0x20, 0x30}, ETX);
    const bytes empty = frame({}, ETB);                   // 02 00 00 17 E8
    const bytes no_stx{0x41, 0x00, 0x00, ETB, 0xE8};      // the same, its STX changed
    const bytes no_trailer{0x41, 0x00, 0x00, 0x00, 0xFF}; // its checksum right for trailer 00
    // A sending (from the stream's start) whose data holds `inside` from
    // byte 3 + `before` of the stream on.
    auto holding = [&](std::size_t before, const bytes &inside, std::size_t after) {
        return frame(concat({pad(before), inside, pad(after)}), ETX);
    };
    auto with_length = [](bytes f, unsigned char length) {
        f[2] = length;
        return f;
    };
    auto stx_changed = [](bytes f) {
        f[0] ^= 0x5A;
        return f;
    };
    const std::size_t whole = 0; // the sending is the whole stream from `at` on
    const struct {
        const char *name;
        bytes stream;
        std::size_t at, size;
        bool misread;
    } cases[] = {
        {"a clean frame", plain, 0, whole, false},
        {"behind six stray bytes", concat({pad(6), plain}), 6, whole, false},
        {"a frame of the sending's size, a byte from where it begins", concat({pad(6), plain}), 5,
         plain.size(), true},
        {"its STX changed, read as itself", stx_changed(frame(bytes{0x10, 0x20, 0x30}, ETB)), 0,
         whole, false},
        {"a short length, its checksum wrong", with_length(plain, 1), 0, whole, false},
        // STX, length 00 01, data 10, trailer 20, checksum CE: right.
        {"a short length, its checksum right by chance",
         with_length(frame(bytes{0x10, 0x20, 0xCE}, ETX), 1), 0, whole, true},
        // STX 00 02, data 00 03, trailer 10, checksum EA: right.
        {"a stray STX that makes a frame with the sending's bytes",
         concat({{0x55, STX, 0x00}, frame(bytes{0x10, 0xEA, 0x30}, ETX)}), 3, whole, true},
        {"a frame at the last place a sending may begin", holding(3, empty, 3), 0, whole, true},
        {"a frame one byte further, four bytes before the end", holding(4, empty, 2), 0, whole,
         false},
        {"a frame without STX, with ETB, at the last place for one", holding(0, no_stx, 6), 0,
         whole, true},
        {"a frame without STX one byte further", holding(1, no_stx, 5), 0, whole, false},
        {"a frame without STX, with trailer 00", holding(0, no_trailer, 6), 0, whole, false},
        {"a frame ending three bytes before the end", holding(4, empty, 1), 0, whole, true},
        {"a frame right behind the sending, to the end", concat({plain, empty}), 0, plain.size(),
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t size = c.size == whole ? c.stream.size() - c.at : c.size;
        ASSERT_LE(c.at + size, c.stream.size()) << "the sending lies in the stream";
        EXPECT_EQ(misread_as_frame(c.stream, c.at, size), c.misread);
    }
}

// A lying camera is its seed: the same seed gives the same report, to the
// byte, run after run, each fault named in it; the camera decides from the
// seed and the host's bytes alone.  (What the program says may differ where
// the camera hangs up, a read or a write meeting the hang-up first; the
// camera's side may not.)
TEST(Camsim, ReplaysASeedToTheByte)
{
    const struct {
        const char *seed;
        std::vector<std::string> options;
        int runs;
    } cases[] = {
        {"3", {}, 10},
        {"4", {}, 10},
        {"10", {}, 10},
        {"12", {}, 10},
        // Every reply may go wrong: there will be faults.
        {"9", {"--battery", "100", "--fault-rate", "1"}, 2},
    };
    auto camera_side = [](const std::string &err) {
        return err.substr(std::min(err.find("camsim: what"), err.size()));
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seed);
        std::vector<std::string> argv{bin("camsim"), "--chaos", c.seed, "--transcript"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--", bin("tolwipe"), "-f", "-D", "{tty}"});
        auto first = run(argv);
        EXPECT_NE(camera_side(first.err).find("  fault in "), std::string::npos) << first.err;
        for (int replay = 1; replay < c.runs; replay++) {
            auto again = run(argv);
            EXPECT_EQ(again.status, first.status) << "replay " << replay;
            ASSERT_EQ(camera_side(again.err), camera_side(first.err)) << "replay " << replay;
        }
    }
}

// Every byte the program wrote before it ended is in the record, however
// soon the line closes after it, and so is the exchange it left unfinished.
TEST(Camsim, RecordHoldsEveryByteTheProgramWrote)
{
    using namespace camsim;
    camera cam = camera_start({.line = line_state::raw, .silent = true});
    const bytes enquiries(300, 0x05);
    ASSERT_TRUE(write_all(cam.slave, enquiries));
    camera_record rec = camera_stop(cam);
    EXPECT_EQ(rec.seen, enquiries);
    std::string unanswered;
    for (int i = 0; i < 300; i++)
        unanswered += "did not answer an enquiry\n";
    EXPECT_EQ(rec.summary, unanswered);

    cam = camera_start({.line = line_state::raw});
    ASSERT_TRUE(write_all(cam.slave, to_bytes("\x05QR")));
    rec = camera_stop(cam);
    EXPECT_EQ(rec.seen, to_bytes("\x05QR"));
    EXPECT_EQ(rec.transcript, "host ENQ, camera ACK; host QR; camera 5C; the line closed\n");
    EXPECT_EQ(rec.summary, "asked QR: the line closed before the host acknowledged\n");

    // tolwipe's closing exchange, cut short by its own end (a wrong
    // checksum: the host gives up, without its ACK): the camera still
    // tells what it was asked.
    auto r = run({bin("camsim"), "--wrong-checksum", "QR", "--transcript", "--", bin("tolwipe"),
                  "-f", "-D", "{tty}"});
    EXPECT_NE(r.err.find("  asked QR: the line closed before the host acknowledged\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("host ENQ, camera ACK; host QR; camera F9; camera 06; the line closed\n"),
              std::string::npos)
        << r.err;
}

// The faults a lying camera made read back as it recorded them, an
// enquiry's (no letters) among those of commands.
TEST(Camsim, RecordReadsBackEveryFault)
{
    using namespace camsim;
    const injected_fault made[] = {
        {chaos_fault::stray_before, 1, reply_to::enquiry, ""},
        {chaos_fault::hang_up, 0, reply_to::checksum, "MP"},
        {chaos_fault::nak, 0, reply_to::enquiry, ""},
        {chaos_fault::random_bytes, 3, reply_to::result, "RB"},
    };
    const std::string dir = temp_dir();
    sim::record_open(dir);
    for (const auto &f : made)
        sim::record_fault(f);
    const std::vector<injected_fault> read = read_record(dir).faults;
    ASSERT_EQ(read.size(), std::size(made));
    for (std::size_t i = 0; i < read.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(read[i].kind, made[i].kind);
        EXPECT_EQ(read[i].own_bytes, made[i].own_bytes);
        EXPECT_EQ(read[i].stage, made[i].stage);
        EXPECT_EQ(read[i].letters, made[i].letters);
    }
}

// The camera cannot send: the exchange under way is in the record, cut
// short where the line closed.
TEST(Camsim, RecordHoldsTheExchangeTheCameraCouldNotAnswer)
{
    auto r = run(
        {bin("camsim"), "--transcript", "--", bin("tolwipe"), "-f", "-D", "{tty}"}, {},
        {.env = {"LD_PRELOAD=" CAMSIM_FAILMASTER_LIB, "ASAN_OPTIONS=verify_asan_link_order=0"}});
    EXPECT_NE(r.err.find("camsim: transcript:\nhost ENQ; the line closed\n"), std::string::npos)
        << r.err;
}

// A byte that does not print never reaches the report as it is.
TEST(Camsim, ReportLinesPrint)
{
    using namespace camsim;
    camera cam = camera_start({.line = line_state::raw});
    ASSERT_TRUE(write_all(cam.slave, bytes{0x05, 0x06, 0x03, 0x06}));
    camera_record rec = camera_stop(cam);
    EXPECT_EQ(rec.summary, "command \\x06\\x03\n");
    EXPECT_EQ(rec.transcript, "host ENQ, camera ACK; host \\x06\\x03; camera F6; host ACK\n");

    auto r = run({bin("camsim"), "--", "no\x01such"});
    EXPECT_EQ(r.status, 127);
    EXPECT_NE(r.err.find("camsim: 5 picture(s) left; no\\x01such exited with status 127\n"),
              std::string::npos)
        << r.err;
}

// A pseudo-terminal keeps 8 data bits and no parity whatever the program
// asks for: the report tells the speed and the stop bits, and no more.
TEST(Camsim, ShowLineTellsWhatAPseudoTerminalShows)
{
    if (emulated())
        GTEST_SKIP() << shell_of_another_architecture;
    auto r = run({bin("camsim"), "--show-line", "--", "/bin/sh", "-c",
                  "stty -F {tty} 19200 cs7 parenb parodd cstopb 2>/dev/null; exit 0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_emulation_notes(r.err),
              "camsim: what the simulated camera saw:\n"
              "  line set to 19200 baud, 2 stop bits\n"
              "camsim: 5 picture(s) left; /bin/sh exited with status 0\n");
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

// A lying camera without faults is a camera like any other, its pictures
// and battery level as given.
TEST(Camsim, ChaosWithoutFaultsIsAPlainCamera)
{
    auto clean =
        run({bin("camsim"), "--chaos", "9", "--fault-rate", "0", "--pictures", "4", "--battery",
             "70", "--transcript", "--", bin("tolwipe"), "-f", "-D", "{tty}"});
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.err.find("fault"), std::string::npos) << clean.err;
    EXPECT_NE(clean.err.find("asked for its battery level: answered 70\n"
                             "  told to delete every picture: deleted 4\n"),
              std::string::npos)
        << clean.err;
}

TEST(Camsim, TranscriptShowsEveryByte)
{
    auto r = run(
        {bin("camsim"), "--transcript", "--pictures", "0", "--", bin("tolwipe"), "-D", "{tty}"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "camsim: what the simulated camera saw:\n"
              "  asked for its picture count: answered 0\n"
              "  asked for its battery level: answered 100\n"
              "  told to close the session (2 times)\n"
              "camsim: 0 picture(s) left; " +
                  bin("tolwipe") +
                  " exited with status 0\n"
                  "camsim: transcript:\n"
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
// must live on, the program close its session, and camsim tell what the
// camera saw; then camsim ends as the program did, killed by the same
// signal, so that a loop around it stops too.
TEST(Camsim, SignalsTypedAtTheTerminalAreForTheProgram)
{
    const std::string tolwipe = bin("tolwipe");
    const struct {
        const char *name;
        char key;
        int signal, status; // camsim killed by the signal, or its exit status
        std::string told;
    } cases[] = {
        {"^C", '\x03', SIGINT, 0,
         "  asked for its picture count: answered 3\n"
         "  asked for its battery level: answered 100\n"
         "  told to close the session\n"
         "camsim: 3 picture(s) left; " +
             tolwipe + " was killed by signal 2 (Interrupt)\n"},
        {"^\\", '\x1c', SIGQUIT, 0,
         "  asked for its picture count: answered 3\n"
         "  asked for its battery level: answered 100\n"
         "  told to close the session\n"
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
        if (c.signal != 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << t.shown;
            EXPECT_EQ(WTERMSIG(status), c.signal);
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "camsim itself was killed: " << t.shown;
            EXPECT_EQ(WEXITSTATUS(status), c.status);
        }
        EXPECT_NE(t.shown.find("camsim: what the simulated camera saw:\n" + c.told),
                  std::string::npos)
            << t.shown;
        EXPECT_EQ(t.shown.find("tty read fail."), std::string::npos) << "the camera hung up";
    }
}

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        // "pid (name) state ppid ...": the name may hold anything but the
        // last ')'.
        char state;
        int ppid = 0;
        if (sscanf(line.c_str() + line.rfind(')') + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent)
            found.push_back(static_cast<pid_t>(atoi(entry.path().filename().c_str())));
    }
    return found;
}

// A signal that ends a process, sent to camsim alone (TERM from
// timeout(1), HUP from a closed terminal, any other of the kind): camsim
// passes it on to the program, stops the camera, removes its folder and
// dies of the same signal, at once.  (^C and ^\ reach the program from the
// terminal: above.)
TEST(Camsim, SignalsSentToCamsimEndTheProgramAndTheCamera)
{
    if (emulated())
        GTEST_SKIP() << shell_of_another_architecture;
    for (int sig : signals_that_end_a_process()) {
        if (sig == SIGINT || sig == SIGQUIT)
            continue;
        SCOPED_TRACE(signal_name(sig));
        const std::string tmp = temp_dir();
        child c = spawn({bin("camsim"), "--", "/bin/sh", "-c", "echo waiting >&2; exec sleep 30"},
                        {}, {.env = {"TMPDIR=" + tmp}});
        ASSERT_TRUE(wait_for_stderr(c, "waiting\n")) << c.result.err;
        std::vector<pid_t> children = children_of(c.pid);
        EXPECT_EQ(children.size(), 2u) << "the program and the camera";
        auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(c.pid, sig), 0);
        run_result r = finish(c);
        EXPECT_LT(seconds_since(sent), 5.0);
        EXPECT_EQ(r.signal, sig) << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the camera's folder is left";
        for (pid_t left : children)
            EXPECT_TRUE(kill(left, 0) < 0 && errno == ESRCH) << "process " << left << " is left";
    }
}

// The dynamic loader ignores LD_PRELOAD for a set-id program: camsim
// refuses one, found by its path or along PATH, rather than run it
// without the modem-line emulation.
// A run meant for the simulated camera must never reach a real one:
// TOLMICTTY from the user's environment (here a file standing in for a
// real line) gives way to the simulated line, with or without -D '{tty}'.
TEST(Camsim, TheProgramsLineIsTheSimulatedOne)
{
    const bytes real_line = to_bytes("a line camsim must leave alone");
    const std::string real = write_temp_file("ttyUSB0", real_line);
    for (bool with_d : {false, true}) {
        SCOPED_TRACE(with_d ? "with -D '{tty}'" : "without -D");
        std::vector<std::string> argv{bin("camsim"), "--pictures", "3", "--", bin("tolwipe"), "-f"};
        if (with_d)
            argv.insert(argv.end(), {"-D", "{tty}"});
        auto r = run(argv, {}, {.env = {"TOLMICTTY=" + real}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("camsim: 0 picture(s) left;"), std::string::npos) << r.err;
        EXPECT_EQ(read_file(real), real_line);
    }
}

// A usage mistake names itself, with camsim's usage line: a value not of
// its option's kind says what the kind is, and a list of frames is taken
// one frame at a time.
TEST(Camsim, UsageMistakesNameTheMistake)
{
    const std::string tolwipe = bin("tolwipe");
    auto kinds = [](const auto &names) {
        std::string listed;
        for (const auto &n : names)
            listed += std::string(listed.empty() ? "" : ", ") + n.name;
        return listed;
    };
    const std::string frame_kinds = kinds(camsim::frame_fault_names),
                      answer_kinds = kinds(camsim::answer_fault_names);
    const struct {
        std::vector<std::string> args;
        std::string why;
    } cases[] = {
        {{tolwipe, "-f"}, "a program goes after --: camsim [options] -- " + tolwipe + " ..."},
        {{"--pictures", "3", tolwipe}, "a program goes after --: camsim [options] -- " + tolwipe},
        {{"--bogus", "--", tolwipe}, "unknown option --bogus"},
        {{"--pictures", "--", tolwipe}, "--pictures needs a value"},
        {{"--pictures", "3"}, "no program to run"},
        // Neither a value joined to its option nor an option cut short.
        {{"--pictures=3", "--", tolwipe}, "unknown option --pictures=3"},
        {{"--pict", "3", "--", tolwipe}, "unknown option --pict"},
        {{"--pictures", "x", "--", tolwipe}, "not a number: x"},
        {{"--wrong-leads", "-1", "--", tolwipe}, "not a number: -1"},
        {{"--pace-us", "1000001", "--", tolwipe}, "not a number: 1000001"},
        {{"--block", "", "--", tolwipe}, "not a number: "},
        {{"--battery", "256", "--", tolwipe}, "--battery is answered in one byte, 0 to 255: 256"},
        {{"--chaos", "1", "--fault-rate", "nan", "--", tolwipe}, "not a rate from 0 to 1: nan"},
        {{"--chaos", "+1", "--", tolwipe}, "not a seed (a number): +1"},
        {{"--chaos", "18446744073709551616", "--", tolwipe},
         "not a seed (a number): 18446744073709551616"},
        {{"--stop-after", "D", "--", tolwipe}, "a command is two letters, such as DD: D"},
        {{"--unasked", "XY", "--", tolwipe}, "the camera knows no command XY"},
        {{"--twice", "enquiry:", "--", tolwipe},
         "--twice takes enquiry:N, XX:checksum or XX:result: enquiry:"},
        {{"--twice", "DD:result", "--", tolwipe}, "--twice: DD has no result bytes"},
        {{"--twice", "enquiry:1000001", "--", tolwipe}, "not a number: 1000001"},
        {{"--late", "MP", "--", tolwipe}, "--late takes PLACE:MS: MP"},
        {{"--late", "MP:checksum", "--", tolwipe},
         "--late takes enquiry:N, XX:checksum or XX:result: MP"},
        {{"--late", "MP:checksum:soon", "--", tolwipe}, "not a number: soon"},
        {{"--frame-fault", "late", "--", tolwipe},
         "--frame-fault takes KIND:I[,J...], KIND one of " + frame_kinds + ": late"},
        {{"--answer-fault", "ack:0", "--", tolwipe},
         "--answer-fault takes KIND:I[,J...], KIND one of " + answer_kinds + ": ack:0"},
        {{"--frame-fault", "late:0,", "--", tolwipe}, "not a number: "},
        {{"--frame-fault", "late:1,1,x", "--", tolwipe},
         "--frame-fault: frame 1 has a fault already (one a frame)"},
        {{"--answer-fault", "nak:2", "--answer-fault", "late:0,2", "--", tolwipe},
         "--answer-fault: frame 2 has a fault already (one a frame)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<std::string> argv{bin("camsim")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("camsim: " + c.why + "\nusage: camsim", 0), 0u) << r.err;
    }
}

// Every option --help lists, given twice, is refused before anything
// runs: a flag or a value the second time, the same command or reply's
// place again, or a frame that has a fault already.  Each is given a value
// of the kind its usage line names.
TEST(Camsim, RefusesEveryOptionGivenTwice)
{
    const struct {
        std::string shown, value, why; // why: after the option's name
    } kinds[] = {
        {"", "", " given twice: the second would have no effect"},
        {"N", "3", " given twice: the first would have no effect"},
        {"R", "0.5", " given twice: the first would have no effect"},
        {"SEED", "7", " given twice: the first would have no effect"},
        {"XX", "MP", " MP given twice: the second would have no effect"},
        {"PLACE", "MP:checksum", " MP:checksum given twice: the second would have no effect"},
        {"PLACE:MS", "MP:checksum:5", " MP:checksum given twice: the second would have no effect"},
        {"KIND:I[,J...]", "late:0", ": frame 0 has a fault already (one a frame)"},
    };
    const std::string usage = text(run({bin("camsim"), "--help"}).out);
    int options = 0;
    for (std::size_t at = usage.find("\n  --"); at != std::string::npos;
         at = usage.find("\n  --", at + 1)) {
        // "  --name VALUE   what it does", or "  --name   what it does".
        std::string line = usage.substr(at + 3, usage.find('\n', at + 1) - at - 3);
        std::string name = line.substr(0, line.find(' '));
        std::string shown;
        if (line.size() > name.size() + 1 && line[name.size() + 1] != ' ')
            shown = line.substr(name.size() + 1, line.find(' ', name.size() + 1) - name.size() - 1);
        if (name == "--help")
            continue;
        SCOPED_TRACE(name);
        options++;
        const auto *kind = std::find_if(std::begin(kinds), std::end(kinds),
                                        [&](const auto &k) { return k.shown == shown; });
        ASSERT_NE(kind, std::end(kinds)) << "a value of a kind this test does not know: " << shown;
        std::vector<std::string> argv{bin("camsim")};
        for (int twice = 0; twice < 2; twice++) {
            argv.push_back(name);
            if (!kind->value.empty())
                argv.push_back(kind->value);
        }
        argv.insert(argv.end(), {"--", bin("tolwipe")});
        auto r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("camsim: " + name + kind->why + "\nusage: camsim", 0), 0u) << r.err;
    }
    EXPECT_GT(options, 20) << usage;
}

TEST(Camsim, RefusesASetIdProgram)
{
    const struct {
        mode_t mode;
        bool along_path;
        const char *kind;
    } cases[] = {
        {02755, false, "set-group-id"},
        {04755, true, "set-user-id"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string dir = temp_dir(), copy = dir + "/tolwipe";
        std::filesystem::copy_file(bin("tolwipe"), copy);
        ASSERT_EQ(chmod(copy.c_str(), c.mode), 0);
        auto r = run({bin("camsim"), "--", c.along_path ? "tolwipe" : copy, "-f", "-D", "{tty}"},
                     {}, {.env = {"PATH=" + dir + ":/usr/bin:/bin"}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "camsim: " + copy + " is " + c.kind +
                             ": the dynamic loader will not preload camsim's modem-line emulation "
                             "into it; run a copy without that bit (e.g. build/bin/tolwipe)\n");
    }
}

// Neither can the dynamic loader preload the emulation into a static
// program (it does not run for one) or a program of another architecture
// (it takes no library of another kind): camsim refuses each before the
// run, saying why, and a script whose interpreter is one of them.
TEST(Camsim, RefusesAProgramTheLoaderCannotPreloadInto)
{
    const std::string dir = temp_dir(), statically = CAMSIM_STATIC_PROGRAM;
    const std::string script = dir + "/script", foreign = dir + "/foreign";
    write_file(script, to_bytes("#!" + statically + " -x\n"));
    // An ELF header of the other class than this build's, for x86.
    bytes header(64, 0);
    const unsigned char ident[] = {0x7F, 'E', 'L', 'F', sizeof(void *) == 8 ? 1 : 2, 1, 1};
    std::copy(std::begin(ident), std::end(ident), header.begin());
    header[16] = 2;                            // an executable
    header[18] = sizeof(void *) == 8 ? 3 : 62; // EM_386 or EM_X86_64
    write_file(foreign, header);
    for (const std::string &file : {script, foreign})
        ASSERT_EQ(chmod(file.c_str(), 0755), 0);
    const std::string not_static = ": the dynamic loader, which preloads camsim's modem-line "
                                   "emulation, does not run for it; link it dynamically\n";
    const struct {
        const char *name;
        std::string program, err;
    } cases[] = {
        {"statically linked", statically,
         "camsim: " + statically + " is statically linked" + not_static},
        {"a script of a static interpreter", script,
         "camsim: " + statically + ", the interpreter of " + script + ", is statically linked" +
             not_static},
        {"of another architecture", foreign,
         "camsim: " + foreign +
             " is built for another architecture than camsim's modem-line emulation (" +
             std::filesystem::canonical(CAMKIT_MODEM_LIB).string() +
             "): the dynamic loader will not preload it; run a camsim built for the program's "
             "architecture\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run({bin("camsim"), "--", c.program, "-D", "{tty}"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
    }
}

// camsim finds its modem-line emulation from where it is itself, as
// installed or in the build tree: a tree moved whole still works, and a
// camsim without its library says so before it runs anything.
TEST(Camsim, FindsItsLibraryWhereverItsTreeIsMoved)
{
    for (bool with_library : {true, false}) {
        SCOPED_TRACE(with_library ? "the tree moved whole" : "camsim without its library");
        const std::string tree = temp_dir();
        std::filesystem::create_directories(tree + "/bin");
        std::filesystem::copy_file(bin("camsim"), tree + "/bin/camsim");
        const std::string lib = tree + "/bin/" + CAMSIM_MODEM_LIB;
        if (with_library) {
            std::filesystem::create_directories(std::filesystem::path(lib).parent_path());
            std::filesystem::copy_file(CAMKIT_MODEM_LIB, lib);
        }
        auto r = run(
            {tree + "/bin/camsim", "--pictures", "2", "--", bin("tolwipe"), "-f", "-D", "{tty}"});
        if (with_library) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("camsim: 0 picture(s) left;"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err,
                      "camsim: its modem-line emulation " + lib + ": No such file or directory\n");
        }
    }
}

// A program passed a signal has camsim's grace to end: time for a closing
// exchange that waits out the link's 5-second deadline twice.  One that
// ends within it is not cut short; one that outlives it is killed, and
// camsim says so.  camsim dies of the signal either way.
TEST(CamsimSlow, AProgramHasItsGraceAfterASignal)
{
    if (emulated())
        GTEST_SKIP() << shell_of_another_architecture;
    const struct {
        const char *name;
        std::string on_term;
        std::string err; // after "waiting\n"
    } cases[] = {
        {"ends 7 s after it", "sleep 7; echo ended in time >&2; exit 0", "ended in time\n"},
        {"outlives the grace", "",
         "camsim: /bin/sh did not end within 12 s of signal 15 (Terminated): killed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        child p =
            spawn({bin("camsim"), "--", "/bin/sh", "-c",
                   "trap '" + c.on_term + "' TERM; echo waiting >&2; while :; do sleep 1; done"});
        ASSERT_TRUE(wait_for_stderr(p, "waiting\n")) << p.result.err;
        ASSERT_EQ(kill(p.pid, SIGTERM), 0);
        run_result r = finish(p);
        EXPECT_EQ(r.signal, SIGTERM) << r.err;
        EXPECT_EQ(without_emulation_notes(r.err), "waiting\n" + c.err);
    }
}

// The modem-line emulation is preloaded after whatever the user preloads.
TEST(Camsim, PreloadsAfterTheUsersLibraries)
{
    if (emulated())
        GTEST_SKIP() << shell_of_another_architecture;
    const struct {
        std::string users;
        std::string program_gets;
    } cases[] = {
        {"LD_PRELOAD", CAMKIT_MODEM_LIB},
        {"LD_PRELOAD=" + std::string(CAMKIT_TESTHOOKS_LIB),
         CAMKIT_TESTHOOKS_LIB + std::string(":") + CAMKIT_MODEM_LIB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.users);
        auto r = run({bin("camsim"), "--quiet", "--", "/bin/sh", "-c", "echo \"$LD_PRELOAD\""}, {},
                     {.env = {c.users, "ASAN_OPTIONS=verify_asan_link_order=0"}});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(text(r.out), c.program_gets + "\n");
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
