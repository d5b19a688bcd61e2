// Block transfer in process, against the camera simulator on a pty.
#include "io.h"
#include "link_fixture.h"

#include <fcntl.h>
#include <map>
#include <numeric>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>

namespace {

std::string counter(std::initializer_list<int> values, bool newline = true)
{
    std::string s;
    char buf[32];
    for (int v : values) {
        snprintf(buf, sizeof buf, "%6d\b\b\b\b\b\b", v);
        s += buf;
    }
    return newline ? s + "\n" : s;
}

using Block = Link;

// Every refused frame waits for the line to be quiet, for a time that
// shrinks with the speed down to 100 ms: a hundred refusals in a row take
// 10 s at 38400 baud, 13 s at 9600, and a frame has 20 s.
constexpr speed_t fast_line = B38400;

TEST_F(Block, ReadsOneFrame)
{
    start({.payload = to_bytes("AB")});
    link_sum = 0x100;
    bytes buf(16, 0xEE);
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), 2);
    EXPECT_EQ(buf[0], 0x41);
    EXPECT_EQ(buf[1], 0x42);
    EXPECT_EQ(buf[2], 0xEE);
    EXPECT_EQ(link_sum, 0x100u + 0x12 + 0x06);
    EXPECT_EQ(link_recovery, 0);
    camera_record r = stop();
    EXPECT_EQ(r.seen, (bytes{link_dc2, link_ack}));
    // The frame on the line was 02 00 02 41 42 03 77.
    EXPECT_NE(r.transcript.find("2 bytes, trailer ETX, checksum 77"), std::string::npos);
    EXPECT_EQ(r.sent, (bytes{link_stx, 0x00, 0x02, 0x41, 0x42, link_etx, 0x77}));
}

TEST_F(Block, FramesFollowEachOtherWithTheCounter)
{
    bytes payload = pattern(150);
    start({.payload = payload, .frame_sizes = {100}});
    link_verbose = 1;
    bytes buf(200);
    CaptureStderr();
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), 150);
    EXPECT_EQ(GetCapturedStderr(), counter({0, 100}));
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 150), payload);
    EXPECT_EQ(stop().seen, (bytes{link_dc2, link_ack, link_ack}));
}

// cam_set_speed ends with an enquiry: the block asked for next must come.
TEST_F(Block, ReadRightAfterASpeedChange)
{
    bytes payload = pattern(4000);
    EXPECT_NE(payload[0], payload[256])
        << "a pattern that repeats every 256 bytes hides a lost run";
    start({.payload = payload, .frame_size = 1536});
    ASSERT_EQ(cam_set_speed(2), 1);
    bytes buf(5000);
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), 4000);
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 4000), payload);
    EXPECT_EQ(stop().seen, (bytes{link_enq, 'C', 'B', 0x16, link_ack, link_enq, link_dc2, link_ack,
                                  link_ack, link_ack}));
}

TEST_F(Block, EmptyLastFrame)
{
    bytes payload = pattern(150);
    start({.payload = payload, .frame_sizes = {100, 50}, .empty_last_frame = true});
    bytes buf(150);
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), 150);
    EXPECT_EQ(buf, payload);
    EXPECT_EQ(stop().seen, (bytes{link_dc2, link_ack, link_ack, link_ack}));
}

TEST_F(Block, RejectedFramesAreReceivedAgainAndStoredOnce)
{
    const struct {
        const char *name;
        camera_config config;
        bytes seen;
    } cases[] = {
        {"wrong checksum",
         {.frame_faults = {{1, frame_fault::bad_checksum}}},
         {link_dc2, link_ack, link_nak, link_ack, link_ack}},
        {"trailer 0x00",
         {.frame_faults = {{0, frame_fault::bad_trailer}}},
         {link_dc2, link_nak, link_ack, link_ack, link_ack}},
        {"99 wrong lead bytes",
         {.wrong_leads = 99},
         concat({{link_dc2}, bytes(99, link_nak), {link_ack, link_ack, link_ack}})},
    };
    bytes payload = pattern(300);
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.config.payload = payload;
        c.config.frame_sizes = {100, 100};
        SetUp();
        start(c.config, fast_line);
        bytes buf(300);
        link_verbose = 1;
        CaptureStderr();
        EXPECT_EQ(block_read(buf.data(), int(buf.size())), 300);
        EXPECT_EQ(GetCapturedStderr(), counter({0, 100, 200}));
        EXPECT_EQ(buf, payload);
        EXPECT_EQ(link_recovery, 0);
        std::uint32_t sent = 0;
        for (auto b : c.seen)
            sent += b;
        EXPECT_EQ(link_sum, sent);
        EXPECT_EQ(stop().seen, c.seen);
    }
}

