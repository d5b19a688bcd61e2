// tolwipe end to end over a pseudo-terminal, against the camera simulator.
#include "built.h"
#include "camsim.h"
#include "holdpoint.h"
#include "io.h"
#include "lineclaim.h"
#include "linesettings.h"
#include "process.h"
#include "signals.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <iostream>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace camkit_test;
using namespace camsim;
using namespace rig;

namespace {

const bytes MP = exchange_bytes("MP"), RB = exchange_bytes("RB", {0x05, 0xFF, 0xFE, 0xE6}),
            DD = exchange_bytes("DD"), QR = exchange_bytes("QR");

const std::string usage = "tolwipe (Ver 0.10a) by the camkit authors, camkit " CAMKIT_VERSION "\n"
                          "tolgrab [options]\n"
                          "\t -h           : show this usage.\n"
                          "\t -f           : not show 'Are you sure ?' message.\n"
                          "\t -D ttydevice : set tty(cua) device.\n";
const std::string question = "QV10 has 5 picture(s).\nAre you sure ?(n/y)\n";
const std::string timeout = "tty not respond. time up.\nreadtty: Connection timed out\n";
const std::string interrupted = "readtty: Interrupted system call\n";
const std::string low = "LOW BATTERY, change battery or connect AC adapter.\n";
const std::string no_line = "writetty: Bad file descriptor\n";
// What an open does to a serial port's modem-control lines.
const std::string opened = "open 0x006 lines 0x006\n";

// A tolwipe run against a simulated camera, started and not yet ended.
struct live {
    camera cam;
    child proc;
    std::string modem_log;
    termios before{};
};

struct session {
    run_result result;
    camera_record camera;
    std::string modem_log;
    termios before{}, after{};
    bool after_read = false; // false when the line hung up
};

live prepare(const camera_config &config)
{
    live w;
    w.cam = camera_start(config);
    w.modem_log = temp_dir() + "/modem";
    tcgetattr(w.cam.slave, &w.before);
    return w;
}

// "{tty}" in the arguments and the environment stands for the camera's line.
// A run as another user runs copies of the program and its preloads that
// the user can reach.  A shell `wrapper` gets tolwipe's path as its $0 and
// the arguments as its $@.
void launch(live &w, std::vector<std::string> args, const std::string &answer = "",
            std::vector<std::string> env = {}, run_options opt = {},
            std::vector<std::string> wrapper = {})
{
    auto reachable = [&](const std::string &path) {
        return opt.uid >= 0 ? shared_copy(path) : path;
    };
    std::vector<std::string> argv = wrapper;
    argv.push_back(reachable(bin("tolwipe")));
    for (auto &a : args)
        argv.push_back(place_line(a, w.cam.slave_path));
    env.insert(env.begin(),
               {"TOLMICTTY",
                "LD_PRELOAD=" + reachable(CAMKIT_MODEM_LIB) + ":" + reachable(CAMKIT_TESTHOOKS_LIB),
                "CAMSIM_MODEM_LOG=" + w.modem_log, "ASAN_OPTIONS=verify_asan_link_order=0"});
    for (auto &e : env)
        e = place_line(e, w.cam.slave_path);
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    w.proc = spawn(argv, to_bytes(answer), opt);
}

// tolwipe started on a camera with pictures: true once it asks its question.
bool at_the_question(live &w, run_options opt = {})
{
    opt.input = input_kind::held;
    launch(w, {"-D", "{tty}"}, "", {}, opt);
    return wait_for_stderr(w.proc, question);
}

// The run ended: exited, or (signal nonzero) killed by that signal.
session end(live &w, int signal = 0)
{
    session s;
    s.result = finish(w.proc);
    s.result.err = without_emulation_notes(s.result.err);
    s.before = w.before;
    s.after_read = tcgetattr(w.cam.slave, &s.after) == 0;
    EXPECT_FALSE(s.after_read && claimed(w.cam.slave, w.cam.slave_path))
        << "the line must be released on every way out";
    s.camera = camera_stop(w.cam);
    s.modem_log = read_text(w.modem_log);
    EXPECT_TRUE(s.result.out.empty()) << "tolwipe never writes to standard output";
    EXPECT_EQ(s.result.signal, signal);
    return s;
}

session wipe(const camera_config &config, std::vector<std::string> args,
             const std::string &answer = "", std::vector<std::string> env = {},
             run_options opt = {})
{
    live w = prepare(config);
    launch(w, std::move(args), answer, std::move(env), std::move(opt));
    return end(w);
}

// The line's settings are what they were before tolwipe opened it.
void expect_given_back(const session &s)
{
    ASSERT_TRUE(s.after_read);
    EXPECT_EQ(settings_changes(s.before, s.after), "");
}

// Waits until the camera has seen n bytes.
bool camera_saw(const camera &cam, std::size_t n)
{
    for (int i = 0; i < 2000; i++) {
        if (std::filesystem::exists(cam.dir + "/seen") &&
            std::filesystem::file_size(cam.dir + "/seen") >= n)
            return true;
        usleep(5000);
    }
    return false;
}

// Whether "DD" is sent: the answer to the question, the picture count, -f.
TEST(Tolwipe, DeletesWhenConfirmedOrForced)
{
    const struct {
        const char *name;
        int pictures;
        std::vector<std::string> args;
        const char *answer;
        bool asks, deletes;
    } cases[] = {
        {"answer y", 5, {}, "y\n", true, true},
        {"answer Y", 5, {}, "Y\n", true, true},
        {"a word beginning with y", 5, {}, "yes please\n", true, true},
        {"answer n", 5, {}, "n\n", true, false},
        {"an empty line", 5, {}, "\n", true, false},
        {"a blank before the y", 5, {}, " y\n", true, false},
        {"end of input", 5, {}, "", true, false},
        {"no pictures: nothing asked or deleted", 0, {}, "y\n", false, false},
        {"-f deletes without asking", 5, {"-f"}, "", false, true},
        {"-f deletes even with no pictures", 0, {"-f"}, "", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        args.insert(args.end(), {"-D", "{tty}"});
        session s = wipe({.pictures = c.pictures}, args, c.answer);
        EXPECT_EQ(s.result.status, 0);
        EXPECT_EQ(s.result.err, c.asks ? question : "");
        EXPECT_EQ(s.camera.seen,
                  c.deletes ? concat({MP, RB, DD, QR, QR}) : concat({MP, RB, QR, QR}));
        expect_given_back(s);
    }
}

TEST(Tolwipe, Battery)
{
    const std::string unread = "can't read battery level.\n";
    const struct {
        const char *name;
        camera_config config;
        std::vector<std::string> args;
        int status;
        std::string err;
        bytes seen;
    } cases[] = {
        {"level 60 passes", {.battery = 60}, {"-f"}, 0, "", concat({MP, RB, DD, QR, QR})},
        {"level 59 stops", {.battery = 59}, {}, 3, low, concat({MP, RB, QR})},
        {"-f does not skip the check", {.battery = 10}, {"-f"}, 3, low, concat({MP, RB, QR})},
        {"a query refused on its checksum is no level",
         {.wrong_checksum = {"RB"}},
         {"-f"},
         1,
         "checksum error.\n" + unread,
         concat({MP, unacknowledged(RB), QR})},
        {"a query without an answer to its enquiries is no level",
         {.nak_enquiries = 100, .nak_from = 1},
         {"-f"},
         1,
         unread,
         concat({MP, bytes(100, 0x05), QR})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        args.insert(args.end(), {"-D", "{tty}"});
        session s = wipe(c.config, args);
        EXPECT_EQ(s.result.status, c.status);
        EXPECT_EQ(s.result.err, c.err);
        EXPECT_EQ(s.camera.seen, c.seen);
        expect_given_back(s);
    }
}

TEST(Tolwipe, CameraFaults)
{
    const struct {
        const char *name;
        camera_config config;
        int status;
        std::string err;
        bytes seen;
    } cases[] = {
        {"a stray byte before the checksum is tolerated",
         {.stray_byte = {"RB", "DD", "QR"}},
         0,
         "",
         concat({MP, RB, DD, QR, QR})},
        {"delete refused on its checksum",
         {.wrong_checksum = {"DD"}},
         1,
         "checksum error.\npictures not deleted.\n",
         concat({MP, RB, unacknowledged(DD), QR})},
        {"delete without an answer to its enquiries",
         {.nak_enquiries = 100, .nak_from = 2},
         1,
         "pictures not deleted.\n",
         concat({MP, RB, bytes(100, 0x05), QR})},
        {"no ACK to 100 enquiries",
         {.nak_enquiries = -1},
         1,
         "camera does not answer.\n",
         bytes(200, 0x05)},
        {"stale bytes on the line are not taken for answers",
         {.stale = {0x06, 0x62, 0x07, 0x06}},
         0,
         "",
         concat({MP, RB, DD, QR, QR})},
        {"a wrong checksum for the count asks for the count again",
         {.mp_wrong = 2},
         0,
         "",
         concat({unacknowledged(MP), unacknowledged(MP), MP, RB, DD, QR, QR})},
        // Two wrong bytes for every "MP": the second is no reply to the
        // next enquiry, and after the hundredth the count is read all the
        // same, the one that answers that ACK.
        {"two wrong checksum bytes for the count, every time",
         {.wrong_checksum = {"MP"}},
         0,
         "",
         concat({repeated(unacknowledged(MP), 99), MP, RB, DD, QR, QR})},
        {"the enquiry's ACK twice",
         {.twice = {"enquiry:0", "enquiry:2"}},
         0,
         "",
         concat({MP, RB, DD, QR, QR})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        session s = wipe(c.config, {"-f", "-D", "{tty}"});
        EXPECT_EQ(s.result.status, c.status);
        EXPECT_EQ(s.result.err, c.err);
        EXPECT_EQ(s.camera.seen, c.seen);
        expect_given_back(s);
    }
}

TEST(Tolwipe, HangUp)
{
    const std::string read_failed = "tty read fail.\nreadtty: Input/output error\n";
    // The kernel marks the line's other end closed, which fails the read,
    // before it hangs the line up, which fails writes: the closing
    // exchange's enquiry may still get out in between, and its answer's
    // read fails instead.
    const std::string hung_up[] = {read_failed + "writetty: Input/output error\n",
                                   read_failed + read_failed};
    // In a session of its own, without a controlling terminal, tolwipe must
    // not take the line as one: its hang-up would then send SIGHUP.
    for (bool new_session : {false, true}) {
        SCOPED_TRACE(new_session ? "without a controlling terminal" : "from a terminal session");
        session s = wipe({.hang_up_after = {"RB"}}, {"-f", "-D", "{tty}"}, "", {},
                         {.new_session = new_session});
        EXPECT_EQ(s.result.status, 1);
        EXPECT_TRUE(s.result.err == hung_up[0] || s.result.err == hung_up[1]) << s.result.err;
        EXPECT_EQ(s.camera.seen, concat({MP, unacknowledged(RB)}));
    }
}

// The two cases that wait out the real 5-second deadline twice.
TEST(TolwipeSlow, SilentCamera)
{
    session s = wipe({.silent = true}, {"-D", "{tty}"});
    EXPECT_EQ(s.result.status, 1);
    EXPECT_EQ(s.result.err, timeout + timeout);
    EXPECT_EQ(s.camera.seen, bytes(2, 0x05)) << "one ENQ for MP, one for the closing QR";
    expect_given_back(s);
}

TEST(TolwipeSlow, CameraStopsInTheMiddleOfAnExchange)
{
    session s = wipe({.stop_after = {"RB"}}, {"-D", "{tty}"});
    EXPECT_EQ(s.result.status, 1);
    EXPECT_EQ(s.result.err, timeout + timeout);
    EXPECT_EQ(s.camera.seen, concat({MP, unacknowledged(RB), bytes{0x05}}));
    expect_given_back(s);
}

TEST(Tolwipe, UsageAndBadOptions)
{
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"-h", "-D", "{tty}"}, usage},
        {{"-D", "{tty}", "-h"}, usage},
        {{"-x", "-D", "{tty}"}, bin("tolwipe") + ": invalid option -- 'x'\n" + usage},
        {{"-D"}, bin("tolwipe") + ": option requires an argument -- 'D'\n" + usage},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err.substr(0, 30));
        session s = wipe({}, c.args, "", {"TOLMICTTY={tty}"});
        EXPECT_EQ(s.result.status, 255);
        EXPECT_EQ(s.result.err, c.err);
        EXPECT_TRUE(s.camera.seen.empty());
        EXPECT_EQ(s.modem_log, "") << "the device must not be opened";
    }
}

