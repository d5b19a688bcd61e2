// The link library against a camera played from the fuzz input (the format
// is in link_ops.h).  The library's line is one end of a socketpair; the
// harness is the camera on the other end.  The library's own calls of
// write, ppoll, close and clock_nanosleep are linked to the wrappers below
// (--wrap), which let the camera hear the host's bytes at once (so that no
// write can fill the line), answer in bursts when the host waits, and turn
// every wait on a silent camera into a deadline that has passed: no input
// makes the harness wait.  link_fail returns to the harness.
//
// After each operation the harness checks what the library promises, from
// the bytes the camera sent and those the host sent back, each host byte
// with how many of the camera's bytes were on the line and how many the
// host had taken off it when it went out.  A question (ENQ, a command's
// letters, the ACK that asks for its result) goes out with everything
// that had come taken off the line, so that its answer is the first byte
// after it; ENQ again, DC2, block_read's NAK and the last byte of each of
// block_write's frames only once the host has also found the line quiet.
// A command asks again only after a reply other than ACK, sends its
// letters after ACK and its ACK after a right checksum, and returns what
// the camera answered; block_read returns the data of whole, right frames,
// one for each ACK from what the host took since its byte before, in
// order and within the capacity; block_write sends its data, framed, and
// stops at the first answer that is not ACK; cam_set_speed gives back a
// line it cannot set up at the new speed.  A failed check aborts;
// AddressSanitizer catches a write past the capacity, MemorySanitizer (the
// msan build) a returned byte that was never stored, and libFuzzer's
// -timeout a wait that does not end.
#include "link_ops.h"
#include "protocol.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(memory_sanitizer)
#define LINK_FUZZ_MSAN 1
#endif
#endif

extern "C" ssize_t __real_write(int fd, const void *buf, std::size_t n);
extern "C" int __real_ppoll(pollfd *fds, nfds_t n, const timespec *timeout,
                            const sigset_t *sigmask);
extern "C" int __real_close(int fd);
extern "C" int __real_clock_nanosleep(clockid_t clock, int flags, const timespec *t,
                                      timespec *left);

using rig::bytes;
// The control bytes as the rigs know them, to check the library against.
using camsim::ACK, camsim::DC2, camsim::ENQ, camsim::ETB, camsim::ETX, camsim::NAK, camsim::STX;

namespace {

// More than any frame with its head; the socket holds this much at once.
constexpr std::size_t script_max = 128 * 1024;
constexpr int line_buffer = 1 << 20;
// The speed code tty_open leaves the library at.
constexpr int speed_in_force = 1;

int report_fd = 2;
pthread_t fuzz_thread; // the one that runs the inputs
std::jmp_buf hook_return;
bool in_operation = false;
int hook_status = 0;
int hook_recovery = 0;

// The line.
int host_fd = -1;   // the library's end
int camera_fd = -1; // the harness's end
bool host_closed = false;
bool camera_shut = false;

// The camera's script: its bytes, and where each burst ends.
std::vector<unsigned char> script;
std::vector<std::size_t> burst_end;
std::size_t next_burst = 0;
bool bursts = false;
bool heard_since_burst = false;
// The camera's bytes that are on the line, in order.
std::size_t delivered = 0;
// Every byte the host sent, and, when it sent it, how many of the
// camera's bytes it had taken off the line (read or discarded), how many
// the camera had delivered, and whether the host had found the line quiet
// since its byte before, taking nothing after that.
std::vector<unsigned char> host;
std::vector<std::size_t> host_taken;
std::vector<std::size_t> host_delivered;
std::vector<bool> host_quiet;
// The host's last wait found the camera silent, with this many of its
// bytes taken; none once the host sends its next byte.
constexpr std::size_t none = SIZE_MAX;
std::size_t silent_at = none;
// What the host had taken when it closed the line.
std::size_t taken_at_close = 0;
// block_write's transfer as it should be sent, and where its frames end.
std::vector<unsigned char> expected;
std::vector<std::size_t> frame_ends;
long library_sleep = 0;

[[noreturn]] void finding(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    dprintf(report_fd, "link harness: %s\n", text);
    abort();
}

std::size_t pending()
{
    int n = 0;
    if (ioctl(host_fd, FIONREAD, &n) < 0)
        finding("FIONREAD on the host's end: %s", strerror(errno));
    return static_cast<std::size_t>(n);
}

std::size_t taken()
{
    return host_closed ? taken_at_close : delivered - pending();
}

void deliver(std::size_t from, std::size_t to)
{
    while (from < to) {
        ssize_t w = __real_write(camera_fd, script.data() + from, to - from);
        if (w <= 0)
            finding("the line took only %zu of the camera's %zu bytes", delivered, to);
        from += static_cast<std::size_t>(w);
        delivered += static_cast<std::size_t>(w);
    }
}

// The camera answers what it heard with its next burst, if it has one.
// false when it stays silent.
bool camera_answers()
{
    if (!bursts || !heard_since_burst || next_burst == burst_end.size())
        return false;
    heard_since_burst = false;
    std::size_t from = next_burst == 0 ? 0 : burst_end[next_burst - 1];
    deliver(from, burst_end[next_burst++]);
    return pending() > 0;
}

// The host's n bytes, each noted with what it had taken off its open line
// and whether the line was quiet: nothing on it, and the camera found
// silent since the host last took a byte, or its end shut (all at once:
// nothing more can come).
void camera_hears(std::size_t n)
{
    const std::size_t on_the_line = pending(), at = delivered - on_the_line;
    const bool quiet = on_the_line == 0 && (camera_shut || silent_at == at);
    unsigned char buf[4096];
    while (n > 0) {
        ssize_t got = read(camera_fd, buf, n < sizeof buf ? n : sizeof buf);
        if (got <= 0)
            finding("the host's bytes did not arrive");
        for (ssize_t i = 0; i < got; i++) {
            host.push_back(buf[i]);
            host_taken.push_back(at);
            host_delivered.push_back(delivered);
            host_quiet.push_back(quiet);
        }
        n -= static_cast<std::size_t>(got);
    }
    heard_since_burst = true;
    silent_at = none;
}

// The camera found silent by a wait of the host's on its open line with
// nothing on it: the host has taken all the camera delivered.
void camera_silent()
{
    silent_at = delivered;
}

bool on_line(int fd)
{
    return fd >= 0 && fd == host_fd && !host_closed;
}

} // namespace