TEST_F(Block, HundredWrongLeadBytesGiveUp)
{
    start({.payload = pattern(10), .wrong_leads = 100}, fast_line);
    bytes buf(10);
    link_verbose = 1;
    CaptureStderr();
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), -1);
    EXPECT_EQ(GetCapturedStderr(), counter({0}, false)) << "no total and no newline";
    EXPECT_EQ(link_recovery, 0);
    EXPECT_EQ(stop().seen, concat({{link_dc2}, bytes(100, link_nak)}));
}

// The real 5-second deadline: the frame stops halfway through its data.
TEST_F(Block, StallInsideAFrameIsRetriedWithoutCostingBudget)
{
    bytes payload = pattern(200);
    // 99 wrong lead bytes leave a budget of 1: the jump must not take it.
    start({.payload = payload, .frame_faults = {{0, frame_fault::cut_short}}, .wrong_leads = 99},
          fast_line);
    bytes buf(200);
    CaptureStderr();
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), 200);
    EXPECT_GT(seconds_since(t), 4.9);
    EXPECT_EQ(GetCapturedStderr(), timeout);
    EXPECT_EQ(buf, payload);
    EXPECT_EQ(stop().seen, concat({{link_dc2}, bytes(99, link_nak), {link_nak, link_ack}}));
}

// A camera that cannot get a frame across, however it fails, is given up
// on once the frame's time has passed, with at most one read's deadline
// more.  One case a test, so that their waits run side by side.
struct never_across {
    const char *name;
    camera_config config;
};

// Its name stands for it in the test's name and in messages.
void PrintTo(const never_across &c, std::ostream *os)
{
    *os << c.name;
}

class BlockNeverAcross : public Link, public ::testing::WithParamInterface<never_across> {};

TEST_P(BlockNeverAcross, GivesUpWhenTheFramesTimeHasPassed)
{
    start(GetParam().config);
    bytes buf(100);
    CaptureStderr();
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), -1);
    double took = seconds_since(t);
    std::string err = GetCapturedStderr();
    EXPECT_GE(took, block_frame_seconds);
    EXPECT_LT(took, block_frame_seconds + 10);
    EXPECT_EQ(link_recovery, 0);
    // Whatever the library said, it said whole: time-outs at most.
    EXPECT_EQ(err.size(), occurrences(err, timeout) * timeout.size()) << err;
    camera_record r = stop();
    ASSERT_FALSE(r.seen.empty());
    EXPECT_EQ(r.seen.front(), link_dc2);
    EXPECT_EQ(std::count(r.seen.begin(), r.seen.end(), link_ack), 0) << "no frame was accepted";
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, BlockNeverAcross,
    ::testing::Values(never_across{"WrongChecksumEveryTime",
                                   {.payload = pattern(100),
                                    .frame_faults = {{0, frame_fault::bad_checksum}},
                                    .faults_every_sending = true,
                                    .byte_pace_us = 1042}},
                      never_across{"WrongTrailerEveryTime",
                                   {.payload = pattern(100),
                                    .frame_faults = {{0, frame_fault::bad_trailer}},
                                    .faults_every_sending = true,
                                    .byte_pace_us = 1042}},
                      never_across{"SilentInTheMiddleOfAFrame",
                                   {.payload = pattern(100),
                                    .frame_faults = {{0, frame_fault::cut_short}},
                                    .silent_after_nak = true}},
                      // The line never goes quiet, so no NAK is ever due.
                      never_across{"ChattersWithoutEnd", {.chatter = true}}),
    [](const auto &info) { return std::string(info.param.name); });

// Each fault the camera can make, in each place of a block: the first
// frame, a middle one, the last with data and the empty one that closes
// it.  The camera sends at the line's pace, so that bytes keep coming
// while the reader decides; with the rest held, the reader has answered
// before the frame is whole.  Whatever the fault, the reader gets the
// block exact, and takes each frame once.
struct fault_cell {
    frame_fault fault;
    int frame;
    bool held;
};