TEST(Tolwipe, DeviceSelection)
{
    // Tests never open a real serial device: the default device is
    // redirected to the camera's line, and every open recorded.
    const std::string cua1 = "CAMKIT_REDIRECT=/dev/cua1={tty}";
    // What is no character device is refused before it is opened, with the
    // message its open used to lead to.
    const std::string here = temp_dir(), file = here + "/file", fifo = here + "/fifo";
    ASSERT_TRUE(write_file(file, to_bytes("x")));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char *name;
        std::vector<std::string> args, env;
        int status;
        std::string err;
        bool opens_default = false;
    } cases[] = {
        {"TOLMICTTY names the line", {"-f"}, {"TOLMICTTY={tty}", cua1}, 0, ""},
        {"-D overrides TOLMICTTY", {"-f", "-D", "{tty}"}, {"TOLMICTTY=/nonexistent", cua1}, 0, ""},
        {"the last -D counts", {"-f", "-D", "/nonexistent", "-D", "{tty}"}, {cua1}, 0, ""},
        {"/dev/cua1 without either", {"-f"}, {cua1}, 0, "", true},
        {"TOLMICTTY empty", {"-f"}, {"TOLMICTTY="}, 1, "Can't open tty.\n" + no_line},
        {"a path that does not exist",
         {"-D", "/nonexistent/tty"},
         {},
         1,
         "Can't open tty.\n" + no_line},
        {"not a terminal", {"-D", "/dev/null"}, {}, 1, " Can't get tty attribute.\n" + no_line},
        {"a regular file", {"-D", file}, {}, 1, " Can't get tty attribute.\n" + no_line},
        {"a FIFO", {"-D", fifo}, {}, 1, " Can't get tty attribute.\n" + no_line},
        {"a folder", {"-D", here}, {}, 1, "Can't open tty.\n" + no_line},
        {"the line refuses the settings",
         {"-D", "{tty}"},
         {"CAMKIT_FAIL_CALL=tcsetattr"},
         1,
         "Can't set tty attribute.\n: Invalid argument\n" + no_line},
        {"RTS cannot be cleared",
         {"-D", "{tty}"},
         {"CAMSIM_MODEM_FAIL=TIOCMBIC"},
         1,
         "Can't set RTS OFF.\n" + no_line},
        {"DTR cannot be set",
         {"-D", "{tty}"},
         {"CAMSIM_MODEM_FAIL=TIOCMBIS"},
         1,
         "Can't set CTS DTR ON.\n" + no_line},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string opened = temp_dir() + "/opened";
        auto env = c.env;
        env.push_back("CAMKIT_OPEN_LOG=" + opened);
        session s = wipe({}, c.args, "", env);
        EXPECT_EQ(s.result.status, c.status);
        EXPECT_EQ(s.result.err, c.err);
        EXPECT_EQ(s.camera.seen, c.status == 0 ? concat({MP, RB, DD, QR, QR}) : bytes{});
        expect_given_back(s);
        EXPECT_EQ(read_text(opened).find("/dev/cua1\n") != std::string::npos, c.opens_default);
    }
}

