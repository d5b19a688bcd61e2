// Framed bulk transfer: STX, a 16-bit length, the data, a trailer (ETB: more
// frames follow, ETX: the last one) and a checksum byte, answered by ACK or
// NAK.  The reader asks for a frame again after any failure inside it; the
// writer gives up at the first frame that is not acknowledged.
#include "camlink.h"
#include "deadlines.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace {

using camlink_deadlines::past;

constexpr int lead_byte_budget = 100;
// A dead line fails every read and write at once, so that the frame's time
// would pass in a storm of jumps: the reader gives up after this many.
constexpr int jump_limit = 100;
constexpr int write_frame_max = 1536;
// Length 0, ETX, and the checksum of those three bytes.
constexpr std::array<unsigned char, 5> closing_frame{link_stx, 0x00, 0x00, link_etx, 0xFC};

// The line's speeds in bits per second.
constexpr std::array<std::pair<speed_t, std::int64_t>, 9> line_rates{{{B300, 300},
                                                                      {B1200, 1200},
                                                                      {B2400, 2400},
                                                                      {B4800, 4800},
                                                                      {B9600, 9600},
                                                                      {B19200, 19200},
                                                                      {B38400, 38400},
                                                                      {B57600, 57600},
                                                                      {B115200, 115200}}};

// How long the line must have been quiet before the reader answers a
// frame it refuses: the time 128 characters take at the line's speed (10
// bits each: 133 ms at 9600 baud), and never less than 100 ms.  The camera
// sends a frame at the line's pace and then waits for the answer, so a
// pause of many characters' time is its silence, not a gap inside what it
// sends.  The floor covers what does not shrink with the speed: a USB
// adapter holds bytes up to 16 ms before it passes them on, and the camera
// takes a moment to answer the host's last reply with its next frame,
// which bytes it sent before (stray bytes behind a frame) must not be
// taken for all it had to send.  A line whose speed cannot be read is
// taken as 9600 baud.
std::int64_t quiet_interval_ns()
{
    std::int64_t rate = 9600;
    termios t;
    if (tcgetattr(link_fd, &t) == 0)
        for (auto [speed, bps] : line_rates)
            if (cfgetospeed(&t) == speed)
                rate = bps;
    constexpr std::int64_t bits = std::int64_t{128} * 10, second_ns = 1'000'000'000,
                           floor_ns = 100'000'000;
    return std::max(bits * second_ns / rate, floor_ns);
}

// `ns` from now, or `bound` when that comes first.
timespec within(std::int64_t ns, const timespec &bound)
{
    timespec left = camlink_deadlines::left_until(bound);
    std::int64_t left_ns = std::int64_t{left.tv_sec} * 1'000'000'000 + left.tv_nsec;
    if (left_ns <= ns)
        return bound;
    timespec t = camlink_deadlines::now();
    ns += t.tv_nsec;
    t.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return t;
}

// A caught signal ends the run wherever a transfer stands, through the one
// failure rule (which then calls link_fail): never a plain -1.
void stop_if_signalled()
{
    if (link_signal_arrived() != 0) {
        errno = EINTR;
        link_io_failure("readtty");
    }
}

void show_count(int count)
{
    if (link_verbose)
        fprintf(stderr, "%6d\b\b\b\b\b\b", count);
}

void end_count()
{
    if (link_verbose)
        fprintf(stderr, "\n");
}

// Reads and throws away what the camera still sends until the line has
// been quiet for the quiet interval, or `frame_deadline` passes (a line
// that never stops chattering).
void discard_until_quiet(const timespec &frame_deadline)
{
    const std::int64_t quiet_ns = quiet_interval_ns();
    std::array<unsigned char, 256> buf;
    for (;;) {
        ssize_t got = camlink_deadlines::read_within(link_fd, buf.data(), buf.size(),
                                                     within(quiet_ns, frame_deadline));
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            stop_if_signalled();
        return; // quiet, out of time, or a line that failed: the NAK tells
    }
}