std::string cell_name(const fault_cell &c)
{
    static constexpr std::array<const char *, 4> places{"First", "Middle", "Last", "Closing"};
    std::string name;
    for (const auto &n : frame_fault_names)
        if (n.fault == c.fault)
            for (const char *p = n.name; *p != '\0'; p++)
                if (*p != '-')
                    name += name.empty() || p[-1] == '-' ? char(toupper(*p)) : *p;
    return name + (c.held ? "Held" : "") + "In" + places[std::size_t(c.frame)];
}

void PrintTo(const fault_cell &c, std::ostream *os)
{
    *os << cell_name(c);
}

std::vector<fault_cell> fault_cells()
{
    std::vector<fault_cell> cells;
    for (const auto &n : frame_fault_names)
        for (int frame = 0; frame < 4; frame++) {
            bool needs_data =
                n.fault == frame_fault::flipped_byte || n.fault == frame_fault::short_length;
            if (needs_data && frame == 3)
                continue;
            cells.push_back({n.fault, frame, false});
            if (n.fault == frame_fault::stray_before || n.fault == frame_fault::short_length)
                cells.push_back({n.fault, frame, true});
        }
    return cells;
}

// A block of three frames of 100 bytes and the empty one that closes it,
// sent at the line's pace with the faults given, arrives exact, each frame
// taken once.
class ExactBlock : public Link {
protected:
    void arrives_exact(std::map<int, frame_fault> faults, const bytes &stray, bool held);
};

void ExactBlock::arrives_exact(std::map<int, frame_fault> faults, const bytes &stray, bool held)
{
    const bytes payload = pattern(300);
    start({.payload = payload,
           .frame_sizes = {100, 100},
           .empty_last_frame = true,
           .frame_faults = std::move(faults),
           .stray = stray,
           .hold_rest = held,
           .byte_pace_us = 260},
          B38400);
    bytes buf(400, 0xEE);
    CaptureStderr();
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), 300);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(bytes(buf.begin(), buf.begin() + 300), payload);
    EXPECT_EQ(link_recovery, 0);
    // A read that waits in vain (a frame cut short, a length that says too
    // much) says so; nothing else is said.
    EXPECT_EQ(err.size(), occurrences(err, timeout) * timeout.size()) << err;
    camera_record r = stop();
    EXPECT_EQ(std::count(r.seen.begin(), r.seen.end(), link_ack), 4) << r.transcript;
    EXPECT_NE(r.summary.find("sent a block of 300 bytes"), std::string::npos) << r.summary;
}

class BlockFaults : public ExactBlock, public ::testing::WithParamInterface<fault_cell> {};

TEST_P(BlockFaults, TheBlockArrivesExactAndEachFrameOnce)
{
    const fault_cell &c = GetParam();
    // The stray bytes begin with STX: read as the start of a frame.
    arrives_exact({{c.frame, c.fault}}, {link_stx, 0x55}, c.held);
}

INSTANTIATE_TEST_SUITE_P(Cells, BlockFaults, ::testing::ValuesIn(fault_cells()),
                         [](const auto &info) { return cell_name(info.param); });

// Faults in two frames that race each other: what the first leaves on the
// line comes while the camera has yet to begin the frame after it, or the
// reader has asked for a frame twice.
struct race_cell {
    const char *name;
    std::map<int, frame_fault> faults;
    bytes stray;
    bool held = false;
};

void PrintTo(const race_cell &c, std::ostream *os)
{
    *os << c.name;
}

class BlockRaces : public ExactBlock, public ::testing::WithParamInterface<race_cell> {};

TEST_P(BlockRaces, TheBlockArrivesExactAndEachFrameOnce)
{
    const race_cell &c = GetParam();
    arrives_exact(c.faults, c.stray, c.held);
}

using ff = frame_fault;
const bytes lone_stray{0x55}, stx_stray{link_stx, 0x55}, three_strays{0x55, 0x66, 0x77};