// ---- The library's calls

extern "C" ssize_t __wrap_write(int fd, const void *buf, std::size_t n)
{
    ssize_t w = __real_write(fd, buf, n);
    if (w > 0 && on_line(fd)) {
        int saved = errno;
        camera_hears(static_cast<std::size_t>(w));
        errno = saved;
    }
    return w;
}

namespace {

// The longest wait the library's rules give the camera: the line's
// 5-second deadline, or the time it may be late with a sending.
constexpr time_t longest_wait_s = block_late_seconds > 5 ? block_late_seconds : 5;

bool within_rules(const timespec *timeout)
{
    return timeout != nullptr && (timeout->tv_sec < longest_wait_s ||
                                  (timeout->tv_sec == longest_wait_s && timeout->tv_nsec == 0));
}

} // namespace

// A wait for the camera's bytes when none are on the line: the camera
// answers with its next burst if the host has said something since its
// last one; otherwise it is silent, and the deadline has passed.  Only
// waits the library's rules allow are cut short: a longer or endless wait
// is a hang, and is left to libFuzzer's -timeout.
extern "C" int __wrap_ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *sigmask)
{
    if (n == 1 && fds[0].fd == host_fd && (fds[0].events & POLLIN) != 0 && on_line(host_fd) &&
        !camera_shut && within_rules(timeout) && pending() == 0) {
        int saved = errno;
        bool answered = camera_answers();
        if (!answered)
            camera_silent();
        errno = saved;
        if (!answered) {
            fds[0].revents = 0;
            return 0;
        }
    }
    return __real_ppoll(fds, n, timeout, sigmask);
}

// tty_setup closes a line that is not a terminal, as the socket is not.
extern "C" int __wrap_close(int fd)
{
    if (on_line(fd)) {
        taken_at_close = taken();
        host_closed = true;
    }
    return __real_close(fd);
}

// The camera needs no time to change its speed.  libFuzzer's own threads
// sleep as they always do.
extern "C" int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec *t, timespec *left)
{
    if (!in_operation || pthread_equal(pthread_self(), fuzz_thread) == 0)
        return __real_clock_nanosleep(clock, flags, t, left);
    library_sleep++;
    return 0;
}

void link_fail(int status)
{
    if (!in_operation)
        finding("link_fail(%d) outside an operation", status);
    hook_status = status;
    hook_recovery = link_recovery;
    std::longjmp(hook_return, 1);
}

namespace {

// ---- The checks

unsigned camera_byte(std::size_t at)
{
    if (at >= delivered)
        finding("the host took camera byte %zu of %zu", at, delivered);
    return script[at];
}

std::uint32_t host_sum()
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < host.size(); i++)
        sum += host[i];
    return sum;
}

// Host byte i went out with every byte the camera had delivered taken off
// the line: the first byte the host takes after it is the camera's answer
// to it, not to anything before.
bool drained(std::size_t i)
{
    return host_taken[i] == host_delivered[i];
}

// What the line must have been when a host byte went out: drained, or
// quiet as well (drained, and the camera found silent since).
enum class line_was { drained, quiet };

