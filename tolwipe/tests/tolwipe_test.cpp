// tolwipe end to end over a pseudo-terminal, against the camera simulator.
#include "camsim.h"
#include "process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace camkit_test;
using namespace camsim;

namespace {

// An exchange the host did not finish with its ACK (a refused checksum, or
// a camera that stopped answering).
bytes unacknowledged(const bytes &exchange)
{
    return bytes(exchange.begin(), exchange.end() - 1);
}

const bytes MP = exchange_bytes("MP"), RB = exchange_bytes("RB", {0x05, 0xFF, 0xFE, 0xE6}),
            DD = exchange_bytes("DD"), QR = exchange_bytes("QR");

const std::string usage = "tolwipe (Ver 0.10a) by the camkit authors, camkit 1.0.0\n"
                          "tolgrab [options]\n"
                          "\t -h           : show this usage.\n"
                          "\t -f           : not show 'Are you sure ?' message.\n"
                          "\t -D ttydevice : set tty(cua) device.\n";
const std::string question = "QV10 has 5 picture(s).\nAre you sure ?(n/y)\n";
const std::string timeout = "tty not respond. time up.\nreadtty: Connection timed out\n";
const std::string low = "LOW BATTERY, change battery or connect AC adapter.\n";

struct session {
    run_result result;
    camera_record camera;
    std::string modem_log;
    termios line{};
};

// Runs tolwipe against a simulated camera.  "{tty}" in the arguments and
// the environment stands for the camera's line.
session wipe(const camera_config &config, std::vector<std::string> args,
             const std::string &answer = "", std::vector<std::string> env = {})
{
    camera cam = camera_start(config);
    std::string modem_log = temp_dir() + "/modem";
    auto place = [&](std::string s) {
        if (auto at = s.find("{tty}"); at != std::string::npos)
            s.replace(at, 5, cam.slave_path);
        return s;
    };
    std::vector<std::string> argv{bin("tolwipe")};
    for (auto &a : args)
        argv.push_back(place(a));
    env.insert(env.begin(),
               {"TOLMICTTY",
                std::string("LD_PRELOAD=") + CAMKIT_MODEM_LIB + ":" + CAMKIT_FAILIDS_LIB,
                "CAMSIM_MODEM_LOG=" + modem_log, "ASAN_OPTIONS=verify_asan_link_order=0"});
    for (auto &e : env)
        e = place(e);
    session s;
    s.result = run(argv, to_bytes(answer), {.env = env});
    tcgetattr(cam.slave, &s.line);
    s.camera = camera_stop(cam);
    bytes log = [&] {
        try {
            return read_file(modem_log);
        } catch (...) {
            return bytes{};
        }
    }();
    s.modem_log.assign(log.begin(), log.end());
    EXPECT_TRUE(s.result.out.empty()) << "tolwipe never writes to standard output";
    EXPECT_EQ(s.result.signal, 0);
    return s;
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
    }
}

TEST(Tolwipe, Battery)
{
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
        {"a failed query counts as low",
         {.wrong_checksum = {"RB"}},
         {"-f"},
         3,
         "checksum error.\n" + low,
         concat({MP, unacknowledged(RB), QR})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        args.insert(args.end(), {"-D", "{tty}"});
        session s = wipe(c.config, args);
        EXPECT_EQ(s.result.status, c.status);
        EXPECT_EQ(s.result.err, c.err);
        EXPECT_EQ(s.camera.seen, c.seen);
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
         0,
         "checksum error.\n",
         concat({MP, RB, unacknowledged(DD), QR, QR})},
        {"no ACK to 100 enquiries", {.nak_enquiries = -1}, 1, "", bytes(200, 0x05)},
        {"hang-up in the middle of an exchange",
         {.hang_up_after = {"RB"}},
         1,
         "tty read fail.\nreadtty: Input/output error\nwritetty: Input/output error\n",
         concat({MP, unacknowledged(RB)})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        session s = wipe(c.config, {"-f", "-D", "{tty}"});
        EXPECT_EQ(s.result.status, c.status);
        EXPECT_EQ(s.result.err, c.err);
        EXPECT_EQ(s.camera.seen, c.seen);
    }
}

// The two cases that wait out the real 5-second deadline twice.
TEST(TolwipeSlow, SilentCamera)
{
    session s = wipe({.silent = true}, {"-D", "{tty}"});
    EXPECT_EQ(s.result.status, 1);
    EXPECT_EQ(s.result.err, timeout + timeout);
    EXPECT_EQ(s.camera.seen, bytes(2, 0x05)) << "one ENQ for MP, one for the closing QR";
}

