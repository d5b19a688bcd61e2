// Framed bulk transfer: STX, a 16-bit length, the data, a trailer (ETB: more
// frames follow, ETX: the last one) and a checksum byte, answered by ACK or
// NAK.  The reader asks for a frame again after any failure inside it; the
// writer gives up at the first frame that is not acknowledged.
#include "camlink.h"
#include "clock.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

using camlink_clock::past;

constexpr int lead_byte_budget = 100;
// A dead line fails every read and write at once, so that the frame's time
// would pass in a storm of jumps: the reader gives up after this many.
constexpr int jump_limit = 100;
constexpr int write_frame_max = 1536;
constexpr int discard_gap_s = 5;
// Length 0, ETX, and the checksum of those three bytes.
constexpr std::array<unsigned char, 5> closing_frame{STX, 0x00, 0x00, ETX, 0xFC};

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

void refuse_frame()
{
    tty_flush(link_fd);
    link_send_byte(NAK);
}

// Reads and throws away the next `count` bytes, for as long as they keep
// coming: a refused frame's rest may still be on its way at line speed.
void discard(int count)
{
    std::array<unsigned char, 256> buf;
    timespec deadline = tty_deadline(discard_gap_s);
    while (count > 0) {
        ssize_t got = camlink_clock::read_within(
            link_fd, buf.data(), static_cast<std::size_t>(std::min<int>(count, buf.size())),
            deadline);
        if (got <= 0)
            return;
        count -= static_cast<int>(got);
        deadline = tty_deadline(discard_gap_s);
    }
}

int give_up()
{
    link_recovery = 0;
    return -1;
}

unsigned frame_checksum(const unsigned char *data, int n, unsigned high, unsigned low,
                        unsigned trailer)
{
    return ~(high + low + byte_sum(data, n) + trailer) & 0xFFu;
}

} // namespace

int block_read(unsigned char *buf, int capacity)
{
    // Changed between setjmp and a longjmp back to it: volatile keeps them.
    volatile int budget = lead_byte_budget;
    volatile int stored = 0;
    volatile int jumps = 0;

    link_send_byte(DC2);
    for (;;) { // one frame
        show_count(stored);
        // Set before the jump point and not changed after it.
        const timespec frame_deadline = tty_deadline(block_frame_seconds);
        link_recovery = 1;
        if (setjmp(link_jump) != 0) {
            // A read or write inside the frame failed: ask for it again.
            jumps = jumps + 1;
            if (jumps >= jump_limit)
                return give_up();
            link_send_byte(NAK);
        }

        int length, trailer;
        for (;;) { // until this frame is accepted
            // Whatever made the last try fail, the camera has had its time.
            if (past(frame_deadline))
                return give_up();
            while (link_recv_byte() != STX) {
                refuse_frame();
                budget = budget - 1;
                if (budget == 0 || past(frame_deadline))
                    return give_up();
            }
            unsigned high = static_cast<unsigned>(link_recv_byte());
            unsigned low = static_cast<unsigned>(link_recv_byte());
            length = static_cast<int>(high << 8 | low);
            if (length > capacity - stored) {
                // No room for it: give up without answering the camera,
                // and leave none of the frame on the line.
                link_recovery = 0;
                discard(length + 2);
                return -1;
            }
            link_recv(buf + stored, length);
            trailer = link_recv_byte();
            unsigned check = static_cast<unsigned>(link_recv_byte());
            if (frame_checksum(buf + stored, length, high, low, static_cast<unsigned>(trailer)) !=
                check) {
                refuse_frame(); // the repeat overwrites this frame's data
                continue;
            }
            link_recovery = 0;
            if (trailer == ETX || trailer == ETB)
                break;
            refuse_frame(); // a wrong trailer: wait again, no longer armed
        }

        link_send_byte(ACK);
        stored = stored + length;
        if (trailer == ETX) {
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
        link_send_byte(STX);
        link_send_byte(high);
        link_send_byte(low);
        link_send(data + sent, n);
        link_send_byte(ETB);
        link_send_byte(static_cast<int>(frame_checksum(data + sent, n, high, low, ETB)));
        sent += n;
        if (link_recv_byte() != ACK)
            return -1;
    }
    show_count(sent);
    for (unsigned char b : closing_frame)
        link_send_byte(b);
    if (link_recv_byte() != ACK)
        return -1;
    end_count();
    return sent;
}