// Host byte i, `what` (a format and its arguments), went out on the line
// it was due.
__attribute__((format(printf, 3, 4))) void require_line(std::size_t i, line_was due,
                                                        const char *what, ...)
{
    if (due == line_was::quiet ? host_quiet[i] : drained(i))
        return;
    char text[256];
    va_list args;
    va_start(args, what);
    vsnprintf(text, sizeof text, what, args);
    va_end(args);
    finding("%s (host byte %zu, %02X) went out with %zu camera bytes on the line%s", text, i,
            host[i], host_delivered[i] - host_taken[i],
            due == line_was::quiet ? ", or before the line was quiet" : "");
}

// The camera's answer to host byte i, a question: the first of its bytes
// delivered after it, which the host must have read before it went on.
unsigned answer_to(std::size_t i)
{
    std::size_t next = i + 1 < host.size() ? host_taken[i + 1] : taken();
    require_line(i, line_was::drained, "a question");
    if (next <= host_taken[i])
        finding("host byte %zu (%02X) not followed by a read of its answer", i, host[i]);
    return camera_byte(host_taken[i]);
}

// A frame the camera sent whole and right (STX, its length, the data, ETB
// or ETX, the checksum): where its data begins and how long it is.
struct sent_frame {
    std::size_t data;
    std::size_t length;
    bool last; // ETX
};

// A whole, right frame at `at` that ends by `to`.
bool frame_at(std::size_t at, std::size_t to, sent_frame &f)
{
    std::size_t n = camsim::frame_size_at(std::span(script).first(std::min(to, script.size())), at);
    if (n == 0)
        return false;
    unsigned trailer = script[at + n - 2];
    f = {at + 3, n - 5, trailer == ETX};
    return trailer == ETB || trailer == ETX;
}

// Every whole, right frame among the camera's bytes from `from` to `to`.
void frames_between(std::size_t from, std::size_t to, std::vector<sent_frame> &found)
{
    found.clear();
    sent_frame f{};
    for (std::size_t at = from; at + 5 <= to; at++)
        if (frame_at(at, to, f))
            found.push_back(f);
}

// The same length, data and trailer: a copy, for all the reader can tell.
bool alike(const sent_frame &a, const sent_frame &b)
{
    return a.length == b.length && a.last == b.last &&
           std::equal(script.begin() + std::ptrdiff_t(a.data),
                      script.begin() + std::ptrdiff_t(a.data + a.length),
                      script.begin() + std::ptrdiff_t(b.data));
}

// The frame's data is the result's from `at`; a byte never stored is
// caught here by MemorySanitizer, or shows as the harness's fill.
bool data_is(const unsigned char *buf, std::size_t at, const sent_frame &f)
{
    for (std::size_t k = 0; k < f.length; k++)
        if (buf[at + k] != script[f.data + k])
            return false;
    return true;
}

// The ACKs block_read sent, each with the whole, right frames in what the
// host took since its byte before: an ACK accepts one of them.  One taken
// from a span read since an earlier byte would be a frame the camera had
// already been answered for.
struct acknowledged {
    std::vector<std::size_t> acks;
    std::vector<std::vector<sent_frame>> frames;
};

acknowledged acknowledged_frames()
{
    acknowledged a;
    for (std::size_t i = 1; i < host.size(); i++) {
        if (host[i] != ACK)
            continue;
        a.acks.push_back(i);
        a.frames.emplace_back();
        frames_between(host_taken[i - 1], host_taken[i], a.frames.back());
        if (a.frames.back().empty())
            finding("ACK %zu for %zu bytes that hold no whole, right frame (from %zu)", i,
                    host_taken[i] - host_taken[i - 1], host_taken[i - 1]);
    }
    return a;
}

// A result block_read returned: the data of one frame for each ACK, in
// their order, each frame ETB but the last, ETX, and all within `length`.
// The ways the frames can be chosen are followed side by side, by where
// their data ends in the result.
bool result_is_acknowledged(const acknowledged &a, const unsigned char *buf, std::size_t length)
{
    std::vector<char> reach(length + 1, 0), next(length + 1, 0);
    reach[0] = 1;
    bool ended = false;
    for (std::size_t k = 0; k < a.acks.size(); k++) {
        const bool last = k + 1 == a.acks.size();
        std::fill(next.begin(), next.end(), 0);
        for (std::size_t at = 0; at <= length; at++) {
            if (reach[at] == 0)
                continue;
            for (const sent_frame &f : a.frames[k]) {
                if ((f.last && !last) || at + f.length > length || !data_is(buf, at, f))
                    continue;
                if (f.last)
                    ended = ended || at + f.length == length;
                else
                    next[at + f.length] = 1;
            }
        }
        reach.swap(next);
    }
    return ended;
}