INSTANTIATE_TEST_SUITE_P(
    Cells, BlockRaces,
    ::testing::Values(
        // Stray bytes behind a frame, and the next frame later than the
        // quiet interval: the strays are no answer, and no NAK is due.
        race_cell{"StraysBehindFirstThenLate", {{0, ff::stray_after}, {1, ff::late}}, lone_stray},
        race_cell{
            "StraysBehindMiddleThenLate", {{1, ff::stray_after}, {2, ff::late}}, three_strays},
        race_cell{"StraysBehindLastThenLate", {{2, ff::stray_after}, {3, ff::late}}, lone_stray},
        race_cell{"StxStraysBehindThenLate", {{1, ff::stray_after}, {2, ff::late}}, stx_stray},
        // Later than the read deadline: asked twice, one copy kept.
        race_cell{
            "StraysBehindThenVeryLate", {{1, ff::stray_after}, {2, ff::very_late}}, lone_stray},
        race_cell{
            "VeryLateThenStraysBehind", {{1, ff::very_late}, {2, ff::stray_after}}, three_strays},
        race_cell{"VeryLateLastWithData", {{2, ff::very_late}}, lone_stray},
        race_cell{"CutShortThenLate", {{1, ff::cut_short}, {2, ff::late}}, lone_stray},
        race_cell{"FlippedStxThenLate", {{1, ff::flipped_stx}, {2, ff::late}}, lone_stray},
        race_cell{"HeldStraysThenLate", {{1, ff::stray_before}, {2, ff::late}}, stx_stray, true},
        race_cell{"HeldShortLengthThenVeryLate",
                  {{1, ff::short_length}, {2, ff::very_late}},
                  lone_stray,
                  true}),
    [](const auto &info) { return std::string(info.param.name); });

// The camera's answers to the writer's frames, in each place: block_write
// returns len only when the camera took every frame and the closing one,
// and stops at the first answer that is not ACK.  What comes behind an
// answer (a second ACK, stray bytes) answers no later frame.
struct answer_cell {
    const char *name;
    std::map<int, answer_fault> faults;
    int refused; // the frame answered otherwise, after which nothing is sent; -1: none
};

void PrintTo(const answer_cell &c, std::ostream *os)
{
    *os << c.name;
}

class BlockAnswers : public Link, public ::testing::WithParamInterface<answer_cell> {};

TEST_P(BlockAnswers, TheWriterReturnsLenOnlyForABlockTakenWhole)
{
    const answer_cell &c = GetParam();
    const bytes data = pattern(2 * 1536 + 100, 9); // frames 0 to 2, then the closing one (3)
    start({.answer_faults = c.faults});
    EXPECT_EQ(block_write(data.data(), int(data.size())), c.refused < 0 ? int(data.size()) : -1);
    camera_record r = stop();
    if (c.refused < 0) {
        EXPECT_EQ(r.received, data);
        return;
    }
    // Nothing sent after the frame that was not answered with ACK.
    std::size_t sent = 0;
    for (std::size_t i = 0; i <= std::size_t(c.refused); i++)
        sent += i < 3 ? 5 + std::min<std::size_t>(1536, data.size() - i * 1536) : 5;
    EXPECT_EQ(r.seen.size(), sent);
    EXPECT_EQ(r.received,
              bytes(data.begin(),
                    data.begin() + std::ptrdiff_t(std::min(r.received.size(), data.size()))));
}

using af = answer_fault;

INSTANTIATE_TEST_SUITE_P(
    Cells, BlockAnswers,
    ::testing::Values(answer_cell{"NakFirst", {{0, af::nak}}, 0},
                      answer_cell{"NakClosing", {{3, af::nak}}, 3},
                      answer_cell{"OtherByteFirst", {{0, af::other_byte}}, 0},
                      answer_cell{"OtherByteMiddle", {{1, af::other_byte}}, 1},
                      answer_cell{"OtherByteLast", {{2, af::other_byte}}, 2},
                      answer_cell{"OtherByteClosing", {{3, af::other_byte}}, 3},
                      answer_cell{"StrayBeforeFirst", {{0, af::stray_before}}, 0},
                      answer_cell{"StrayBeforeClosing", {{3, af::stray_before}}, 3},
                      answer_cell{"StrayAfterMiddle", {{1, af::stray_after}}, -1},
                      // Behind the closing frame's ACK: the block was taken.
                      answer_cell{"StrayAfterClosing", {{3, af::stray_after}}, -1},
                      answer_cell{"TwiceFirst", {{0, af::twice}}, -1},
                      answer_cell{"TwiceLast", {{2, af::twice}}, -1},
                      answer_cell{"LateMiddle", {{1, af::late}}, -1},
                      answer_cell{"LateClosing", {{3, af::late}}, -1},
                      // The spare ACK must not answer the frame the camera refuses.
                      answer_cell{"TwiceThenNakLast", {{1, af::twice}, {2, af::nak}}, 2},
                      answer_cell{"TwiceThenNakClosing", {{2, af::twice}, {3, af::nak}}, 3},
                      answer_cell{"StrayAfterThenOtherByteClosing",
                                  {{2, af::stray_after}, {3, af::other_byte}},
                                  3}),
    [](const auto &info) { return std::string(info.param.name); });

