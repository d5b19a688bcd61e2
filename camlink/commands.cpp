// The camera's two-letter commands.  Each is one exchange: enquiry, the
// letters (one write), the argument bytes (a write each), the camera's
// checksum byte, ACK from the host, then the result bytes.
#include "camlink.h"
#include "quiet.h"

#include <array>
#include <cerrno>
#include <ctime>
#include <initializer_list>

namespace {

constexpr int picture_count_attempts = 100;

// Runs the exchange up to the host's ACK.  Returns the byte received where
// the checksum was due, or -1 when the enquiry or the checksum failed.
// Before each question (the letters, the ACK that asks for the result)
// what has come is thrown away: a byte sent before the camera had the
// question cannot be its answer.
int exchange(const char *letters, std::initializer_list<unsigned char> args)
{
    if (link_enquire() == 0)
        return -1;
    camlink_quiet::discard_pending();
    link_send(reinterpret_cast<const unsigned char *>(letters), 2);
    for (unsigned char a : args)
        link_send_byte(a);
    int check = link_recv_byte();
    if (link_check_sum(check) < 0)
        return -1;
    camlink_quiet::discard_pending();
    link_send_byte(link_ack);
    return check;
}

// n result bytes, big-endian.
std::uint32_t result(int n)
{
    std::uint32_t value = 0;
    while (n-- > 0)
        value = (value << 8) | static_cast<std::uint32_t>(link_recv_byte());
    return value;
}

int exchange_with_result(const char *letters, std::initializer_list<unsigned char> args,
                         int result_bytes)
{
    if (exchange(letters, args) < 0)
        return -1;
    return static_cast<int>(result(result_bytes));
}

struct speed_entry {
    unsigned char camera_byte;
    speed_t line_speed;
};

// Indexed by speed code; codes outside 2 to 5 are taken as 1.
constexpr std::array<speed_entry, 6> speed_table{{
    {0x2E, B9600},
    {0x2E, B9600},
    {0x16, B19200},
    {0x0B, B38400},
    {0x07, B38400},
    {0x03, B38400},
}};

} // namespace

int cam_quit(int flag)
{
    return exchange(flag ? "QR" : "QE", {});
}

int cam_picture_count()
{
    // The camera's checksum for "MP" is compared directly; a wrong byte
    // restarts the whole exchange, and after 100 wrong bytes it goes on all
    // the same.  A wrong byte may be the first of a reply still coming
    // (two wrong bytes, a stray one before the checksum): the next enquiry,
    // and the ACK that asks for the count, wait for the line to be quiet,
    // so that neither is answered by what is left of it.
    for (int attempt = 1;; attempt++) {
        if (link_enquire() == 0)
            return -1;
        camlink_quiet::discard_pending();
        link_send(reinterpret_cast<const unsigned char *>("MP"), 2);
        if (link_recv_byte() == 0x62)
            break;
        if (!camlink_quiet::settle_reply())
            return -1;
        if (attempt == picture_count_attempts)
            break;
    }
    camlink_quiet::discard_pending();
    link_send_byte(link_ack);
    return link_recv_byte();
}

int cam_cmd_eb(int flag)
{
    return exchange_with_result(flag ? "Eb" : "EB", {}, 1);
}

int cam_cmd_da(int value)
{
    return exchange("DA", {static_cast<unsigned char>(value)}) < 0 ? -1 : 1;
}

int cam_cmd_ds()
{
    return exchange_with_result("DS", {0x02}, 2);
}

int cam_cmd_su()
{
    // Four bytes as one 32-bit value: FF FF FF FF reads as -1, as a failure.
    return exchange_with_result("SU", {}, 4);
}

int cam_set_speed(int code)
{
    if (code == link_speed)
        return 1;
    const speed_entry &s = speed_table[static_cast<std::size_t>(code >= 2 && code <= 5 ? code : 1)];
    if (exchange("CB", {s.camera_byte}) < 0)
        return -1;
    // A second for the camera to switch.  A signal of the program's own
    // does not cut it short; a caught one stops the run at the enquiry.
    const timespec switched = tty_deadline(1);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &switched, nullptr) == EINTR) {
    }
    if (tty_setup(link_fd, s.line_speed) < 0)
        return -1; // it has given the line back: link_fd is -1
    link_speed = code;
    return link_enquire() == 1 ? 1 : -1;
}

int cam_cmd_pp(int value)
{
    auto v = static_cast<unsigned>(value);
    return exchange("PP", {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}) < 0
               ? -1
               : 1;
}

int cam_battery_level()
{
    return exchange_with_result("RB", {0x05, 0xFF, 0xFE, 0xE6}, 1);
}

int cam_cmd_dv(int value)
{
    return exchange("DV", {static_cast<unsigned char>(value)}) < 0 ? -1 : 1;
}

int cam_delete_all()
{
    return exchange("DD", {}) < 0 ? -1 : link_ack;
}
