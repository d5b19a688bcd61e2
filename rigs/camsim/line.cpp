// The simulator's end of the line: the host's bytes one by one, the
// camera's paced as a serial line would carry them, and the line's
// settings as the camera finds them.
#include "linesettings.h"
#include "sim.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace camsim::sim {

namespace {

bool pushed_back = false;
unsigned char pushed = 0;
// Pacing: when the next byte leaves; started anew whenever the camera has
// been waiting for the host.
timespec next_byte{};
bool line_idle = true;
std::string line_seen; // the settings last reported

// Moves `t` (of CLOCK_MONOTONIC) on by `ns`, then sleeps until then.
void sleep_past(timespec &t, std::uint64_t ns)
{
    ns += static_cast<std::uint64_t>(t.tv_nsec);
    t.tv_sec += static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// Each byte leaves when the line would have carried the one before it: a
// running schedule, so that oversleeping does not add up.
void pace()
{
    if (line_idle) {
        clock_gettime(CLOCK_MONOTONIC, &next_byte);
        line_idle = false;
    }
    sleep_past(next_byte, sim.cfg.byte_pace_us * std::uint64_t{1000});
}

// The line is gone, for the host's bytes or for the camera's: what stood
// unfinished goes into the record.
[[noreturn]] void line_closed()
{
    look_at_line();
    record_line_closed();
    _exit(0);
}

} // namespace

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string name_of(unsigned char b)
{
    switch (b) {
    case STX: return "STX";
    case ETX: return "ETX";
    case ENQ: return "ENQ";
    case ACK: return "ACK";
    case DC2: return "DC2";
    case NAK: return "NAK";
    case ETB: return "ETB";
    default: return rig::hex(b);
    }
}

void push_back(unsigned char b)
{
    pushed = b;
    pushed_back = true;
}

// A blocking read returns what the host sent before it reports the closed
// line (EIO, or an end of file): nothing the host wrote is lost.
unsigned char get()
{
    if (pushed_back) {
        pushed_back = false;
        return pushed;
    }
    unsigned char b;
    line_idle = true;
    for (;;) {
        ssize_t n = read(sim.fd, &b, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            line_closed();
        record_seen(b);
        if (now_s() >= sim.switching_until)
            return b;
        note("host " + name_of(b) + " while the camera changes speed (lost)");
        say("missed a byte sent while it was changing speed");
    }
}

bool host_gone()
{
    pollfd p{sim.fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

void await_host()
{
    line_idle = true;
    if (pushed_back)
        return;
    pollfd p{sim.fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

void put(std::span<const unsigned char> b)
{
    if (sim.mute || b.empty())
        return;
    look_at_line();
    while (!b.empty()) {
        std::size_t chunk = sim.cfg.byte_pace_us ? 1 : b.size();
        if (sim.cfg.byte_pace_us)
            pace();
        ssize_t w = write(sim.fd, b.data(), chunk);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            line_closed();
        record_sent(b.first(static_cast<std::size_t>(w)));
        b = b.subspan(static_cast<std::size_t>(w));
    }
}

void put(unsigned char b)
{
    put(std::span(&b, 1));
}

void wait_ms(unsigned ms)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    sleep_past(t, ms * std::uint64_t{1000000});
    line_idle = true;
}

void camera_waits(unsigned ms)
{
    note_part("; camera waits " + std::to_string(ms) + " ms");
    wait_ms(ms);
}

void hang_up()
{
    close(sim.fd);
    _exit(0);
}

// Read when the camera sends (the host then waits for it, so a host that
// waits for its answers is seen with the settings it asked under) and when
// the line closes.  A master has no say in the settings, but reading them
// tells what the program on the slave side set.
void look_at_line()
{
    termios t;
    if (!sim.cfg.report_line || tcgetattr(sim.fd, &t) < 0)
        return;
    // A pseudo-terminal keeps 8 data bits and no parity whatever the program
    // asks for: only the speeds and the stop bits tell what it set.
    std::string now = rig::speed_and_stop_bits(t);
    if (now == line_seen)
        return;
    line_seen = now;
    note("line " + now);
    say("line set to " + now);
}

} // namespace camsim::sim