// A camera that does not answer a frame, or answers it later than the
// writer's deadline: the writer's read fails, through the hook, and
// nothing more is sent.  One cell a test, so that the waits run side by
// side.
struct hook_answer {
    const char *name;
    answer_fault fault;
};

class WriterHook : public Link, public ::testing::WithParamInterface<hook_answer> {};

TEST_P(WriterHook, EndsTheWriterThroughTheHook)
{
    start({.answer_faults = {{1, GetParam().fault}}});
    const bytes data = pattern(2000);
    EXPECT_EXIT(block_write(data.data(), int(data.size())), ::testing::ExitedWithCode(101),
                "^" + timeout + "link_fail\\(1\\)\n$");
}

INSTANTIATE_TEST_SUITE_P(Answers, WriterHook,
                         ::testing::Values(hook_answer{"Unanswered", answer_fault::silence},
                                           hook_answer{"LaterThanTheDeadline",
                                                       answer_fault::very_late}),
                         [](const auto &info) { return std::string(info.param.name); });

// A caught signal that comes while a transfer waits ends the run through
// the failure rule and the program's hook, wherever the transfer stands:
// never a plain -1.  The test plays the camera on a raw pty: it reads what
// the host sends, sends what brings the transfer to the wait, and the
// signal once the host has taken those bytes.  The caught signals are held
// back between waits, so one that comes early still ends that wait, and
// the label says whether it was a read or a write.
struct transfer_wait {
    const char *name;
    bool write;             // block_write of 100 bytes, else block_read
    int capacity;           // block_read's
    bool stopped;           // no room on the line from the start
    std::size_t host_first; // the host's bytes read before the camera acts
    bool stop;              // then no room on the line
    bytes camera;           // then the camera sends these
    std::size_t host_then;  // then the host's bytes read before the signal
    int pause_ms;           // and a pause
    bool chatter;           // the camera sends a byte every 20 ms meanwhile
    const char *label;      // the failure's perror label
    // The line's speed: at 300 baud the reader waits 4 s for a quiet line,
    // which a camera that sends a byte every 20 ms never gives it.
    speed_t speed = B38400;
};

void PrintTo(const transfer_wait &w, std::ostream *os)
{
    *os << w.name;
}

// How many bytes the process has read, all descriptors together.
std::uint64_t bytes_read(pid_t pid)
{
    std::string io = read_text("/proc/" + std::to_string(pid) + "/io");
    std::size_t at = io.find("rchar:");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 6));
}

// The camera's side of a case, in a process of its own; `host` is the
// process to signal.  The host has taken the camera's bytes once it has
// read as many: the pty hands them on in the background, so that the
// host's side may show none for a while before they come.
[[noreturn]] void play_camera(const transfer_wait &w, pty_pair &line, pid_t host)
{
    auto take = [&](std::size_t n) {
        unsigned char b;
        pollfd p{line.master, POLLIN, 0};
        while (n > 0 && poll(&p, 1, 10000) == 1 && read(line.master, &b, 1) == 1)
            n--;
    };
    take(w.host_first);
    if (w.stop)
        tcflow(line.slave, TCOOFF);
    std::uint64_t before = bytes_read(host);
    if (!w.camera.empty() && write(line.master, w.camera.data(), w.camera.size()) < 0)
        _exit(1);
    for (int waiting = 0; bytes_read(host) < before + w.camera.size() && waiting < 10000; waiting++)
        usleep(1000);
    take(w.host_then);
    // The pause, and as long again once the signal is sent: in steps of
    // 20 ms, each with a byte when the camera chatters.
    auto step = [&] {
        unsigned char b = 0x99;
        if (w.chatter && write(line.master, &b, 1) != 1)
            _exit(1);
        usleep(20000);
    };
    for (int ms = 0; ms < w.pause_ms; ms += 20)
        step();
    kill(host, SIGTERM);
    for (int ms = 0; ms < w.pause_ms; ms += 20)
        step();
    // Whatever the host sent after the signal: no NAK may be among it.
    usleep(100000);
    unsigned char b;
    while (read(line.master, &b, 1) == 1)
        if (b == link_nak)
            fprintf(stderr, "the host sent NAK\n");
    _exit(0);
}