// How many frames alike the camera's bytes from `from` to `to` are, back to
// back with nothing else; 0 when they are anything else.
std::size_t alike_frames(std::size_t from, std::size_t to, sent_frame &first)
{
    std::size_t n = 0;
    for (std::size_t at = from; at < to; n++) {
        sent_frame f{};
        if (!frame_at(at, to, f) || (n > 0 && !alike(f, first)))
            return 0;
        if (n == 0)
            first = f;
        at = f.data + f.length + 2;
    }
    return n;
}

// The camera answers each of the reader's requests (DC2, ACK, NAK) with
// one sending, in order, a NAK with the frame it sent last.  Where the host
// took nothing but frames alike after it asked for one of them on a
// drained line (and the frame accepted before it is none like them, whose
// copies could still be coming), the first sendings, as many as that
// request and the NAKs before its ACK, are that frame's: the next ACK can
// accept a new frame only once more than those came.
void check_copies(const acknowledged &a)
{
    for (std::size_t k = 0; k + 1 < a.acks.size(); k++) {
        const std::size_t request = k == 0 ? 0 : a.acks[k - 1];
        sent_frame first{};
        std::size_t came = alike_frames(host_taken[request], host_taken[a.acks[k + 1]], first);
        if (came == 0 || !drained(request))
            continue;
        if (k > 0 && std::any_of(a.frames[k - 1].begin(), a.frames[k - 1].end(),
                                 [&](const sent_frame &f) { return alike(f, first); }))
            continue;
        auto from = host.begin() + std::ptrdiff_t(request);
        auto naks = std::count(from + 1, host.begin() + std::ptrdiff_t(a.acks[k]), NAK);
        std::size_t asked = 1 + static_cast<std::size_t>(naks);
        if (came <= asked)
            finding("ACK %zu accepted a copy: %zu frames alike came, %zu asked for before ACK %zu",
                    a.acks[k + 1], came, asked, a.acks[k]);
    }
}

// block_read: DC2 on a quiet line, then only ACK and NAK, each NAK on a
// quiet line.  A result is the data of the frames acknowledged, ending with
// the one that carried ETX; after a failure, the frames acknowledged were
// ETB frames that fit the capacity.
void check_block_read(bool returned, int result, const unsigned char *buf, int capacity)
{
    if (host.size() == 0 || host[0] != DC2 || !host_quiet[0])
        finding("block_read did not begin with DC2 on a quiet line");
    for (std::size_t i = 1; i < host.size(); i++) {
        if (host[i] != ACK && host[i] != NAK)
            finding("block_read sent %02X", host[i]);
        if (host[i] == NAK)
            require_line(i, line_was::quiet, "block_read's NAK");
    }
    const acknowledged a = acknowledged_frames();
    check_copies(a);
    if (returned && (result < -1 || result > capacity))
        finding("block_read returned %d with a capacity of %d", result, capacity);
    if (returned && result >= 0) {
        if (a.acks.empty() || a.acks.back() + 1 != host.size())
            finding("block_read returned %d, its last byte no ACK", result);
        if (!result_is_acknowledged(a, buf, static_cast<std::size_t>(result)))
            finding("block_read returned %d bytes that are not the data of the %zu frames it "
                    "acknowledged, the last with ETX",
                    result, a.acks.size());
        return;
    }
    // A failure: each ACK accepted a frame with ETB (ETX ends the transfer,
    // which then returns), and the shortest of them fit.
    long least = 0;
    for (std::size_t k = 0; k < a.acks.size(); k++) {
        long shortest = -1;
        for (const sent_frame &f : a.frames[k])
            if (!f.last && (shortest < 0 || static_cast<long>(f.length) < shortest))
                shortest = static_cast<long>(f.length);
        if (shortest < 0)
            finding("block_read %s after ACK %zu accepted its last frame",
                    returned ? "returned -1" : "failed", a.acks[k]);
        least += shortest;
    }
    if (least > capacity)
        finding("acknowledged at least %ld bytes into a capacity of %d", least, capacity);
}