TEST(TolwipeSlow, CameraStopsInTheMiddleOfAnExchange)
{
    session s = wipe({.stop_after = {"RB"}}, {"-D", "{tty}"});
    EXPECT_EQ(s.result.status, 1);
    EXPECT_EQ(s.result.err, timeout + timeout);
    EXPECT_EQ(s.camera.seen, concat({MP, unacknowledged(RB), bytes{0x05}}));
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
    const std::string no_line = "writetty: Bad file descriptor\n";
    const struct {
        const char *name;
        std::vector<std::string> args, env;
        int status;
        std::string err;
    } cases[] = {
        {"TOLMICTTY names the line", {"-f"}, {"TOLMICTTY={tty}"}, 0, ""},
        {"-D overrides TOLMICTTY", {"-f", "-D", "{tty}"}, {"TOLMICTTY=/nonexistent"}, 0, ""},
        {"the last -D counts", {"-f", "-D", "/nonexistent", "-D", "{tty}"}, {}, 0, ""},
        {"TOLMICTTY empty", {"-f"}, {"TOLMICTTY="}, 1, "Can't open tty.\n" + no_line},
        {"a path that does not exist",
         {"-D", "/nonexistent/tty"},
         {},
         1,
         "Can't open tty.\n" + no_line},
        {"not a terminal", {"-D", "/dev/null"}, {}, 1, " Can't get tty attribute.\n" + no_line},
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
        session s = wipe({}, c.args, "", c.env);
        EXPECT_EQ(s.result.status, c.status);
        EXPECT_EQ(s.result.err, c.err);
        EXPECT_EQ(s.camera.seen, c.status == 0 ? concat({MP, RB, DD, QR, QR}) : bytes{});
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
         {"CAMKIT_FAIL_ID_CALL=setregid"},
         "setregid: Operation not permitted\n",
         false},
        {"restoring before the open",
         {"CAMKIT_FAIL_ID_CALL=setreuid", "CAMKIT_FAIL_ID_AFTER=1"},
         "setreuid: Operation not permitted\n",
         false},
        {"dropping after the open",
         {"CAMKIT_FAIL_ID_CALL=setregid", "CAMKIT_FAIL_ID_AFTER=2"},
         "setregid: Operation not permitted\n",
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
    }
}

// Installed set-group-id to the group that owns the line, tolwipe opens a
// line its user could not open.  (The loader ignores preloads for such a
// program, so the pty's missing modem lines end the run right after the
// open: that message shows the open succeeded.)
TEST(Tolwipe, SetGroupIdInstallationOpensTheLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to install set-group-id and to become another user";
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the leak checker cannot run in a set-group-id program";
#endif
    if (getenv("CAMKIT_EMULATED") != nullptr)
        GTEST_SKIP() << "programs run by an emulator do not get their set-group-id";
    const group *dialout = getgrnam("dialout");
    const passwd *nobody = getpwnam("nobody");
    if (dialout == nullptr || nobody == nullptr)
        GTEST_SKIP() << "needs the dialout group and the nobody user";

    char templ[] = "/tmp/tolwipe-install.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    std::string dir = templ, installed = dir + "/tolwipe";
    std::filesystem::copy_file(bin("tolwipe"), installed);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(installed.c_str(), 0, dialout->gr_gid), 0);

    const std::string no_line = "writetty: Bad file descriptor\n";
    for (mode_t mode : {mode_t(02755), mode_t(0755)}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(installed.c_str(), mode), 0);
        camera cam = camera_start({});
        ASSERT_EQ(chown(cam.slave_path.c_str(), 0, dialout->gr_gid), 0);
        ASSERT_EQ(chmod(cam.slave_path.c_str(), 0660), 0);
        auto r =
            run({installed, "-f", "-D", cam.slave_path}, {},
                {.env = {"TOLMICTTY"}, .uid = int(nobody->pw_uid), .gid = int(nobody->pw_gid)});
        camera_stop(cam);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, (mode & S_ISGID ? "Can't set RTS OFF.\n" : "Can't open tty.\n") + no_line);
    }
    std::filesystem::remove_all(dir);
}

TEST(Tolwipe, LeavesTheLineRawAt9600WithRtsOffAndDtrOn)
{
    session s = wipe({.pictures = 0}, {"-D", "{tty}"});
    ASSERT_EQ(s.result.status, 0);
    EXPECT_EQ(s.line.c_iflag, 0u);
    EXPECT_EQ(s.line.c_oflag, 0u);
    EXPECT_EQ(s.line.c_lflag, 0u);
    EXPECT_EQ(s.line.c_cflag & ~tcflag_t(CBAUD), tcflag_t(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(cfgetospeed(&s.line), speed_t(B9600));
    EXPECT_EQ(cfgetispeed(&s.line), speed_t(B9600));
    EXPECT_EQ(s.line.c_cc[VMIN], 1);
    EXPECT_EQ(s.line.c_cc[VTIME], 5);
    EXPECT_EQ(s.modem_log, "TIOCMBIC 0x004 lines 0x002\nTIOCMBIS 0x022 lines 0x022\n");
}

} // namespace