class TransferWaits : public Link, public ::testing::WithParamInterface<transfer_wait> {};

TEST_P(TransferWaits, ACaughtSignalEndsTheRunThroughTheHook)
{
    const transfer_wait &w = GetParam();
    EXPECT_EXIT(
        {
            pty_pair line;
            termios t;
            tcgetattr(line.slave, &t);
            cfsetospeed(&t, w.speed);
            cfsetispeed(&t, w.speed);
            tcsetattr(line.slave, TCSANOW, &t);
            link_catch_signals();
            if (w.stopped)
                tcflow(line.slave, TCOOFF);
            pid_t host = getpid();
            if (fork() == 0) {
                fcntl(line.master, F_SETFL, O_NONBLOCK);
                play_camera(w, line, host);
            }
            link_set_fd(line.slave);
            const bytes data = pattern(100);
            bytes buf(std::size_t(w.capacity));
            int r = w.write ? block_write(data.data(), int(data.size()))
                            : block_read(buf.data(), w.capacity);
            fprintf(stderr, "returned %d\n", r);
            exit(0);
        },
        ::testing::ExitedWithCode(101),
        std::string("^") + w.label + ": Interrupted system call\nlink_fail\\(1\\)\n$");
}

const bytes good_frame{link_stx, 0x00, 0x02, 0x41, 0x42, link_etx, 0x77};