// The one way the reader refuses a frame (a wrong lead byte, checksum or
// trailer, a failure inside the frame): the camera answers every NAK with
// the frame again, after the one it is sending, so a NAK sent while bytes
// still come would bring a second copy, which the reader would take for the
// next frame.  So the line is first read until it is quiet.  false, with no
// NAK, once the frame's time has passed: nobody would read the repeat.
bool refuse_frame(const timespec &frame_deadline)
{
    discard_until_quiet(frame_deadline);
    if (past(frame_deadline))
        return false;
    link_send_byte(link_nak);
    return true;
}

int give_up()
{
    link_recovery = 0;
    stop_if_signalled();
    return -1;
}

// Reads n bytes that do not fit anywhere and returns their sum: a frame too
// big for the buffer is still checked, so that a length damaged on its way
// is told from a frame that really does not fit.
std::uint32_t skim(int n)
{
    std::array<unsigned char, 256> buf;
    std::uint32_t sum = 0;
    while (n > 0) {
        int part = std::min<int>(n, buf.size());
        link_recv(buf.data(), part);
        sum += byte_sum(buf.data(), part);
        n -= part;
    }
    return sum;
}

unsigned frame_checksum(std::uint32_t sum_of_length_and_data, unsigned trailer)
{
    return ~(sum_of_length_and_data + trailer) & 0xFFu;
}

} // namespace

int block_read(unsigned char *buf, int capacity)
{
    // Changed between setjmp and a longjmp back to it: volatile keeps them.
    volatile int budget = lead_byte_budget;
    volatile int stored = 0;
    volatile int jumps = 0;

    link_send_byte(link_dc2);
    for (;;) { // one frame
        show_count(stored);
        // Set before the jump point and not changed after it.
        const timespec frame_deadline = tty_deadline(block_frame_seconds);
        link_recovery = 1;
        if (setjmp(link_jump) != 0) {
            // A read or write inside the frame failed: ask for it again.
            jumps = jumps + 1;
            if (jumps >= jump_limit || !refuse_frame(frame_deadline))
                return give_up();
        }

        int length, trailer;
        for (;;) { // until this frame is accepted
            // Whatever made the last try fail, the camera has had its time.
            if (past(frame_deadline))
                return give_up();
            while (link_recv_byte() != link_stx) {
                if (!refuse_frame(frame_deadline))
                    return give_up();
                budget = budget - 1;
                if (budget == 0)
                    return give_up();
            }
            unsigned high = static_cast<unsigned>(link_recv_byte());
            unsigned low = static_cast<unsigned>(link_recv_byte());
            length = static_cast<int>(high << 8 | low);
            bool fits = length <= capacity - stored;
            std::uint32_t sum = high + low;
            if (fits) {
                link_recv(buf + stored, length); // a repeat overwrites what a refused try left
                sum += byte_sum(buf + stored, length);
            } else {
                sum += skim(length);
            }
            trailer = link_recv_byte();
            unsigned check = static_cast<unsigned>(link_recv_byte());
            if (frame_checksum(sum, static_cast<unsigned>(trailer)) != check) {
                if (!refuse_frame(frame_deadline))
                    return give_up();
                continue;
            }
            link_recovery = 0;
            if (!fits) {
                // A whole frame with no room for it: give up without
                // answering the camera; none of it is left on the line.
                return give_up();
            }
            if (trailer == link_etx || trailer == link_etb)
                break;
            // A wrong trailer: wait again, no longer armed.
            if (!refuse_frame(frame_deadline))
                return give_up();
        }

        link_send_byte(link_ack);
        stored = stored + length;
        if (trailer == link_etx) {
            end_count();
            return stored;
        }
    }
}

int block_write(const unsigned char *data, int len)
{
    int sent = 0;
    while (sent < len) {
        show_count(sent);
        int n = len - sent < write_frame_max ? len - sent : write_frame_max;
        auto high = static_cast<unsigned char>(n >> 8), low = static_cast<unsigned char>(n);
        link_send_byte(link_stx);
        link_send_byte(high);
        link_send_byte(low);
        link_send(data + sent, n);
        link_send_byte(link_etb);
        link_send_byte(
            static_cast<int>(frame_checksum(high + low + byte_sum(data + sent, n), link_etb)));
        sent += n;
        if (link_recv_byte() != link_ack)
            return -1;
    }
    show_count(sent);
    for (unsigned char b : closing_frame)
        link_send_byte(b);
    if (link_recv_byte() != link_ack)
        return -1;
    end_count();
    return sent;
}