// block_write: what the host sent is a prefix of the data in frames of at
// most 1536 bytes and the closing frame.  Each frame's last byte goes out
// on a quiet line, and its answer is the first byte after it: the writer
// goes on only after ACK, returns len after the closing frame's ACK and -1
// at the first answer that is not ACK.
void check_block_write(bool returned, int result, int len, const unsigned char *data)
{
    expected.clear();
    frame_ends.clear();
    auto add_frame = [](std::span<const unsigned char> part, unsigned char trailer) {
        bytes f = camsim::frame(part, trailer);
        expected.insert(expected.end(), f.begin(), f.end());
        frame_ends.push_back(expected.size());
    };
    for (int sent = 0; sent < len; sent += 1536)
        add_frame({data + sent, static_cast<std::size_t>(len - sent < 1536 ? len - sent : 1536)},
                  ETB);
    add_frame({}, ETX);

    if (host.size() > expected.size())
        finding("block_write sent %zu bytes for %d", host.size(), len);
    for (std::size_t i = 0; i < host.size(); i++)
        if (host[i] != expected[i])
            finding("block_write sent %02X at %zu, not %02X", host[i], i, expected[i]);
    std::size_t whole = 0;
    while (whole < frame_ends.size() && frame_ends[whole] <= host.size())
        whole++;
    for (std::size_t k = 0; k < whole; k++) {
        std::size_t end = frame_ends[k] - 1;
        require_line(end, line_was::quiet, "the end of block_write's frame %zu", k);
        if (frame_ends[k] < host.size() && answer_to(end) != ACK)
            finding("block_write went on after answer %02X to frame %zu", answer_to(end), k);
    }
    const bool cut = whole == 0 || frame_ends[whole - 1] != host.size();
    const std::size_t end = host.size() - 1;
    if (!returned) {
        // Only a camera that does not answer fails the call.
        if (cut || taken() > host_taken[end])
            finding("block_write failed after %zu bytes, %zu frames whole, their answers read",
                    host.size(), whole);
        return;
    }
    if (cut)
        finding("block_write returned %d with frame %zu cut short", result, whole);
    const bool refused = answer_to(end) != ACK;
    if (refused ? result != -1 : (whole != frame_ends.size() || result != (len > 0 ? len : 0)))
        finding("block_write returned %d for %d bytes after %zu of %zu frames%s", result, len,
                whole, frame_ends.size(), refused ? ", the last refused" : "");
}

struct command {
    link_op op;
    const char *letters;
    int success; // what success returns: 0 a value, else that constant
};

// For op_quit_qr onward, in link_op's order.  The letters' argument and
// result bytes are the rigs' account of the camera (protocol.h).
constexpr command commands[] = {
    {op_quit_qr, "QR", 0},      {op_quit_qe, "QE", 0},  {op_picture_count, "MP", 0},
    {op_eb_upper, "Eb", 0},     {op_eb_lower, "EB", 0}, {op_da, "DA", 1},
    {op_ds, "DS", 0},           {op_su, "SU", 0},       {op_set_speed, "CB", 1},
    {op_pp, "PP", 1},           {op_battery, "RB", 0},  {op_dv, "DV", 1},
    {op_delete_all, "DD", ACK},
};

// The table is looked up by position: every operation from op_quit_qr on,
// each in its place.
constexpr bool commands_in_op_order()
{
    for (std::size_t i = 0; i < std::size(commands); i++)
        if (commands[i].op != link_op(op_quit_qr + int(i)))
            return false;
    return std::size(commands) == std::size_t(op_count - op_quit_qr);
}
static_assert(commands_in_op_order(), "commands[] must list link_op's commands in their order");

// The arguments the library must send after the letters.
bytes command_args(const link_call &c)
{
    auto v = static_cast<unsigned>(link_command_value(c));
    switch (c.op) {
    case op_da:
    case op_dv: return {static_cast<unsigned char>(v)};
    case op_ds: return {0x02};
    case op_pp: return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    case op_battery: return {0x05, 0xFF, 0xFE, 0xE6};
    case op_set_speed: return {camsim::speed_byte(link_speed_code(c))};
    default: return {};
    }
}

// One command as the host must send it: its letters and arguments, then
// the ACK, and the checksum the camera must answer them with.
struct expected_command {
    const command &cmd;
    const camsim::command_info &info;
    bytes tail; // letters, arguments, ACK
    unsigned check;
};

expected_command expect_command(const link_call &c)
{
    const command &cmd = commands[c.op - op_quit_qr];
    const camsim::command_info *info = camsim::find_command(cmd.letters);
    if (info == nullptr)
        finding("%s is not a command the rigs know", cmd.letters);
    bytes args = command_args(c);
    if (args.size() != info->arguments)
        finding("%s takes %zu argument bytes, the harness sends %zu", cmd.letters, info->arguments,
                args.size());
    bytes asked(info->letters.begin(), info->letters.end());
    asked.insert(asked.end(), args.begin(), args.end());
    unsigned check = camsim::checksum(asked);
    asked.push_back(ACK);
    return {cmd, *info, asked, check};
}

// What the host's bytes show of the exchange.
struct walked {
    std::size_t ack = 0;     // just past the host's ACK; 0 when it sent none
    int attempts = 0;        // enquiries answered with ACK
    bool asked = false;      // the host stopped after its letters and arguments
    std::size_t enquiry = 0; // where its last enquiry began
};

