// The link library in process: the line over a pseudo-terminal, the camera
// simulator (or a scripted peer) on its master side.
#include "io.h"
#include "link_fixture.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

namespace {

// Descriptor numbers up to `highest` are allowed in this process: false
// when the hard limit is lower.
bool allow_descriptors_up_to(int highest)
{
    rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) < 0 || r.rlim_max <= rlim_t(highest))
        return false;
    if (r.rlim_cur <= rlim_t(highest)) {
        r.rlim_cur = rlim_t(highest) + 1;
        return setrlimit(RLIMIT_NOFILE, &r) == 0;
    }
    return true;
}

} // namespace

TEST(TtyRead, NothingToReadReturnsAtOnce)
{
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(tty_read(-1, nullptr, 0), 0);
    EXPECT_EQ(tty_read(-1, nullptr, -3), 0);
    EXPECT_LT(seconds_since(t), at_once_s);
}

TEST(TtyRead, FiveSecondsForTheWholeCall)
{
    pty_pair line;
    pid_t peer = fork();
    if (peer == 0) {
        for (unsigned char c : {'a', 'b', 'c'}) {
            sleep(2);
            if (write(line.master, &c, 1) != 1)
                _exit(1);
        }
        _exit(0);
    }
    unsigned char buf[3] = {0, 0, 0};
    CaptureStderr();
    auto t = std::chrono::steady_clock::now();
    int r = tty_read(line.slave, buf, 3);
    double took = seconds_since(t);
    EXPECT_EQ(GetCapturedStderr(), "tty not respond. time up.\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(buf[1], 'b');
    EXPECT_EQ(buf[2], 0);
    EXPECT_GT(took, 4.9);
    EXPECT_LT(took, 5.5);
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
}

TEST(TtyRead, EndOfLineIsAFailureNotAByte)
{
    pty_pair line;
    line.send({'x'});
    close(line.master); // hang up
    line.master = -1;
    unsigned char buf[2] = {0, 0};
    CaptureStderr();
    EXPECT_EQ(tty_read(line.slave, buf, 2), -1);
    EXPECT_EQ(GetCapturedStderr(), "tty read fail.\n");
    EXPECT_EQ(buf[1], 0);
}

TEST(TtyFlush, DiscardsOnlyWhatHasArrived)
{
    pty_pair line;
    line.send({1, 2, 3});
    usleep(20000);
    tty_flush(line.slave);
    EXPECT_EQ(line.pending(), bytes{});

    auto t = std::chrono::steady_clock::now();
    tty_flush(line.slave); // idle line
    EXPECT_LT(seconds_since(t), at_once_s);

    line.send({9});
    close(line.master); // hung up with a byte still pending
    line.master = -1;
    t = std::chrono::steady_clock::now();
    CaptureStderr();
    tty_flush(line.slave);
    GetCapturedStderr();
    EXPECT_LT(seconds_since(t), at_once_s);
}

// A descriptor that poll calls readable but whose read fails (an
// unplugged adapter gives EIO; a directory gives EISDIR) ends the flush.
TEST(TtyFlush, EndsOnAReadError)
{
    int dir = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    EXPECT_EXIT(
        {
            alarm(5);
            tty_flush(dir);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^tty read fail.\n$");
    close(dir);
}

// The waits do not depend on the descriptor's number: a parent that
// leaves many descriptors open decides it.
TEST(TtyWait, AnyDescriptorNumber)
{
    if (!allow_descriptors_up_to(2100))
        GTEST_SKIP() << "the hard limit on open files is below 2100";
    pty_pair line;
    int high = fcntl(line.slave, F_DUPFD, 2000);
    ASSERT_GE(high, 2000);
    line.send({1, 2, 3});
    usleep(20000);
    tty_flush(high);
    EXPECT_EQ(line.pending(), bytes{});

    line.send({7, 8});
    unsigned char buf[2] = {0, 0};
    CaptureStderr();
    EXPECT_EQ(tty_read(high, buf, 2), 2);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(bytes(buf, buf + 2), (bytes{7, 8}));

    const timespec deadline = tty_deadline(5);
    EXPECT_EQ(tty_wait(high, true, &deadline), 1) << "an idle line has room";
    close(high);
}

// An interrupted session leaves bytes on the line: the set-up discards them.
TEST(TtySetup, DiscardsStaleInput)
{
    pty_pair line;
    line.send({link_ack, 0x62, 0x07});
    usleep(20000);
    ASSERT_EQ(tty_setup(line.slave, B9600), 1);
    line.send({0x41});
    usleep(20000);
    EXPECT_EQ(line.pending(), bytes{0x41});
}

// More than the line takes at once, to a peer that starts reading late:
// every byte arrives, in order.
TEST(LinkSend, CompletesAPartialWrite)
{
    pty_pair line;
    link_set_fd(line.slave);
    link_sum = 0;
    const bytes data = pattern(64 * 1024, 3);
    int got[2];
    ASSERT_EQ(pipe(got), 0);
    pid_t peer = fork();
    if (peer == 0) {
        usleep(300000);
        // Everything that arrives until the line has been quiet for a second.
        unsigned char buf[4096];
        pollfd p{line.master, POLLIN, 0};
        while (poll(&p, 1, 1000) == 1) {
            ssize_t n = read(line.master, buf, sizeof buf);
            if (n <= 0 || write(got[1], buf, std::size_t(n)) != n)
                break;
        }
        _exit(0);
    }
    close(got[1]);
    link_send(data.data(), int(data.size()));
    EXPECT_EQ(link_sum, byte_sum(data.data(), int(data.size())));
    bytes arrived = read_to_end(got[0]);
    int status;
    waitpid(peer, &status, 0);
    EXPECT_EQ(arrived.size(), data.size());
    EXPECT_TRUE(arrived == data) << "the bytes arrived out of order or changed";
}

// A write that finds no room on the line waits for it as after a part,
// under the same 5-second deadline, then follows the one failure rule.
// With room_after_ms < 0 room never comes; otherwise the byte sent must be
// the last one the camera's side reads.
void send_to_a_full_line(int room_after_ms)
{
    pty_pair line;
    pid_t peer = stop_line(line, room_after_ms, 'A');
    link_set_fd(line.slave);
    link_send_byte('A');
    int status = 0;
    if (peer > 0)
        waitpid(peer, &status, 0);
    exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
}

TEST(LinkSend, WaitsForRoomOnAFullLine)
{
    EXPECT_EXIT(send_to_a_full_line(100), ::testing::ExitedWithCode(0), "^$")
        << "room 100 ms later";
    EXPECT_EXIT(send_to_a_full_line(-1), ::testing::ExitedWithCode(101),
                "^writetty: Connection timed out\nlink_fail\\(1\\)\n$")
        << "no room ever";
}

TEST(ByteSum, AddsByteValues)
{
    const unsigned char dd[] = {'D', 'D'}, high[] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(byte_sum(dd, 2), 0x88u);
    EXPECT_EQ(byte_sum(high, 3), 0x2FDu);
    EXPECT_EQ(byte_sum(dd, 0), 0u);
    EXPECT_EQ(byte_sum(dd, -1), 0u);
}

TEST(CheckSum, OneStrayByteIsTolerated)
{
    const struct {
        std::uint32_t sum;
        int received;
        bytes on_line;
        int result;
        bytes left;
        std::string err;
    } cases[] = {
        {0x9D, 0x62, {0x77}, 1, {0x77}, ""}, // right at once: nothing more read
        {0x9D, 0x15, {0x62, 0x77}, 1, {0x77}, ""},
        {0x9D, 0x15, {0x00, 0x62}, -1, {0x62}, "checksum error.\n"},
        {0x37C, 0x83, {}, 1, {}, ""}, // only the low 8 bits count
        {0x37C, 0x183, {}, 1, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.sum << " " << c.received);
        pty_pair line;
        link_set_fd(line.slave);
        link_sum = c.sum;
        line.send(c.on_line);
        usleep(10000);
        CaptureStderr();
        EXPECT_EQ(link_check_sum(c.received), c.result);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(link_sum, c.sum);
        EXPECT_EQ(line.pending(), c.left);
    }
}

TEST_F(Link, EnquiryGivesUpAfter100WrongReplies)
{
    // Only ACK answers an enquiry: any other byte gets another ENQ.
    for (unsigned char reply : bytes{link_nak, 'b', 0x00, 0x86, 0xFF}) {
        SCOPED_TRACE(int(reply));
        SetUp();
        start({.nak_enquiries = -1, .enquiry_reply = reply});
        link_sum = 7;
        EXPECT_EQ(link_enquire(), 0);
        EXPECT_EQ(link_sum, 507u);
        EXPECT_EQ(stop().seen, bytes(100, link_enq));
    }
}

TEST_F(Link, EnquiryAfterSomeNaks)
{
    start({.nak_enquiries = 99});
    link_sum = 7;
    EXPECT_EQ(link_enquire(), 1);
    EXPECT_EQ(link_sum, 0u);
    EXPECT_EQ(stop().seen, bytes(100, link_enq));
}

TEST_F(Link, SilentCameraEndsThroughTheHook)
{
    start({.silent = true});
    EXPECT_EXIT(link_enquire(), ::testing::ExitedWithCode(101),
                "^" + timeout + "link_fail\\(1\\)\n$");
}

TEST_F(Link, WriteFailureEndsThroughTheHook)
{
    link_set_fd(-1);
    EXPECT_EXIT(link_send_byte(link_enq), ::testing::ExitedWithCode(101),
                "^writetty: Bad file descriptor\nlink_fail\\(1\\)\n$");
}

// Each command's bytes on the line, the camera's checksum and the result.
TEST_F(Link, Commands)
{
    const struct {
        const char *name;
        int (*call)();
        bytes sent; // after the ENQ, before the ACK
        const char *checksum;
        int result;
    } cases[] = {
        {"quit QR", [] { return cam_quit(1); }, {'Q', 'R'}, "5C", 0x5C},
        {"quit QE", [] { return cam_quit(0); }, {'Q', 'E'}, "69", 0x69},
        {"picture count", [] { return cam_picture_count(); }, {'M', 'P'}, "62", 5},
        {"Eb", [] { return cam_cmd_eb(1); }, {'E', 'b'}, "58", 0x01},
        {"EB", [] { return cam_cmd_eb(0); }, {'E', 'B'}, "78", 0x01},
        {"DA", [] { return cam_cmd_da(0x1234); }, {'D', 'A', 0x34}, "46", 1},
        {"DS", [] { return cam_cmd_ds(); }, {'D', 'S', 0x02}, "66", 258},
        {"SU", [] { return cam_cmd_su(); }, {'S', 'U'}, "57", 258},
        {"PP", [] { return cam_cmd_pp(258); }, {'P', 'P', 0x01, 0x02}, "5C", 1},
        {"battery",
         [] { return cam_battery_level(); },
         {'R', 'B', 0x05, 0xFF, 0xFE, 0xE6},
         "83",
         100},
        {"DV", [] { return cam_cmd_dv(0x107); }, {'D', 'V', 0x07}, "5E", 1},
        {"delete all", [] { return cam_delete_all(); }, {'D', 'D'}, "77", 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start();
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(link_sum, byte_sum(c.sent.data(), int(c.sent.size())) + link_ack);
        camera_record r = stop();
        bytes want{link_enq};
        want.insert(want.end(), c.sent.begin(), c.sent.end());
        want.push_back(link_ack);
        EXPECT_EQ(r.seen, want);
        EXPECT_NE(r.transcript.find(std::string("camera ") + c.checksum + "; host ACK"),
                  std::string::npos)
            << r.transcript;
    }
}

// A camera that refuses every enquiry: every command fails with -1 and
// sends nothing but its 100 enquiries.
TEST_F(Link, EveryCommandFailsWhenTheEnquiryFails)
{
    for (const auto &c : command_cases) {
        SCOPED_TRACE(c.letters);
        SetUp();
        start({.nak_enquiries = -1});
        EXPECT_EQ(c.call(c.value), -1);
        EXPECT_EQ(link_speed, 1);
        EXPECT_EQ(stop().seen, bytes(100, link_enq));
    }
}

TEST_F(Link, SuResultOfAllOnesReadsAsMinusOne)
{
    start({.su_result = {0xFF, 0xFF, 0xFF, 0xFF}});
    EXPECT_EQ(cam_cmd_su(), -1);
}

TEST_F(Link, ChecksumMismatchSendsNoAck)
{
    start({.wrong_checksum = {"RB"}});
    CaptureStderr();
    EXPECT_EQ(cam_battery_level(), -1);
    EXPECT_EQ(GetCapturedStderr(), "checksum error.\n");
    EXPECT_EQ(stop().seen, (bytes{link_enq, 'R', 'B', 0x05, 0xFF, 0xFE, 0xE6}));
}

// "MP" is asked again, the whole exchange, until its count is no 0x00 or
// a hundred times: the count read after the hundredth answers that
// attempt's ACK, not a byte left from an earlier one, and the next command
// is answered as usual.
TEST_F(Link, PictureCountRetriesTheWholeExchange)
{
    const struct {
        const char *name;
        camera_config camera;
        int attempts;
    } cases[] = {
        {"0x00 three times", {.pictures = 7, .mp_wrong = 3}, 4},
        {"0x00 always", {.pictures = 7, .mp_wrong = -1}, 100},
        {"a wrong checksum always", {.pictures = 5, .wrong_checksum = {"MP"}}, 100},
    };
    const bytes MP = exchange_bytes("MP");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.camera);
        EXPECT_EQ(cam_picture_count(), c.camera.pictures);
        EXPECT_EQ(cam_battery_level(), 100);
        EXPECT_EQ(stop().seen, concat({repeated(unacknowledged(MP), c.attempts - 1), MP,
                                       exchange_bytes("RB", {0x05, 0xFF, 0xFE, 0xE6})}));
    }
}

TEST_F(Link, SetSpeed)
{
    // The code in force: nothing on the line.
    start();
    EXPECT_EQ(cam_set_speed(1), 1);
    EXPECT_EQ(stop().seen, bytes{});

    const struct {
        int code;
        unsigned char camera_byte;
        const char *checksum;
        speed_t line;
    } cases[] = {
        {2, 0x16, "64", B19200}, {3, 0x0B, "6F", B38400}, {4, 0x07, "73", B38400},
        {5, 0x03, "77", B38400}, {9, 0x2E, "4C", B9600},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        SetUp();
        start();
        ASSERT_EQ(tty_setup(link_fd, B9600), 1); // as tty_open leaves it
        EXPECT_EQ(cam_set_speed(c.code), 1);
        EXPECT_EQ(link_speed, c.code);
        termios t;
        ASSERT_EQ(tcgetattr(link_fd, &t), 0);
        EXPECT_EQ(cfgetospeed(&t), c.line);
        EXPECT_EQ(input_speed(t), c.line);
        camera_record r = stop();
        EXPECT_EQ(r.seen, (bytes{link_enq, 'C', 'B', c.camera_byte, link_ack, link_enq}));
        EXPECT_NE(r.transcript.find(std::string("camera ") + c.checksum), std::string::npos);
        // The camera needs the pause to switch: a byte sent sooner is lost.
        EXPECT_EQ(r.transcript.find("(lost)"), std::string::npos) << r.transcript;
    }

    // Code 9 is stored as it is, so going back to 1 is a full exchange.
    SetUp();
    start();
    ASSERT_EQ(cam_set_speed(9), 1);
    ASSERT_EQ(cam_set_speed(1), 1);
    EXPECT_EQ(stop().seen, (bytes{link_enq, 'C', 'B', 0x2E, link_ack, link_enq, link_enq, 'C', 'B',
                                  0x2E, link_ack, link_enq}));
}

// The camera agreed to the new speed but the line cannot be set to it (here
// it is no terminal at all): the set-up has closed the line, so the result
// says so and no descriptor is named after it is closed.
TEST_F(Link, SetSpeedReportsAFailedSetUp)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // The camera's side: ACK to the enquiry, then, once "CB" with 19200's
    // byte is whole, its checksum; then what the host sends to the end.
    int seen_pipe[2];
    ASSERT_EQ(pipe(seen_pipe), 0);
    pid_t camera = fork();
    if (camera == 0) {
        close(pair[0]);
        bytes seen;
        auto hear = [&](std::size_t n) {
            unsigned char b;
            while (n-- > 0 && read(pair[1], &b, 1) == 1)
                seen.push_back(b);
        };
        hear(1);
        const unsigned char ack = link_ack, check = 0x64;
        if (write(pair[1], &ack, 1) != 1)
            _exit(1);
        hear(3);
        if (write(pair[1], &check, 1) != 1)
            _exit(1);
        hear(64);
        _exit(write_all(seen_pipe[1], seen) ? 0 : 1);
    }
    close(pair[1]);
    close(seen_pipe[1]);
    link_set_fd(pair[0]);
    CaptureStderr();
    EXPECT_EQ(cam_set_speed(2), -1);
    EXPECT_EQ(GetCapturedStderr(), " Can't get tty attribute.\n");
    EXPECT_EQ(link_get_fd(), -1);
    EXPECT_EQ(link_speed, 1);
    EXPECT_EQ(fcntl(pair[0], F_GETFD), -1) << "the set-up closes the line once";
    EXPECT_EQ(read_to_end(seen_pipe[0]), (bytes{link_enq, 'C', 'B', 0x16, link_ack}))
        << "nothing after the ACK: no enquiry on a closed line";
    waitpid(camera, nullptr, 0);
}