INSTANTIATE_TEST_SUITE_P(
    Reader, TransferWaits,
    ::testing::Values(
        transfer_wait{"DC2WaitsForRoom", false, 100, true, 0, false, {}, 0, 0, false, "writetty"},
        transfer_wait{"TheLeadByte", false, 100, false, 1, false, {}, 0, 0, false, "readtty"},
        transfer_wait{"TheLength", false, 100, false, 1, false, {link_stx}, 0, 0, false, "readtty"},
        transfer_wait{"TheData",
                      false,
                      100,
                      false,
                      1,
                      false,
                      {link_stx, 0, 10, 1, 2, 3},
                      0,
                      0,
                      false,
                      "readtty"},
        transfer_wait{"TheChecksum", false, 100, false, 1, false,
                      bytes(good_frame.begin(), good_frame.end() - 1), 0, 0, false, "readtty"},
        transfer_wait{"TheDiscardBeforeANak", false, 100, false, 1, false,
                      bytes{link_stx, 0x00, 0x02, 0x41, 0x42, link_etx, 0x00}, 0, 300, true,
                      "readtty", B300},
        transfer_wait{
            "TheNakWaitsForRoom", false, 100, false, 1, true, {0x99}, 0, 1000, false, "writetty"},
        transfer_wait{"TheAckWaitsForRoom", false, 100, false, 1, true, good_frame, 0, 0, false,
                      "writetty"},
        transfer_wait{"AFrameTooBigForTheBuffer",
                      false,
                      10,
                      false,
                      1,
                      false,
                      {link_stx, 0, 100, 1, 2, 3},
                      0,
                      0,
                      false,
                      "readtty"}),
    [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Writer, TransferWaits,
    ::testing::Values(
        transfer_wait{"AFrameWaitsForRoom", true, 0, true, 0, false, {}, 0, 0, false, "writetty"},
        transfer_wait{"TheAnswer", true, 0, false, 105, false, {}, 0, 0, false, "readtty"},
        transfer_wait{"TheClosingFrameWaitsForRoom",
                      true,
                      0,
                      false,
                      105,
                      true,
                      {link_ack},
                      0,
                      0,
                      false,
                      "writetty"},
        transfer_wait{
            "TheClosingAnswer", true, 0, false, 105, false, {link_ack}, 5, 0, false, "readtty"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every place either transfer gives up ends the run through the hook when
// a caught signal has arrived that ended no wait: one the process raised on
// itself, as the kernel raises SIGPIPE for its own write to a pipe whose
// reader has gone.  Never a plain -1.  The jump limit is reached through
// failed reads and writes, whose failure rule takes the signal first, and
// says why the last failed.
struct give_up_cell {
    const char *name;
    camera_config camera;
    bool write = false; // block_write of 100 bytes, else block_read
    int capacity = 400;
    const char *last_failure = "readtty: Interrupted system call";
};

void PrintTo(const give_up_cell &c, std::ostream *os)
{
    *os << c.name;
}

class GiveUps : public Link, public ::testing::WithParamInterface<give_up_cell> {};

TEST_P(GiveUps, ACaughtSignalThatEndedNoWaitEndsTheRunThroughTheHook)
{
    const give_up_cell &c = GetParam();
    start(c.camera, fast_line);
    EXPECT_EXIT(
        {
            link_catch_signals();
            kill(getpid(), SIGPIPE);
            bytes buf(std::size_t(c.capacity));
            const bytes data = pattern(100);
            int r = c.write ? block_write(data.data(), int(data.size()))
                            : block_read(buf.data(), c.capacity);
            fprintf(stderr, "returned %d\n", r);
            exit(0);
        },
        ::testing::ExitedWithCode(101), std::string(c.last_failure) + "\nlink_fail\\(1\\)\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, GiveUps,
    ::testing::Values(
        give_up_cell{"ReaderLeadByteBudget", {.payload = pattern(10), .wrong_leads = 100}},
        give_up_cell{"ReaderFrameThatDoesNotFit",
                     {.payload = pattern(200), .frame_sizes = {100, 100}},
                     false,
                     150},
        give_up_cell{"ReaderFramesTimePassed",
                     {.payload = pattern(100),
                      .frame_faults = {{0, frame_fault::bad_checksum}},
                      .faults_every_sending = true}},
        give_up_cell{
            "ReaderJumpLimit", {.hang_up_on_dc2 = true}, false, 400, "readtty: Input/output error"},
        give_up_cell{"WriterRefused", {.answer_faults = {{0, answer_fault::nak}}}, true},
        give_up_cell{
            "WriterAnswerOtherByte", {.answer_faults = {{1, answer_fault::other_byte}}}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// Where the bytes cannot tell a copy of the frame taken last from the next
// frame, the reader fails.  Frames of one byte, all alike: the second is
// cut short after its length, 02 00 01, which may as well be three stray
// bytes behind the first, with the second still to come.  Asked for again,
// it comes (02 00 01 41 17 A6); the next that comes, the same, is either
// its copy or the third frame.
TEST_F(Block, ACopyTheBytesCannotTellFromTheNextFrameFails)
{
    start({.payload = {0x41, 0x41, 0x41, 0x41},
           .frame_size = 1,
           .frame_faults = {{1, frame_fault::cut_short}}},
          fast_line);
    bytes buf(4);
    CaptureStderr();
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), -1);
    EXPECT_EQ(GetCapturedStderr(), timeout);
    EXPECT_EQ(link_recovery, 0);
    EXPECT_EQ(stop().seen, (bytes{link_dc2, link_ack, link_nak, link_ack}))
        << "the frame it cannot place is not answered";
}

TEST_F(Block, WrongTrailerThenSilenceEndsThroughTheHook)
{
    start({.payload = pattern(10),
           .frame_faults = {{0, frame_fault::bad_trailer}},
           .silent_after_nak = true});
    bytes buf(10);
    EXPECT_EXIT(block_read(buf.data(), int(buf.size())), ::testing::ExitedWithCode(101),
                "^" + timeout + "link_fail\\(1\\)\n$");
}

TEST_F(Block, NeverWritesBeyondItsCapacity)
{
    bytes payload = pattern(200);
    // 150: 50 bytes short; 199: one byte short.
    for (int capacity : {150, 199}) {
        SCOPED_TRACE(capacity);
        SetUp();
        start({.payload = payload, .frame_sizes = {100, 100}});
        bytes buf(201, 0xEE);
        EXPECT_EQ(block_read(buf.data(), capacity), -1);
        EXPECT_EQ(link_recovery, 0);
        EXPECT_EQ(bytes(buf.begin(), buf.begin() + 100),
                  bytes(payload.begin(), payload.begin() + 100));
        EXPECT_EQ(bytes(buf.begin() + 100, buf.end()), bytes(101, 0xEE));
        EXPECT_EQ(stop().seen, (bytes{link_dc2, link_ack}))
            << "the frame that does not fit is not answered";
    }

    SetUp();
    start({.payload = payload, .frame_sizes = {100, 100}});
    bytes buf(201, 0xEE);
    EXPECT_EQ(block_read(buf.data(), 200), 200) << "a transfer that fits exactly";
    EXPECT_EQ(buf[200], 0xEE);
}

// The frame that does not fit may still be on its way at line speed: none
// of it may be left to be read as the answer to the next command.
TEST_F(Block, RefusedFrameLeavesNothingOnTheLine)
{
    start({.payload = pattern(300), .frame_sizes = {100}, .byte_pace_us = 500});
    bytes buf(150);
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), -1);
    usleep(200000); // longer than the rest of the frame needs at this pace
    link_recovery = 0;
    EXPECT_EQ(cam_quit(1), 0x5C) << "the next command is answered as usual";
    camera_record r = stop();
    EXPECT_EQ(r.seen, concat({{link_dc2, link_ack}, exchange_bytes("QR")}));
}

TEST_F(Block, DeadLineEndsAfterTheJumpLimit)
{
    // Every read fails at once and so does every NAK: without a bound the
    // reader would jump back for ever.
    start({.hang_up_on_dc2 = true});
    bytes buf(10);
    CaptureStderr();
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), -1);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(link_recovery, 0);
    // The first read fails, then each NAK: 100 jumps in all.  Between
    // marking the line's other end closed and hanging the line up, the
    // kernel may let a NAK out, and the read after it fails instead.
    EXPECT_EQ(occurrences(err, "readtty:") + occurrences(err, "writetty:"), 100u);
    EXPECT_LE(occurrences(err, "readtty:"), 2u);
    EXPECT_EQ(err.rfind("tty read fail.\nreadtty: Input/output error\n", 0), 0u) << err;
}

TEST_F(Block, WritesFramesOfAtMost1536Bytes)
{
    const struct {
        int len;
        std::vector<int> frames;
    } cases[] = {{0, {}}, {1, {1}}, {1536, {1536}}, {2000, {1536, 464}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        SetUp();
        start();
        bytes data = pattern(std::size_t(c.len), 7);
        link_verbose = 1;
        CaptureStderr();
        EXPECT_EQ(block_write(data.data(), c.len), c.len);
        std::string err = GetCapturedStderr();
        camera_record r = stop();
        EXPECT_EQ(r.received, data);

        bytes want;
        int pos = 0;
        std::string want_err;
        for (int n : c.frames) {
            want_err += counter({pos}, false);
            bytes frame{link_stx, static_cast<unsigned char>(n >> 8),
                        static_cast<unsigned char>(n)};
            frame.insert(frame.end(), data.begin() + pos, data.begin() + pos + n);
            frame.push_back(link_etb);
            unsigned sum = std::accumulate(frame.begin() + 1, frame.end(), 0u);
            frame.push_back(static_cast<unsigned char>(~sum));
            want.insert(want.end(), frame.begin(), frame.end());
            pos += n;
        }
        want.insert(want.end(), {link_stx, 0x00, 0x00, link_etx, 0xFC});
        EXPECT_EQ(r.seen, want);
        EXPECT_EQ(err, want_err + counter({c.len}));
        EXPECT_EQ(link_sum, std::accumulate(want.begin(), want.end(), 0u));
    }
}

TEST_F(Block, ZeroFrameChecksum)
{
    start();
    bytes zeros(1536, 0);
    EXPECT_EQ(block_write(zeros.data(), 1536), 1536);
    camera_record r = stop();
    ASSERT_EQ(r.seen.size(), 5 + 1536 + 5u);
    EXPECT_EQ(r.seen[4 + 1536], 0xE2);
}

TEST_F(Block, RefusedFrameStopsTheWriter)
{
    start({.answer_faults = {{0, answer_fault::nak}}});
    bytes data = pattern(3000);
    EXPECT_EQ(block_write(data.data(), 3000), -1);
    camera_record r = stop();
    EXPECT_EQ(r.seen.size(), 5 + 1536u) << "nothing after the refused frame";
    EXPECT_TRUE(r.received.empty());

    // The closing frame refused: the transfer failed all the same.
    SetUp();
    start({.answer_faults = {{1, answer_fault::nak}}});
    EXPECT_EQ(block_write(data.data(), 100), -1);
    r = stop();
    EXPECT_EQ(r.seen.size(), 5 + 100 + 5u);
}

TEST_F(Block, RoundTrip)
{
    bytes payload(300 * 1024);
    std::mt19937 random(12345);
    for (auto &b : payload)
        b = static_cast<unsigned char>(random());
    start({.frame_size = 8192, .send_received = true});
    ASSERT_EQ(block_write(payload.data(), int(payload.size())), int(payload.size()));
    bytes back(payload.size());
    ASSERT_EQ(block_read(back.data(), int(back.size())), int(payload.size()));
    EXPECT_EQ(back, payload);
}

} // namespace