// An enquiry from `at`: ENQ after ENQ while the camera answers anything
// but ACK, at most 100, each with the line drained, and each after the
// first once the line was quiet.  Returns where it ends.
std::size_t walk_enquiry(const expected_command &e, std::size_t at)
{
    std::size_t enquiry = at;
    while (at < host.size() && host[at] == ENQ) {
        require_line(at, line_was::drained, "ENQ %zu of an enquiry", at - enquiry);
        if (at > enquiry && (answer_to(at - 1) == ACK || !host_quiet[at]))
            finding("ENQ %zu after the camera's ACK, or before the line was quiet", at - enquiry);
        at++;
    }
    if (at - enquiry > 100)
        finding("%zu ENQ in one enquiry", at - enquiry);
    if (at == enquiry)
        finding("%s sent %02X where an enquiry was due", e.cmd.letters, host[at]);
    if (at < host.size() && answer_to(at - 1) != ACK)
        finding("%s went on from an enquiry without its ACK", e.cmd.letters);
    return at;
}

// Only the speed change goes on after its ACK: enquiries at the new speed.
void walk_new_speed(const link_call &c, const expected_command &e, std::size_t at)
{
    if (c.op != op_set_speed)
        finding("%s sent more after its ACK", e.cmd.letters);
    if (host.size() - at > 100)
        finding("%zu ENQ at the new speed", host.size() - at);
    for (; at < host.size(); at++)
        if (host[at] != ENQ)
            finding("cam_set_speed sent %02X at the new speed", host[at]);
}

// The host's bytes: enquiries, each answered by the letters (on a drained
// line) and the arguments, then ACK.  "MP" alone starts again while the
// camera's byte is not 0x62, at most 100 times, on a quiet line.
walked walk_host_bytes(const link_call &c, const expected_command &e)
{
    walked w;
    const std::size_t n = e.tail.size();
    for (std::size_t at = 0; at < host.size();) {
        w.enquiry = at;
        at = walk_enquiry(e, at);
        if (at == host.size())
            break;
        w.attempts++;
        require_line(at, line_was::drained, "%s's letters", e.cmd.letters);
        std::size_t k = 0;
        while (k < n && at < host.size() && host[at] == e.tail[k])
            k++, at++;
        if (k == n)
            w.ack = at;
        if (at == host.size()) {
            w.asked = k == n - 1;
            break;
        }
        if (k == n - 1 && c.op == op_picture_count && host[at] == ENQ) {
            if (answer_to(at - 1) == 0x62 || w.attempts == 100 || !host_quiet[at])
                finding("MP asked again after %02X, attempt %d, %s", answer_to(at - 1), w.attempts,
                        host_quiet[at] ? "on a quiet line" : "before the line was quiet");
            continue;
        }
        if (k < n)
            finding("%s sent %02X at %zu of its letters and arguments", e.cmd.letters, host[at], k);
        walk_new_speed(c, e, at);
        break;
    }
    return w;
}

// What the host acknowledged: the answer to its letters and arguments is
// the checksum, or one stray byte and the checksum right behind it ("MP"
// alone takes only that one byte, and 0x62, or any at the 100th attempt
// once the line was quiet).  The ACK itself goes out on a drained line.
void check_acknowledged_checksum(const link_call &c, const expected_command &e, const walked &w)
{
    const std::size_t asked = w.ack - 2, ack = w.ack - 1;
    const unsigned first = answer_to(asked);
    require_line(ack, line_was::drained, "%s's ACK", e.cmd.letters);
    if (c.op == op_picture_count) {
        if (first != 0x62 && (w.attempts < 100 || !host_quiet[ack]))
            finding("MP acknowledged %02X at attempt %d%s", first, w.attempts,
                    host_quiet[ack] ? "" : ", before the line was quiet");
        return;
    }
    std::size_t from = host_taken[asked];
    if (first != e.check && !(from + 1 < host_taken[ack] && camera_byte(from + 1) == e.check))
        finding("%s acknowledged %02X where its checksum %02X was due", e.cmd.letters, first,
                e.check);
}

// A command that returned without its ACK: -1, after a refused checksum
// (the byte where it was due and the one after it both wrong), or after
// 100 enquiries answered with anything but ACK.  "MP" never gives up
// after its letters on a line that falls quiet.
void check_unacknowledged(const link_call &c, const expected_command &e, const walked &w,
                          int result)
{
    if (result != -1)
        finding("%s returned %d without its ACK", e.cmd.letters, result);
    if (host.size() == 0)
        finding("%s returned -1 without asking", e.cmd.letters);
    std::size_t from = host_taken[host.size() - 1];
    if (w.asked && c.op == op_picture_count)
        finding("MP gave up after its letters");
    if (w.asked &&
        (taken() != from + 2 || camera_byte(from) == e.check || camera_byte(from + 1) == e.check))
        finding("%s gave up on %zu bytes where its checksum %02X was due", e.cmd.letters,
                taken() - from, e.check);
    if (!w.asked && (host.size() - w.enquiry != 100 || answer_to(host.size() - 1) == ACK))
        finding("%s gave up after %zu ENQ", e.cmd.letters, host.size() - w.enquiry);
}