// kept: the default device is copied with malloc, so that a failed
// allocation ends the run with "can't malloc", before anything is opened;
// a device the user names is used as it is.  The test hooks linked into
// tolwipe_traced fail the program's own mallocs (and keep a run that gets
// past them off a real /dev/cua1).
TEST(Tolwipe, DefaultDeviceIsCopiedWithMalloc)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string err, opened;
    } cases[] = {
        {"the default device", {"-f"}, "can't malloc\n", ""},
        {"a device named by -D",
         {"-f", "-D", "/nonexistent/tty"},
         "Can't open tty.\n" + no_line,
         "/nonexistent/tty\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string opened = temp_dir() + "/opened";
        std::vector<std::string> argv{bin("tolwipe_traced")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r =
            run(argv, {},
                {.env = {"TOLMICTTY", "CAMKIT_FAIL_CALL=malloc", "CAMKIT_OPEN_LOG=" + opened,
                         "CAMKIT_REDIRECT=/dev/cua1=/nonexistent/cua1"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(read_text(opened), c.opened);
    }
}

TEST(Tolwipe, FailedIdChangesEndTheRun)
{
    const struct {
        const char *name;
        std::vector<std::string> env;
        std::string err;
        bool opened;
    } cases[] = {
        {"dropping at the start",
         {"CAMKIT_FAIL_CALL=setregid"},
         "setregid: Operation not permitted\n",
         false},
        {"restoring before the open",
         {"CAMKIT_FAIL_CALL=setreuid", "CAMKIT_FAIL_AFTER=1"},
         "setreuid: Operation not permitted\n",
         false},
        {"giving the group up after the open",
         {"CAMKIT_FAIL_CALL=setresgid"},
         "setresgid: Operation not permitted\n",
         true},
        {"giving the user up after the open",
         {"CAMKIT_FAIL_CALL=setresuid"},
         "setresuid: Operation not permitted\n",
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        session s = wipe({}, {"-f", "-D", "{tty}"}, "", c.env);
        EXPECT_EQ(s.result.status, 1);
        EXPECT_EQ(s.result.err, c.err);
        EXPECT_EQ(s.modem_log.empty(), !c.opened);
        EXPECT_TRUE(s.camera.seen.empty())
            << "no exchange may run with ids the tool did not mean to have";
        expect_given_back(s);
    }
}

// A parent that leaves descriptors 3 to 1100 open gives the line a number
// above 1023, beyond any fixed-size descriptor set.
TEST(Tolwipe, LineBeyondDescriptor1023)
{
    rlimit r;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
    if (r.rlim_max < 2048)
        GTEST_SKIP() << "the hard limit on open files is below 2048";
    const std::string fill = "ulimit -n 2048 && fd=3 && while [ $fd -le 1100 ]; do "
                             "eval \"exec $fd</dev/null\"; fd=$((fd + 1)); done && "
                             "exec \"$0\" \"$@\"";
    live w = prepare({});
    launch(w, {"-D", "{tty}"}, "", {}, {.input = input_kind::held}, {"/bin/bash", "-c", fill});
    ASSERT_TRUE(wait_for_stderr(w.proc, question)) << w.proc.result.err;
    int line = -1;
    const std::string fds = "/proc/" + std::to_string(w.proc.pid) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(fds)) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == w.cam.slave_path)
            line = std::stoi(entry.path().filename().string());
    }
    EXPECT_GT(line, 1023);
    ASSERT_EQ(write(w.proc.input, "y\n", 2), 2);
    session s = end(w);
    EXPECT_EQ(s.result.status, 0);
    EXPECT_EQ(s.result.err, question); // bash is the host's
    EXPECT_EQ(s.camera.seen, concat({MP, RB, DD, QR, QR}));
    expect_given_back(s);
}

// A closed standard descriptor must not become the camera line: the
// question would go to the camera, or the answer come from it.
TEST(Tolwipe, ClosedStandardDescriptors)
{
    session s = wipe({}, {"-D", "{tty}"}, "n\n", {}, {.stderr_closed = true});
    EXPECT_EQ(s.result.status, 0);
    EXPECT_EQ(s.camera.seen, concat({MP, RB, QR, QR})) << "nothing but the exchanges on the line";

    // A camera that sends a 'y' must not answer the question.
    s = wipe({.send_after = {{"RB", {'y'}}}}, {"-D", "{tty}"}, "", {},
             {.input = input_kind::closed});
    EXPECT_EQ(s.result.status, 0);
    EXPECT_EQ(s.result.err, question);
    EXPECT_EQ(s.camera.pictures_left, 5);
    expect_given_back(s);
}

// While it works, tolwipe holds the line raw at 9600 baud (set up from a
// cooked line), with RTS off and DTR on, exclusive and locked.
TEST(Tolwipe, HoldsTheLineSetUpAndClaimedWhileItWorks)
{
    live w = prepare({});
    ASSERT_TRUE(at_the_question(w)) << w.proc.result.err;

    termios t;
    ASSERT_EQ(tcgetattr(w.cam.slave, &t), 0);
    EXPECT_EQ(t.c_iflag, 0u);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(control_modes(t), tcflag_t(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B9600));
    EXPECT_EQ(input_speed(t), speed_t(B9600));
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 5);
    // The open raises DTR and RTS, as on a serial port; the set-up drops
    // RTS (CTS is an input: asking for it changes nothing).
    EXPECT_EQ(read_text(w.modem_log), opened + "TIOCMBIC 0x004 lines 0x002\n"
                                               "TIOCMBIS 0x022 lines 0x002\n");
    int exclusive = exclusive_mode(w.cam.slave, w.cam.slave_path);
    if (exclusive < 0)
        std::cerr << "note: the terminal's exclusive mode cannot be told here\n";
    else
        EXPECT_EQ(exclusive, 1);
    int locked = flock(w.cam.slave, LOCK_EX | LOCK_NB), why = errno;
    EXPECT_EQ(locked, -1);
    EXPECT_EQ(why, EWOULDBLOCK);

    ASSERT_EQ(write(w.proc.input, "n\n", 2), 2);
    session s = end(w); // which checks that the claim is gone
    EXPECT_EQ(s.result.status, 0);
    expect_given_back(s);
}

TEST(Tolwipe, LeavesALineInUseAlone)
{
    const std::string in_use = " is in use by another program.\n";

    // A second tolwipe on the line of one that waits for its answer.
    live first = prepare({});
    ASSERT_TRUE(at_the_question(first));
    live other = first; // the same camera and line
    std::string lines_before = read_text(first.modem_log);
    launch(other, {"-f", "-D", "{tty}"});
    run_result second = finish(other.proc);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, first.cam.slave_path + in_use + no_line);
    EXPECT_EQ(read_text(first.modem_log), lines_before) << "the second did not even open it";
    ASSERT_EQ(write(first.proc.input, "y\n", 2), 2);
    session s = end(first);
    EXPECT_EQ(s.result.status, 0);
    EXPECT_EQ(s.camera.seen, concat({MP, RB, DD, QR, QR})) << "the second sent nothing";

    // Another program holds the lock alone: the line is opened, which
    // raises DTR and RTS as on any serial port, and then left alone: no
    // byte sent, no setting changed.
    live w = prepare({});
    ASSERT_EQ(flock(w.cam.slave, LOCK_EX | LOCK_NB), 0);
    launch(w, {"-f", "-D", "{tty}"});
    s = end(w);
    EXPECT_EQ(s.result.status, 1);
    EXPECT_EQ(s.result.err, w.cam.slave_path + in_use + no_line);
    EXPECT_TRUE(s.camera.seen.empty());
    EXPECT_EQ(s.modem_log, opened);
    expect_given_back(s);
}

