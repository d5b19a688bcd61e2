// The byte-level link: sends and receives under one failure rule, the
// running checksum, the enquiry handshake, and the line's quiet before
// the link asks again.
#include "camlink.h"
#include "deadlines.h"
#include "line_state.h"
#include "quiet.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <utility>

int link_fd = -1;
camlink_line::found_state camlink_line::found;
std::uint32_t link_sum = 0;
int link_recovery = 0;
std::jmp_buf link_jump;
int link_speed = 1;
int link_verbose = 0;
int link_picture_count = -1;

namespace {

constexpr int enquiry_attempts = 100;
constexpr int room_deadline_s = 5;
constexpr int quiet_deadline_s = 5;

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

// The time `characters` take at the line's speed (10 bits each), and
// never less than `floor_ns`.  A line whose speed cannot be read is taken
// as 9600 baud.
std::int64_t interval_ns(std::int64_t characters, std::int64_t floor_ns)
{
    std::int64_t rate = 9600;
    termios t;
    if (tcgetattr(link_fd, &t) == 0)
        for (auto [speed, bps] : line_rates)
            if (cfgetospeed(&t) == speed)
                rate = bps;
    constexpr std::int64_t second_ns = 1'000'000'000;
    return std::max(characters * 10 * second_ns / rate, floor_ns);
}

// Writes all n bytes, waiting (within 5 s) for room whenever the line is
// full, before the first byte as after a part.  false, with errno set, on
// failure.
bool write_all(const unsigned char *bytes, int n)
{
    timespec deadline = tty_deadline(room_deadline_s);
    while (n > 0) {
        ssize_t written = write(link_fd, bytes, static_cast<std::size_t>(n));
        if (written < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (written > 0) {
            bytes += written;
            n -= static_cast<int>(written);
            // Each part that gets through earns the rest a new 5 seconds.
            deadline = tty_deadline(room_deadline_s);
        }
        if (n > 0) {
            // A full line: wait for room rather than fail or leave a
            // command or frame cut in two.
            int r = tty_wait(link_fd, true, &deadline);
            if (r == 0)
                errno = ETIMEDOUT;
            if (r <= 0)
                return false;
        }
    }
    return true;
}

// Sends n bytes in one write and adds them to link_sum.
void put(const unsigned char *bytes, int n)
{
    if (!write_all(bytes, n))
        link_io_failure("writetty");
    link_sum += byte_sum(bytes, n);
}

// Reads exactly n bytes.
void get(unsigned char *buf, int n)
{
    if (tty_read(link_fd, buf, n) < 0)
        link_io_failure("readtty");
}

} // namespace

int link_set_fd(int fd)
{
    if (fd != link_fd)
        camlink_line::found = {};
    link_fd = fd;
    return fd;
}

int link_get_fd()
{
    return link_fd;
}

std::uint32_t byte_sum(const unsigned char *bytes, int n)
{
    std::uint32_t sum = 0;
    for (int i = 0; i < n; i++)
        sum += bytes[i];
    return sum;
}

int link_send_byte(int byte)
{
    auto b = static_cast<unsigned char>(byte);
    put(&b, 1);
    return b;
}

void link_send(const unsigned char *bytes, int n)
{
    if (n > 0)
        put(bytes, n);
}

int link_recv_byte()
{
    unsigned char b;
    get(&b, 1);
    return b;
}

int link_recv(unsigned char *buf, int n)
{
    if (n <= 0)
        return 0;
    get(buf, n);
    return n;
}

int link_check_sum(int received)
{
    unsigned expected = ~link_sum & 0xFFu;
    if ((static_cast<unsigned>(received) & 0xFFu) == expected)
        return 1;
    // One stray byte before the checksum byte is tolerated.
    if (static_cast<unsigned>(link_recv_byte()) == expected)
        return 1;
    fprintf(stderr, "checksum error.\n");
    return -1;
}

int link_enquire()
{
    for (int attempt = 0; attempt < enquiry_attempts; attempt++) {
        camlink_quiet::discard_pending();
        link_send_byte(link_enq);
        if (link_recv_byte() == link_ack) {
            link_sum = 0;
            return 1;
        }
        // The wrong byte may be part of a reply still coming (stray bytes,
        // the rest of an earlier one), which the camera follows with its
        // answer to this ENQ: asked again now, the ENQ after would be
        // answered by that one.
        if (!camlink_quiet::settle_reply())
            return 0;
    }
    return 0;
}

std::int64_t camlink_quiet::reply_interval_ns()
{
    // A camera sends a reply's bytes, stray ones included, back to back:
    // a pause of a few characters' time ends it.  The floor is more than a
    // USB adapter holds bytes back (16 ms).  Far shorter than the frame's
    // interval, which must also let the camera begin its next frame, so
    // that a camera that answers every enquiry wrongly is still given up
    // on within 2 seconds.
    return interval_ns(16, 17'000'000);
}

std::int64_t camlink_quiet::frame_interval_ns()
{
    // The camera sends a frame at the line's pace and then waits for the
    // answer, so a pause of many characters' time is its silence, not a gap
    // inside what it sends.  The floor covers what does not shrink with the
    // speed: a USB adapter holds bytes up to 16 ms before it passes them
    // on, and the camera takes a moment to answer the host's last reply
    // with its next frame, which bytes it sent before (stray bytes behind a
    // frame) must not be taken for all it had to send.
    return interval_ns(128, 100'000'000);
}

bool camlink_quiet::settle(std::int64_t quiet_ns, const timespec &deadline, keep_fn keep)
{
    using namespace camlink_deadlines;
    std::array<unsigned char, 256> buf;
    for (;;) {
        const timespec quiet = after(last_heard(), quiet_ns);
        const bool deadline_first = earlier(deadline, quiet);
        ssize_t got =
            read_within(link_fd, buf.data(), buf.size(), deadline_first ? deadline : quiet);
        if (got > 0) {
            if (keep != nullptr)
                keep(buf.data(), static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            link_io_failure("readtty");
        if (got < 0 && errno == ETIMEDOUT)
            return !deadline_first || past(quiet);
        return true; // the line failed or ended: nothing more comes from it
    }
}

bool camlink_quiet::settle_reply()
{
    return settle(reply_interval_ns(), tty_deadline(quiet_deadline_s));
}

void camlink_quiet::discard_pending()
{
    camlink_deadlines::drop_pending(link_fd);
}

void link_io_failure(const char *label)
{
    perror(label);
    // An interrupt stops the run: the block reader does not ask again.
    if (link_recovery && link_signal == 0)
        std::longjmp(link_jump, 1);
    link_recovery = 0;
    link_fail(1);
}