// A success reads the result bytes and returns them (or, for QR and QE,
// the byte that answered the letters; or the command's constant), and
// leaves in link_sum what was sent since the enquiry.
void check_result(const expected_command &e, const walked &w, int result)
{
    std::size_t after_ack = host_taken[w.ack - 1], now = taken();
    if (now != after_ack + e.info.result_bytes)
        finding("%s read %zu bytes after its ACK", e.cmd.letters, now - after_ack);
    if (e.cmd.success != 0) {
        if (result != e.cmd.success)
            finding("%s returned %d", e.cmd.letters, result);
    } else if (e.info.result_bytes == 0) {
        if (result != static_cast<int>(camera_byte(host_taken[w.ack - 2])))
            finding("%s returned %d, not the camera's byte", e.cmd.letters, result);
    } else {
        std::uint32_t value = 0;
        for (std::size_t k = 0; k < e.info.result_bytes; k++)
            value = value << 8 | camera_byte(after_ack + k);
        if (static_cast<int>(value) != result)
            finding("%s returned %d, the camera sent %u", e.cmd.letters, result, value);
    }
    std::uint32_t since_enquiry = 0;
    for (auto b : e.tail)
        since_enquiry += b;
    if (link_sum != since_enquiry)
        finding("%s left link_sum at %u, not %u", e.cmd.letters, link_sum, since_enquiry);
}

// After its ACK, cam_set_speed sets the line up at the new speed.  The
// harness's line is a socket, on which that set-up fails: the library must
// then give the line back, keep the speed in force and return -1.
void check_speed_set_up(bool returned, int result)
{
    if (!host_closed || link_get_fd() != -1)
        finding("cam_set_speed kept a line whose set-up failed");
    if (link_speed != speed_in_force)
        finding("cam_set_speed left link_speed %d after a failed set-up", link_speed);
    if (!returned || result != -1)
        finding("cam_set_speed %s after a failed set-up",
                returned ? "did not return -1" : "failed through link_fail");
}

// A command: the host's bytes, what it acknowledged, and what it returned.
void check_command(const link_call &c, bool returned, int result)
{
    if (c.op == op_set_speed && link_speed_code(c) == speed_in_force) {
        if (!returned || result != 1 || host.size() != 0)
            finding("cam_set_speed to the speed in force did not return 1 at once");
        return;
    }
    const expected_command e = expect_command(c);
    const walked w = walk_host_bytes(c, e);
    if (w.ack > 0)
        check_acknowledged_checksum(c, e, w);
    if (w.ack > 0 && c.op == op_set_speed)
        check_speed_set_up(returned, result);
    if (!returned)
        return;
    if (w.ack == 0)
        check_unacknowledged(c, e, w, result);
    else if (c.op != op_set_speed)
        check_result(e, w, result);
}

// Reads the script out of the input: the camera's bytes, cut at the
// bursts' ends.
void load_script(const unsigned char *data, std::size_t size, bool in_bursts)
{
    script.clear();
    burst_end.clear();
    if (!in_bursts) {
        for (std::size_t i = 0; i < size && i < script_max; i++)
            script.push_back(data[i]);
        return;
    }
    std::size_t at = 0;
    while (at < size && script.size() < script_max) {
        std::size_t n = data[at++];
        if (at < size)
            n = n << 8 | data[at++];
        for (std::size_t k = 0; k < n && at < size && script.size() < script_max; k++)
            script.push_back(data[at++]);
        if (n != link_burst_part)
            burst_end.push_back(script.size());
    }
    // A part whose rest the input lacks ends the burst.
    if (script.size() > (burst_end.empty() ? 0 : burst_end.back()))
        burst_end.push_back(script.size());
}

void open_line()
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
        finding("socketpair: %s", strerror(errno));
    host_fd = ends[0];
    camera_fd = ends[1];
    host_closed = false;
    camera_shut = false;
    // Non-blocking as tty_open leaves the line; the camera's end too, so
    // that a harness fault shows instead of hanging.
    if (fcntl(host_fd, F_SETFL, O_NONBLOCK) < 0 || fcntl(camera_fd, F_SETFL, O_NONBLOCK) < 0)
        finding("fcntl: %s", strerror(errno));
    setsockopt(camera_fd, SOL_SOCKET, SO_SNDBUF, &line_buffer, sizeof line_buffer);
    setsockopt(host_fd, SOL_SOCKET, SO_SNDBUF, &line_buffer, sizeof line_buffer);
}