// Another program's exclusive mode.  The line is not to be opened at all
// (an open raises a serial port's DTR and RTS): the kernel refuses an
// ordinary user's open, and root's once tolwipe has given up CAP_SYS_ADMIN
// for it.  Where that cannot be given up, tolwipe asks the line right after
// the open and stops before anything else.
TEST(Tolwipe, ALineInExclusiveUseIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run tolwipe as root and as another user";
    const passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "needs the nobody user";
    const struct {
        const char *name;
        bool as_nobody;
        std::vector<std::string> env;
        bool opens; // and then asks the line
    } cases[] = {
        {"an ordinary user", true, {}, false},
        {"root", false, {}, false},
        {"root, unable to give up CAP_SYS_ADMIN", false, {"CAMKIT_FAIL_CALL=capset"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        live w = prepare({});
        int exclusive = 0;
        if (c.opens && ioctl(w.cam.slave, TIOCGEXCL, &exclusive) < 0) {
            std::cerr << "note: the terminal's exclusive mode cannot be asked for here\n";
            camera_stop(w.cam);
            continue;
        }
        ASSERT_EQ(chmod(w.cam.slave_path.c_str(), 0666), 0);
        ASSERT_EQ(ioctl(w.cam.slave, TIOCEXCL), 0);
        run_options opt;
        if (c.as_nobody) {
            opt.uid = int(nobody->pw_uid);
            opt.gid = int(nobody->pw_gid);
        }
        launch(w, {"-f", "-D", "{tty}"}, "", c.env, opt);
        finish(w.proc);
        ASSERT_EQ(ioctl(w.cam.slave, TIOCNXCL), 0);
        session s = end(w);
        EXPECT_EQ(s.result.status, 1);
        EXPECT_EQ(s.result.err, w.cam.slave_path + " is in use by another program.\n" + no_line);
        EXPECT_TRUE(s.camera.seen.empty());
        EXPECT_EQ(s.modem_log, c.opens ? opened : "");
        expect_given_back(s);
    }
}

// Every signal that ends a process, as this system has them (not the
// library's list), stops the run at the question: nothing more is asked
// of the camera, the session is closed and the line given back, settings
// and exclusive mode.  Then the program dies of the signal, as a shell
// must see to stop a loop.
TEST(Tolwipe, EverySignalThatEndsAProcessStopsTheRunAtTheQuestion)
{
    ASSERT_GE(signals_that_end_a_process().size(), 20u);
    for (int signo : signals_that_end_a_process()) {
        SCOPED_TRACE(signal_name(signo));
        live w = prepare({});
        ASSERT_TRUE(at_the_question(w));
        kill(w.proc.pid, signo);
        session s = end(w, signo);
        EXPECT_EQ(s.result.err, question + "\n") << "the answer's line ended";
        EXPECT_EQ(s.camera.seen, concat({MP, RB, QR}));
        EXPECT_EQ(s.camera.pictures_left, 5);
        expect_given_back(s);
    }
}

// How a row of the walk below holds the run where the signal is to land.
enum class held_by {
    program, // a preloaded hook stands still in a call (CAMKIT_HOLD_CALL)
    camera,  // the camera holds its reply to a command
    question,
    silence, // a camera that never answers: the first enquiry waits
};

// A signal at every step of a run and at every way out: each row holds the
// run at its step, sends a signal (a different one of the class for each
// row), lets it go on, and checks that it died of the signal with the line
// given back, the camera's session closed where it had been spoken to, and
// nothing deleted that was not agreed to (-f agrees).
TEST(Tolwipe, ASignalAtEveryStepEndsTheRunByThatSignal)
{
    const struct {
        const char *step;
        held_by how;
        camera_config config;
        std::vector<std::string> args, env;
        std::string err;
        bytes seen;
        bool deleted = false;
        const char *modem_log = nullptr; // what became of the modem lines, where it tells
    } cases[] = {
        {"getopt, then the usage exit",
         held_by::program,
         {},
         {"-h", "-D", "{tty}"},
         {"CAMKIT_HOLD_CALL=getopt"},
         usage,
         {}},
        {"the options: nothing opened",
         held_by::program,
         {},
         {"-f", "-D", "{tty}"},
         {"CAMKIT_HOLD_CALL=getopt"},
         "",
         {},
         false,
         ""},
        {"the id change before the open, which fails",
         held_by::program,
         {},
         {"-f", "-D", "{tty}"},
         {"CAMKIT_HOLD_CALL=setreuid", "CAMKIT_HOLD_AFTER=1", "CAMKIT_FAIL_CALL=setreuid",
          "CAMKIT_FAIL_AFTER=1"},
         "setreuid: Operation not permitted\n",
         {}},
        {"the open: closed again untouched",
         held_by::program,
         {},
         {"-f", "-D", "{tty}"},
         {"CAMKIT_HOLD_CALL=open"},
         "",
         {},
         false,
         opened.c_str()},
        {"an open that fails: no closing exchange tried",
         held_by::program,
         {},
         {"-f", "-D", "/nonexistent/tty"},
         {"CAMKIT_HOLD_CALL=open"},
         "Can't open tty.\n",
         {},
         false,
         ""},
        {"the set-up",
         held_by::program,
         {},
         {"-f", "-D", "{tty}"},
         {"CAMKIT_HOLD_CALL=tcsetattr"},
         "",
         {}},
        {"the id change after the open, which fails",
         held_by::program,
         {},
         {"-f", "-D", "{tty}"},
         {"CAMKIT_HOLD_CALL=setresgid", "CAMKIT_FAIL_CALL=setresgid"},
         "setresgid: Operation not permitted\n",
         {}},
        {"the count",
         held_by::camera,
         {.hold_reply_to = "MP"},
         {"-f", "-D", "{tty}"},
         {},
         interrupted,
         concat({unacknowledged(MP), QR})},
        {"the battery",
         held_by::camera,
         {.hold_reply_to = "RB"},
         {"-f", "-D", "{tty}"},
         {},
         interrupted,
         concat({MP, unacknowledged(RB), QR})},
        {"between the battery and the delete: the sixth read has the level",
         held_by::program,
         {},
         {"-f", "-D", "{tty}"},
         {"CAMKIT_HOLD_CALL=read", "CAMKIT_HOLD_AFTER=5"},
         "",
         concat({MP, RB, QR})},
        {"the question",
         held_by::question,
         {},
         {"-D", "{tty}"},
         {},
         question + "\n",
         concat({MP, RB, QR})},
        {"the delete",
         held_by::camera,
         {.hold_reply_to = "DD"},
         {"-f", "-D", "{tty}"},
         {},
         interrupted,
         concat({MP, RB, unacknowledged(DD), QR})},
        {"between the delete and the closing exchange: the eighth read has its checksum",
         held_by::program,
         {},
         {"-f", "-D", "{tty}"},
         {"CAMKIT_HOLD_CALL=read", "CAMKIT_HOLD_AFTER=7"},
         "",
         concat({MP, RB, DD, QR}),
         true},
        {"the closing exchange",
         held_by::camera,
         {.hold_reply_to = "QR"},
         {"-f", "-D", "{tty}"},
         {},
         interrupted,
         concat({MP, RB, DD, unacknowledged(QR), QR}),
         true},
        {"the last drain",
         held_by::program,
         {},
         {"-f", "-D", "{tty}"},
         {"CAMKIT_HOLD_CALL=tcsetattr", "CAMKIT_HOLD_AFTER=1"},
         "",
         concat({MP, RB, DD, QR, QR}),
         true},
        {"the last drain after a low battery",
         held_by::program,
         {.battery = 59},
         {"-f", "-D", "{tty}"},
         {"CAMKIT_HOLD_CALL=tcsetattr", "CAMKIT_HOLD_AFTER=1"},
         low,
         concat({MP, RB, QR})},
        {"a silent camera",
         held_by::silence,
         {.silent = true},
         {"-f", "-D", "{tty}"},
         {},
         interrupted + timeout,
         bytes(2, 0x05)},
    };
    const std::vector<int> &all = signals_that_end_a_process();
    std::size_t row = 0;
    for (const auto &c : cases) {
        const int signo = all[row++ * all.size() / std::size(cases)];
        SCOPED_TRACE(std::string(c.step) + ", " + signal_name(signo));
        hold_point hold;
        camera_config config = c.config;
        if (c.how == held_by::camera)
            config.hold_fifo = hold.fifo;
        auto env = c.env;
        env.push_back("CAMKIT_HOLD_FIFO=" + hold.fifo);
        live w = prepare(config);
        launch(w, c.args, "", env, {.input = input_kind::held});
        switch (c.how) {
        case held_by::program:
        case held_by::camera: ASSERT_TRUE(hold.reached()) << "never got there"; break;
        case held_by::question: ASSERT_TRUE(wait_for_stderr(w.proc, question)); break;
        case held_by::silence: ASSERT_TRUE(camera_saw(w.cam, 1)); break;
        }
        kill(w.proc.pid, signo);
        hold.release();
        session s = end(w, signo);
        EXPECT_EQ(s.result.err, c.err);
        EXPECT_EQ(s.camera.seen, c.seen);
        if (c.modem_log != nullptr) {
            EXPECT_EQ(s.modem_log, c.modem_log);
        }
        EXPECT_EQ(s.camera.pictures_left, c.deleted ? 0 : 5);
        expect_given_back(s);
    }
}

// The signals that come in ordinary use without anyone sending one: a
// reader of standard error that has gone before the question, and
// standard error appended to a file that has reached the size limit
// (ulimit -f).  The run stops at the question as for any other signal.
TEST(Tolwipe, SignalsOfOrdinaryUseStopTheRunToo)
{
    const std::string full_log(100, 'x');
    const std::string log = temp_dir() + "/log";
    const struct {
        const char *name;
        run_options opt;
        int signo;
    } cases[] = {
        {"standard error whose reader has gone",
         {.input = input_kind::held, .stderr_reader_gone = true},
         SIGPIPE},
        {"standard error at the size limit",
         {.input = input_kind::held, .stderr_path = log, .file_size_limit = long(full_log.size())},
         SIGXFSZ},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(log, to_bytes(full_log)));
        live w = prepare({});
        launch(w, {"-D", "{tty}"}, "", {}, c.opt);
        session s = end(w, c.signo);
        EXPECT_EQ(s.camera.seen, concat({MP, RB, QR}));
        EXPECT_EQ(s.camera.pictures_left, 5);
        expect_given_back(s);
        EXPECT_EQ(read_text(log), full_log) << "nothing written past the limit";
    }
}

// The example of tolwipe(1), as given: a reader of standard error that
// has gone stops the run only at a message written after it, and none
// follows the question, so the answer still counts.
TEST(Tolwipe, AReaderGoneAfterTheQuestionStopsNothing)
{
    live w = prepare({});
    launch(w, {}, "", {"TOLMICTTY={tty}"}, {},
           {"/bin/bash", "-c", "set -o pipefail; echo y | \"$0\" 2>&1 | head -2 >&2"});
    session s = end(w);
    EXPECT_EQ(s.result.status, 0) << "no SIGPIPE";
    EXPECT_EQ(s.result.err, question) << "what head showed";
    EXPECT_EQ(s.camera.seen, concat({MP, RB, DD, QR, QR}));
    EXPECT_EQ(s.camera.pictures_left, 0);
    expect_given_back(s);
}

// The answer's line (at a terminal, the echoed ^C) is ended before the
// closing exchange says anything, so that its messages start a line.
TEST(Tolwipe, InterruptAtTheQuestionEndsTheLineBeforeAnyMessage)
{
    const struct {
        const char *name;
        camera_config config;
        std::string said; // by the closing exchange
    } cases[] = {
        {"a wrong checksum to the closing command",
         {.wrong_checksum = {"QR"}},
         "checksum error.\n"},
        {"a hang-up at the closing command",
         {.hang_up_after = {"QR"}},
         "tty read fail.\nreadtty: Input/output error\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        live w = prepare(c.config);
        ASSERT_TRUE(at_the_question(w));
        kill(w.proc.pid, SIGINT);
        session s = end(w, SIGINT);
        EXPECT_EQ(s.result.err, question + "\n" + c.said);
        EXPECT_EQ(s.camera.seen, concat({MP, RB, unacknowledged(QR)})) << "nothing deleted";
    }
}

// ^C at the question of the first run of a shell loop: the terminal
// signals the whole process group, and the shell stops the loop only when
// its program died of the signal.
TEST(Tolwipe, InterruptStopsTheShellLoopAroundIt)
{
    const std::string loop =
        "for i in 1 2 3; do \"$0\" \"$@\"; echo \"next $i status $?\" >&2; done";
    live w = prepare({});
    launch(w, {"-D", "{tty}"}, "", {}, {.input = input_kind::held, .new_session = true},
           {"/bin/bash", "-c", loop});
    ASSERT_TRUE(wait_for_stderr(w.proc, question)) << w.proc.result.err;
    kill(-w.proc.pid, SIGINT);
    session s = end(w, SIGINT);
    EXPECT_EQ(s.result.err, question + "\n") << "the loop went on";
    EXPECT_EQ(s.camera.seen, concat({MP, RB, QR}));
    expect_given_back(s);
}

// The line's settings could not be given back: said, naming the line, and
// a run that would have succeeded fails.
TEST(Tolwipe, SettingsNotGivenBackAreReported)
{
    const struct {
        const char *name;
        int battery, status;
        bytes seen;
    } cases[] = {
        {"a run that would succeed", 100, 1, concat({MP, RB, DD, QR, QR})},
        {"a low battery keeps its status", 59, 3, concat({MP, RB, QR})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        live w = prepare({.battery = c.battery});
        // The second tcsetattr is the one that gives the settings back.
        launch(w, {"-f", "-D", "{tty}"}, "", {"CAMKIT_FAIL_CALL=tcsetattr", "CAMKIT_FAIL_AFTER=1"});
        session s = end(w);
        EXPECT_EQ(s.result.status, c.status);
        std::string said =
            "Can't give tty attribute back to " + w.cam.slave_path + ": Invalid argument\n";
        EXPECT_EQ(s.result.err, (c.battery < 60 ? low : "") + said);
        EXPECT_EQ(s.camera.seen, c.seen);
    }
}

// Started under nohup, tolwipe leaves SIGHUP ignored.
TEST(Tolwipe, SignalIgnoredFromTheStartStaysIgnored)
{
    live w = prepare({});
    ASSERT_TRUE(at_the_question(w, {.ignored_signals = {SIGHUP}}));
    kill(w.proc.pid, SIGHUP);
    ASSERT_EQ(write(w.proc.input, "y\n", 2), 2);
    session s = end(w);
    EXPECT_EQ(s.result.status, 0);
    EXPECT_EQ(s.camera.seen, concat({MP, RB, DD, QR, QR}));
}

TEST(Tolwipe, SecondInterruptEndsTheClosingExchange)
{
    live w = prepare({.silent = true});
    launch(w, {"-f", "-D", "{tty}"});
    ASSERT_TRUE(camera_saw(w.cam, 1)); // the first enquiry waits for an answer
    kill(w.proc.pid, SIGTERM);
    ASSERT_TRUE(camera_saw(w.cam, 2)); // the closing exchange's enquiry
    kill(w.proc.pid, SIGINT);
    session s = end(w, SIGTERM); // the first signal's
    EXPECT_EQ(s.result.err, interrupted + interrupted) << "no deadline was waited out";
    EXPECT_EQ(s.camera.seen, bytes(2, 0x05));
    expect_given_back(s);
}

// Signals that came together while tolwipe was busy between waits (here
// opening the line) are held back and let in together, the lowest-numbered
// first: the run ends by that one, whatever their order.  (In a wait the
// first to come counts: SecondInterruptEndsTheClosingExchange.)
TEST(Tolwipe, SignalsHeldBackTogetherEndTheRunByTheLowestNumbered)
{
    for (auto [first, second] : {std::pair{SIGTERM, SIGHUP}, std::pair{SIGHUP, SIGTERM}}) {
        SCOPED_TRACE(signal_name(first) + ", then " + signal_name(second));
        hold_point hold;
        live w = prepare({});
        launch(w, {"-f", "-D", "{tty}"}, "",
               {"CAMKIT_HOLD_CALL=open", "CAMKIT_HOLD_FIFO=" + hold.fifo});
        ASSERT_TRUE(hold.reached()) << "never got there";
        kill(w.proc.pid, first);
        kill(w.proc.pid, second);
        hold.release();
        session s = end(w, SIGHUP);
        EXPECT_EQ(s.result.err, "");
        EXPECT_TRUE(s.camera.seen.empty());
        expect_given_back(s);
    }
}

// What a terminal has shown on its master's side, its CRs dropped.
std::string shown_on(const pseudo_terminal &terminal)
{
    std::string shown;
    char c;
    while (poll(std::array{pollfd{terminal.master, POLLIN, 0}}.data(), 1, 0) == 1 &&
           read(terminal.master, &c, 1) == 1)
        if (c != '\r')
            shown += c;
    return shown;
}

// tolwipe as a job of a terminal's session, started as a shell with job
// control starts one.  While it holds the line it must not stop for the
// terminal (SIGTTOU, SIGTTIN) or for ^Z (SIGTSTP): stopped, with its
// caught signals held back, only SIGKILL would end it, and that leaves the
// line claimed.  In the background, a line that is its own terminal is
// refused before anything on it is claimed or changed; its messages reach
// the terminal under stty tostop; and an answer it cannot read there
// deletes nothing.  ^Z typed at the question is shown, and the question
// waits on for its answer.
TEST(Tolwipe, NeverStopsForItsTerminalWhileItHoldsTheLine)
{
    const std::string refused =
        "/dev/tty is this program's terminal, and the program is in the background.\n";
    enum class terminal_is { the_line, its_input, its_error };
    const struct {
        const char *name;
        terminal_is terminal;
        bool in_foreground;
        std::vector<std::string> args;
        int status;
        std::string err, shown; // on standard error, and at the terminal
        bytes seen;
        std::string typed = "y\n"; // at its terminal, when that is its input
    } cases[] = {
        {"its terminal as the line, in the foreground",
         terminal_is::the_line,
         true,
         {"-f", "-D", "/dev/tty"},
         0,
         "",
         "",
         concat({MP, RB, DD, QR, QR})},
        {"its terminal as the line, in the background",
         terminal_is::the_line,
         false,
         {"-f", "-D", "/dev/tty"},
         1,
         refused + no_line,
         "",
         {}},
        {"the answer typed at its terminal, in the background",
         terminal_is::its_input,
         false,
         {"-D", "{tty}"},
         0,
         question,
         "y\n", // the terminal's echo
         concat({MP, RB, QR, QR})},
        {"^Z typed at the question, in the foreground",
         terminal_is::its_input,
         true,
         {"-D", "{tty}"},
         0,
         question,
         "^Zy\n", // the terminal's echo
         concat({MP, RB, DD, QR, QR}),
         "\x1ay\n"},
        {"the question to its terminal under tostop, in the background",
         terminal_is::its_error,
         false,
         {"-D", "{tty}"},
         0,
         "",
         question,
         concat({MP, RB, DD, QR, QR})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        live w = prepare({});
        pseudo_terminal terminal;
        run_options opt{.input = input_kind::held, .job_in_foreground = c.in_foreground};
        if (c.terminal == terminal_is::the_line) {
            opt.job_terminal = w.cam.slave_path;
        } else {
            terminal = open_pseudo_terminal();
            opt.job_terminal = terminal.slave_path;
        }
        if (c.terminal == terminal_is::its_input)
            opt.input = input_kind::terminal;
        if (c.terminal == terminal_is::its_error) {
            opt.stderr_path = terminal.slave_path;
            int fd = open(terminal.slave_path.c_str(), O_RDWR | O_NOCTTY);
            termios t{};
            ASSERT_EQ(tcgetattr(fd, &t), 0);
            t.c_lflag |= TOSTOP;
            ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
            close(fd);
        }
        launch(w, c.args, "", {}, opt);
        if (c.terminal == terminal_is::its_input) {
            ASSERT_TRUE(wait_for_stderr(w.proc, question)) << w.proc.result.err;
            ASSERT_EQ(write(terminal.master, c.typed.data(), c.typed.size()),
                      static_cast<ssize_t>(c.typed.size()));
        } else if (c.terminal == terminal_is::its_error) {
            ASSERT_EQ(write(w.proc.input, "y\n", 2), 2);
        }
        session s = end(w);
        EXPECT_EQ(s.result.status, c.status);
        EXPECT_EQ(s.result.err, c.err);
        EXPECT_EQ(s.camera.seen, c.seen);
        expect_given_back(s);
        if (terminal.master >= 0) {
            EXPECT_EQ(shown_on(terminal), c.shown);
            close(terminal.master);
        }
    }
}

// tolwipe installed set-group-id to the group that owns the line, run by a
// user outside that group.
class SetGroupId : public ::testing::Test {
protected:
    std::string dir;
    const group *dialout = nullptr;
    const passwd *nobody = nullptr;

    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to install set-group-id and to become another user";
#ifdef __SANITIZE_ADDRESS__
        GTEST_SKIP() << "the leak checker cannot run in a set-group-id program";
#endif
        if (emulated())
            GTEST_SKIP() << "programs run by an emulator do not get their set-group-id";
        dialout = getgrnam("dialout");
        nobody = getpwnam("nobody");
        if (dialout == nullptr || nobody == nullptr)
            GTEST_SKIP() << "needs the dialout group and the nobody user";
        char templ[] = "/tmp/tolwipe-install.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    // A copy of `program` owned by root and the serial group.
    std::string install(const std::string &program, mode_t mode)
    {
        std::string installed = dir + "/" + std::filesystem::path(program).filename().string();
        std::filesystem::copy_file(program, installed,
                                   std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(chown(installed.c_str(), 0, dialout->gr_gid), 0);
        EXPECT_EQ(chmod(installed.c_str(), mode), 0);
        return installed;
    }
    // A camera whose line only the serial group may open.
    live serial_line(const camera_config &config = {})
    {
        live w = prepare(config);
        EXPECT_EQ(chown(w.cam.slave_path.c_str(), 0, dialout->gr_gid), 0);
        EXPECT_EQ(chmod(w.cam.slave_path.c_str(), 0660), 0);
        return w;
    }
    run_options as_nobody(input_kind input = input_kind::pipe) const
    {
        return {.input = input,
                .env = {"TOLMICTTY"},
                .uid = int(nobody->pw_uid),
                .gid = int(nobody->pw_gid)};
    }
    // The user or group ids a process holds, as /proc tells them (key
    // "Uid:" or "Gid:"): real, effective, saved and file system.
    static std::array<unsigned, 4> held_ids(pid_t pid, const char *key)
    {
        std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
        std::size_t at = status.find(key);
        EXPECT_NE(at, std::string::npos);
        std::array<unsigned, 4> held{};
        if (at != std::string::npos)
            sscanf(status.c_str() + at + strlen(key), "%u %u %u %u", &held[0], &held[1], &held[2],
                   &held[3]);
        return held;
    }
    static std::array<unsigned, 4> all(unsigned id)
    {
        return {id, id, id, id};
    }
    // Gives the path to root and the serial group, with this mode.
    bool of_the_group(const std::string &path, mode_t mode) const
    {
        return lchown(path.c_str(), 0, dialout->gr_gid) == 0 &&
               (std::filesystem::is_symlink(path) || chmod(path.c_str(), mode) == 0);
    }
};

// It opens a line its user could not open.  (The loader ignores preloads
// for such a program, so the pty's missing modem lines end the run right
// after the open: that message shows the open succeeded.)
TEST_F(SetGroupId, InstallationOpensTheLine)
{
    for (mode_t mode : {mode_t(02755), mode_t(0755)}) {
        SCOPED_TRACE(mode);
        std::string installed = install(bin("tolwipe"), mode);
        live w = serial_line();
        auto r = run({installed, "-f", "-D", w.cam.slave_path}, {}, as_nobody());
        camera_stop(w.cam);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, (mode & S_ISGID ? "Can't set RTS OFF.\n" : "Can't open tty.\n") + no_line);
    }
}

// While the question waits (the line open and set up), the invoking user's
// ids are all the process holds: real, effective, saved and file system.
// Nothing after the open can take the serial group back.
TEST_F(SetGroupId, IdsGivenUpOnceTheLineIsOpen)
{
    std::string installed = install(bin("tolwipe_pty"), 02755);
    live w = serial_line();
    w.proc = spawn({installed, "-D", w.cam.slave_path}, {}, as_nobody(input_kind::held));
    ASSERT_TRUE(wait_for_stderr(w.proc, question)) << w.proc.result.err;

    EXPECT_EQ(held_ids(w.proc.pid, "Gid:"), all(unsigned(nobody->pw_gid)));
    EXPECT_EQ(held_ids(w.proc.pid, "Uid:"), all(unsigned(nobody->pw_uid)));

    ASSERT_EQ(write(w.proc.input, "n\n", 2), 2);
    run_result r = finish(w.proc);
    camera_record rec = camera_stop(w.cam);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(rec.seen, concat({MP, RB, QR, QR}));
}

// From its first step to its last, the program holds the serial group as
// its effective group for the open alone: a trace of every id change, the
// opens, the claim (flock) and the set-up (tcsetattr) and the exit, with
// the ids then in force, for a run that opens the line (and stops at the
// set-up: a pseudo-terminal has no modem lines for it, and the settings
// are given back), one that opens a device that is no terminal, one whose
// open fails, and one that ends before it.  The path is opened first
// without opening anything (O_PATH), then for real through its descriptor
// (the standard ones are 0 to 2, so it is 3).
TEST_F(SetGroupId, TheGroupServesTheOpenAlone)
{
    std::string installed = install(bin("tolwipe_traced"), 02755);
    const unsigned serial = dialout->gr_gid, user = nobody->pw_gid, uid = nobody->pw_uid;
    auto ids = [&](const std::string &event, unsigned real, unsigned effective, unsigned saved) {
        return event + ": gids " + std::to_string(real) + " " + std::to_string(effective) + " " +
               std::to_string(saved) + " uids " + std::to_string(uid) + " " + std::to_string(uid) +
               " " + std::to_string(uid) + "\n";
    };
    // Parked: the group moves to the real and saved ids, the user's
    // becomes effective; taken back for the open; given up for good.
    const std::string parked =
        ids("setregid", serial, user, user) + ids("setreuid", serial, user, user);
    const std::string taken_back =
        ids("setreuid", serial, user, user) + ids("setregid", user, serial, serial);
    const std::string given_up =
        ids("setresgid", user, user, user) + ids("setresuid", user, user, user);
    const std::string reopened = "/proc/self/fd/3";
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> opens; // with the group raised; none: the run ends before
        std::vector<std::string> after; // the calls traced once it is given up
        int status;
    } cases[] = {
        {"a run that opens the line",
         {"-f", "-D", "{tty}"},
         {"{tty}", reopened},
         {"flock", "tcsetattr", "tcsetattr"},
         1},
        {"a run that opens a device that is no terminal",
         {"-f", "-D", "/dev/null"},
         {"/dev/null", reopened},
         {},
         1},
        {"a run whose open fails", {"-f", "-D", "/nonexistent/tty"}, {"/nonexistent/tty"}, {}, 1},
        {"a run that ends before the open", {"-h"}, {}, {}, 255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        live w = serial_line();
        const std::string log = dir + "/ids";
        ASSERT_TRUE(write_file(log, {}));
        ASSERT_EQ(chmod(log.c_str(), 0666), 0);
        std::vector<std::string> argv{installed};
        for (const auto &a : c.args)
            argv.push_back(place_line(a, w.cam.slave_path));
        run_options opt = as_nobody();
        opt.env.push_back("CAMKIT_ID_LOG=" + log);
        auto r = run(argv, {}, opt);
        camera_stop(w.cam);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string want = parked;
        if (c.opens.empty()) {
            // still parked: the group in the real and saved ids alone
            want += ids("exit", serial, user, user);
        } else {
            want += taken_back;
            for (const auto &path : c.opens)
                want += ids("open " + place_line(path, w.cam.slave_path), user, serial, serial);
            want += given_up;
            for (const auto &call : c.after)
                want += ids(call, user, user, user);
            want += ids("exit", user, user, user);
        }
        EXPECT_EQ(read_text(log), want);
    }
}

// A process that waits in open(2) on a FIFO for its other end: a writer or
// a reader.
pid_t waiting_on(const std::string &fifo, int mode)
{
    pid_t pid = fork();
    if (pid == 0) {
        syscall(SYS_openat, AT_FDCWD, fifo.c_str(), mode | O_CLOEXEC);
        _exit(0);
    }
    return pid;
}

// Only a terminal is opened, and no refusal tells a user of the
// set-group-id program whether a path they cannot reach names anything.
// Every kind of file a path can name, in a folder only the serial group
// may enter, given by a user outside the group (every refusal then reads
// as a path that does not exist) and by a member of it (who gains nothing
// by the set-group-id bit and sees the messages as they always were), with
// /proc and without it (the device is then opened by its path again, but
// not with raised ids).  Nothing but a character device is opened for
// real: the path is opened first with O_PATH, which opens nothing, so a
// writer or a reader waiting on a FIFO stays waiting.  Every message, the
// first one held by a full standard error, is written with the user's own
// ids.
TEST_F(SetGroupId, NothingButATerminalIsOpened)
{
    std::string installed = install(bin("tolwipe_traced"), 02755);
    const unsigned user = nobody->pw_gid, uid = nobody->pw_uid;
    const std::string closed = dir + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0), 0);
    ASSERT_TRUE(of_the_group(closed, 0770));
    live w = serial_line();
    std::vector<int> sockets;
    const std::string cannot_open = "Can't open tty.\n",
                      no_terminal = " Can't get tty attribute.\n";
    auto file = [&](mode_t mode) {
        return [this, mode](const std::string &at) {
            return write_file(at, to_bytes("x")) && of_the_group(at, mode) ? at : "";
        };
    };
    auto fifo = [this](const std::string &at) {
        return mkfifo(at.c_str(), 0) == 0 && of_the_group(at, 0660) ? at : "";
    };
    auto link_to = [this](const std::string &target) {
        return [this, target](const std::string &at) {
            return symlink(target.c_str(), at.c_str()) == 0 && of_the_group(at, 0) ? at : "";
        };
    };
    enum class waiting { none, writer, reader };
    const struct {
        const char *name;
        // Makes it at the path given: the path to name it by, "" when it
        // cannot be made here.
        std::function<std::string(const std::string &)> make;
        std::string told; // to a member of the group
        bool device = false, terminal = false;
        waiting waiter = waiting::none;
        bool may_be_missing = false; // some machines cannot make it
    } kinds[] = {
        {.name = "a terminal (a link to the camera's line)",
         .make = link_to(w.cam.slave_path),
         .told = "Can't set RTS OFF.\n",
         .device = true,
         .terminal = true},
        {.name = "a character device that is no terminal (a link to /dev/null)",
         .make = link_to("/dev/null"),
         .told = no_terminal,
         .device = true},
        {"a regular file", file(0660), no_terminal},
        {"a regular file the user may only read", file(0640), cannot_open},
        {"a folder",
         [this](const std::string &at) {
             return mkdir(at.c_str(), 0) == 0 && of_the_group(at, 0770) ? at : "";
         },
         cannot_open},
        {.name = "a FIFO, a writer waiting",
         .make = fifo,
         .told = no_terminal,
         .waiter = waiting::writer},
        {.name = "a FIFO, a reader waiting",
         .make = fifo,
         .told = no_terminal,
         .waiter = waiting::reader},
        {.name = "a link to a FIFO, a writer waiting",
         .make =
             [&](const std::string &at) {
                 return fifo(at + ".fifo").empty() ? "" : link_to(at + ".fifo")(at);
             },
         .told = no_terminal,
         .waiter = waiting::writer},
        {"a socket",
         [&](const std::string &at) {
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             snprintf(addr.sun_path, sizeof addr.sun_path, "%s", at.c_str());
             int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockets.push_back(fd);
             bool made = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                         listen(fd, 1) == 0 && of_the_group(at, 0660);
             return made ? at : "";
         },
         cannot_open},
        {.name = "a block device",
         .make =
             [this](const std::string &at) {
                 // never opened, so any driver's numbers do
                 if (mknod(at.c_str(), S_IFBLK | 0600, makedev(7, 255)) < 0) {
                     std::cerr << "note: no block device can be made here\n";
                     return std::string();
                 }
                 return of_the_group(at, 0660) ? at : "";
             },
         .told = no_terminal,
         .may_be_missing = true},
        {"a link to nothing", link_to("nothing"), cannot_open},
        {"a loop of links", [&](const std::string &at) { return link_to(at)(at); }, cannot_open},
        {"a path through a regular file",
         [&](const std::string &at) { return file(0660)(at).empty() ? "" : at + "/tty"; },
         cannot_open},
        {"a path that does not exist", [](const std::string &at) { return at; }, cannot_open},
    };
    const struct {
        const char *name;
        bool member, with_proc;
    } users[] = {
        {"a user outside the group", false, true},
        {"a member of the group", true, true},
        {"a user outside the group, without /proc", false, false},
        {"a member of the group, without /proc", true, false},
    };
    const bool proc_can_be_hidden = run({"/bin/true"}, {}, {.without_proc = true}).status == 0;
    if (!proc_can_be_hidden)
        std::cerr << "note: /proc cannot be hidden from a program here\n";
    const std::string log = dir + "/opened";
    int named = 0; // each kind at a name of its own
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.name);
        const std::string path = k.make(closed + "/" + std::to_string(named++));
        if (path.empty()) {
            EXPECT_TRUE(k.may_be_missing) << "could not be made";
            continue;
        }
        for (const auto &u : users) {
            SCOPED_TRACE(u.name);
            if (!u.with_proc && !proc_can_be_hidden)
                continue;
            const bool raised = !u.member;
            const bool reached = k.device && (u.with_proc || !raised);
            const std::string told = raised && !(k.terminal && reached) ? cannot_open : k.told;
            pid_t waiter = -1;
            if (k.waiter != waiting::none) {
                waiter = waiting_on(path, k.waiter == waiting::writer ? O_WRONLY : O_RDONLY);
                ASSERT_TRUE(wait_until_blocked_in(waiter, SYS_openat));
            }
            ASSERT_TRUE(write_file(log, {}));
            ASSERT_EQ(chmod(log.c_str(), 0666), 0);
            run_options opt = as_nobody();
            opt.env.push_back("CAMKIT_OPEN_LOG=" + log);
            opt.stderr_full = true;
            opt.without_proc = !u.with_proc;
            if (u.member)
                opt.groups = {dialout->gr_gid};
            child c = spawn({installed, "-f", "-D", path}, {}, opt);
            EXPECT_TRUE(wait_until_blocked_in(c.pid, SYS_write)) << "it says nothing";
            EXPECT_EQ(held_ids(c.pid, "Gid:"), all(user)) << "while it tells why";
            EXPECT_EQ(held_ids(c.pid, "Uid:"), all(uid));
            run_result r = finish(c);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, told + no_line);
            // The first open is the path's, with O_PATH; any other opens it for real.
            EXPECT_EQ(read_text(log) != path + "\n", reached) << read_text(log);
            if (waiter > 0) {
                EXPECT_TRUE(wait_until_blocked_in(waiter, SYS_openat, 0))
                    << "the FIFO's other end was opened";
                kill(waiter, SIGKILL);
                waitpid(waiter, nullptr, 0);
            }
        }
    }
    for (int fd : sockets)
        close(fd);
    camera_stop(w.cam);
}

} // namespace
