// The byte-level link: sends and receives under one failure rule, the
// running checksum and the enquiry handshake.
#include "camlink.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

int link_fd = -1;
std::uint32_t link_sum = 0;
int link_recovery = 0;
std::jmp_buf link_jump;
int link_speed = 1;
int link_verbose = 0;
int link_picture_count = -1;

namespace {

constexpr int enquiry_attempts = 100;
constexpr int room_deadline_s = 5;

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
        link_send_byte(link_enq);
        if (link_recv_byte() == link_ack) {
            link_sum = 0;
            return 1;
        }
    }
    return 0;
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