void close_line()
{
    if (!host_closed)
        __real_close(host_fd);
    __real_close(camera_fd);
    host_fd = camera_fd = -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // libFuzzer may send standard error to /dev/null (-close_fd_mask=2):
    // the library's messages go there, the harness's findings do not.
    report_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (report_fd < 0)
        report_fd = 2;
    signal(SIGPIPE, SIG_IGN);
    fuzz_thread = pthread_self();
    return 0;
}

namespace {

// The camera's side of the line, ready for the call: its first burst on
// the line before the host says anything, or the whole script at once.
void start_camera(const link_call &call)
{
    open_line();
    bursts = call.bursts;
    next_burst = 0;
    heard_since_burst = false;
    delivered = 0;
    host.clear();
    host_taken.clear();
    host_delivered.clear();
    host_quiet.clear();
    silent_at = none;
    taken_at_close = 0;
    library_sleep = 0;
    if (bursts) {
        heard_since_burst = true;
        camera_answers();
        heard_since_burst = false;
    } else {
        deliver(0, script.size());
        shutdown(camera_fd, SHUT_WR);
        camera_shut = true;
    }
}

// Exactly the capacity, and exactly block_write's data, none at all for
// 0: AddressSanitizer sees any byte touched past them.
struct buffers {
    unsigned char *buf;
    int capacity;
    unsigned char *out;
    int len;
};

buffers allocate(const link_call &call)
{
    buffers b{};
    b.capacity = link_capacity(call, script.data(), script.size());
    std::size_t buf_size = b.capacity > 0 ? static_cast<std::size_t>(b.capacity) : 0;
    b.buf = static_cast<unsigned char *>(malloc(buf_size));
    b.len = link_write_length(call);
    b.out = static_cast<unsigned char *>(malloc(b.len > 0 ? static_cast<std::size_t>(b.len) : 0));
    if ((b.buf == nullptr && b.capacity > 0) || (b.out == nullptr && b.len > 0))
        abort();
#ifndef LINK_FUZZ_MSAN
    // Without MemorySanitizer, bytes never stored show as this pattern.
    if (buf_size > 0)
        memset(b.buf, 0xBE, buf_size);
#endif
    for (int i = 0; i < b.len; i++)
        b.out[i] = link_write_byte(i);
    return b;
}

// The state tty_open leaves; returns link_sum as set.
std::uint32_t set_library_state(const link_call &call)
{
    link_set_fd(host_fd);
    link_sum = 0x5A5A0000u + call.value;
    link_recovery = 0;
    link_speed = speed_in_force;
    link_verbose = call.verbose ? 1 : 0;
    link_picture_count = -1;
    link_signal = 0;
    return link_sum;
}

struct outcome {
    bool returned;
    int result;
};

void check_outcome(const link_call &call, const buffers &b, outcome o, std::uint32_t sum_before)
{
    if (!o.returned && hook_status != 1)
        finding("link_fail(%d): the library fails with 1", hook_status);
    if (!o.returned && hook_recovery != 0)
        finding("link_fail with link_recovery set");
    if (link_recovery != 0)
        finding("link_recovery left at %d", link_recovery);
    if (call.op == op_block_read || call.op == op_block_write) {
        if (link_sum != sum_before + host_sum())
            finding("link_sum grew by %u for bytes that add up to %u", link_sum - sum_before,
                    host_sum());
        if (call.op == op_block_read)
            check_block_read(o.returned, o.result, b.buf, b.capacity);
        else
            check_block_write(o.returned, o.result, b.len, b.out);
    } else {
        check_command(call, o.returned, o.result);
    }
    if (library_sleep != 0 && call.op != op_set_speed)
        finding("the library slept");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    unsigned char head[link_head_size] = {};
    std::size_t skip = size < link_head_size ? size : link_head_size;
    memcpy(head, data, skip);
    const link_call call = link_decode_head(head);
    load_script(data + skip, size - skip, call.bursts);

    start_camera(call);
    const buffers b = allocate(call);
    const std::uint32_t sum_before = set_library_state(call);

    // The call, with the hook's link_fail jumping back here: the jump's
    // landing stays in this frame, whose objects have no destructors.
    // Set before the jump and read after it: kept in memory.
    volatile bool returned = false;
    volatile int result = 0;
    in_operation = true;
    if (setjmp(hook_return) == 0) {
        result = link_run(call, b.buf, b.capacity, b.out);
        returned = true;
    }
    in_operation = false;
    check_outcome(call, b, {returned, result}, sum_before);

    free(b.buf);
    free(b.out);
    close_line();
    link_set_fd(-1);
    return 0;
}
