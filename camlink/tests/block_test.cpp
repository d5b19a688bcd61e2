// Block transfer in process, against the camera simulator on a pty.
#include "link_fixture.h"

#include <numeric>
#include <random>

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
    EXPECT_EQ(r.seen, (bytes{DC2, ACK}));
    // The frame on the line was 02 00 02 41 42 03 77.
    EXPECT_NE(r.transcript.find("2 bytes, trailer ETX, checksum 77"), std::string::npos);
    EXPECT_EQ(r.sent, (bytes{STX, 0x00, 0x02, 0x41, 0x42, ETX, 0x77}));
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
    EXPECT_EQ(stop().seen, (bytes{DC2, ACK, ACK}));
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
    EXPECT_EQ(stop().seen, (bytes{ENQ, 'C', 'B', 0x16, ACK, ENQ, DC2, ACK, ACK, ACK}));
}

TEST_F(Block, EmptyLastFrame)
{
    bytes payload = pattern(150);
    start({.payload = payload, .frame_sizes = {100, 50}, .empty_last_frame = true});
    bytes buf(150);
    EXPECT_EQ(block_read(buf.data(), int(buf.size())), 150);
    EXPECT_EQ(buf, payload);
    EXPECT_EQ(stop().seen, (bytes{DC2, ACK, ACK, ACK}));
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
         {DC2, ACK, NAK, ACK, ACK}},
        {"trailer 0x00",
         {.frame_faults = {{0, frame_fault::bad_trailer}}},
         {DC2, NAK, ACK, ACK, ACK}},
        {"99 wrong lead bytes",
         {.wrong_leads = 99},
         concat({{DC2}, bytes(99, NAK), {ACK, ACK, ACK}})},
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
    EXPECT_EQ(stop().seen, concat({{DC2}, bytes(100, NAK)}));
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
    EXPECT_EQ(stop().seen, concat({{DC2}, bytes(99, NAK), {NAK, ACK}}));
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
    EXPECT_EQ(r.seen.front(), DC2);
    EXPECT_EQ(std::count(r.seen.begin(), r.seen.end(), ACK), 0) << "no frame was accepted";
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
                                    .silent_after_nak = true}}),
    [](const auto &info) { return std::string(info.param.name); });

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
        EXPECT_EQ(stop().seen, (bytes{DC2, ACK})) << "the frame that does not fit is not answered";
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
    EXPECT_EQ(r.seen, concat({{DC2, ACK}, exchange_bytes("QR")}));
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
            bytes frame{STX, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
            frame.insert(frame.end(), data.begin() + pos, data.begin() + pos + n);
            frame.push_back(ETB);
            unsigned sum = std::accumulate(frame.begin() + 1, frame.end(), 0u);
            frame.push_back(static_cast<unsigned char>(~sum));
            want.insert(want.end(), frame.begin(), frame.end());
            pos += n;
        }
        want.insert(want.end(), {STX, 0x00, 0x00, ETX, 0xFC});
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
