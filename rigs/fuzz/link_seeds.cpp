// link_seeds DIR: seeds for the link harness, made by running each
// operation against the camera simulator and keeping what the camera sent,
// behind the head that chooses the operation (link_ops.h).  Seeds of up to
// 4 KiB go to DIR/fuzz; the larger transfers, too slow to fuzz at the
// library's byte-at-a-time pace, go to DIR/replay, to be run whole.
//
// The library runs in a child on one end of a socketpair, as in the
// harness; this process relays between the other end and the simulator's
// line and notes how many of the camera's bytes had come when each of the
// host's bytes went out, and after which of them the host waited for the
// line.  A seed that replays in bursts is cut there, as the harness
// releases them: what came between the host's first wait after some bytes
// of its own and its next byte is one burst, empty when the camera said
// nothing (block_write waits for the line to be quiet before a frame's
// last byte, with the camera's answer still to come).
#include "camsim.h"
#include "io.h"
#include "link_ops.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using camsim::answer_fault;
using camsim::camera_config;
using camsim::frame_fault;
using rig::bytes;
using rig::pattern;

void link_fail(int status)
{
    _exit(10 + status);
}

namespace {

// In the host's process: where it tells the relay that it waits for the
// line, by how many bytes it had sent then.
int wait_fd = -1;
std::size_t host_sent = 0, wait_told = 0;

} // namespace

extern "C" int __real_clock_nanosleep(clockid_t clock, int flags, const timespec *t,
                                      timespec *left);
extern "C" ssize_t __real_write(int fd, const void *buf, std::size_t n);

// The speed change pauses for a second; the simulator does not need it.
// The simulator's own waits (a late reply) run as they are.
extern "C" int __wrap_clock_nanosleep(clockid_t clock, int flags, const timespec *t, timespec *left)
{
    if (wait_fd >= 0)
        return 0;
    return __real_clock_nanosleep(clock, flags, t, left);
}

extern "C" int __real_ppoll(pollfd *fds, nfds_t n, const timespec *timeout,
                            const sigset_t *sigmask);

extern "C" ssize_t __wrap_write(int fd, const void *buf, std::size_t n)
{
    ssize_t w = __real_write(fd, buf, n);
    if (wait_fd >= 0 && fd == link_fd && w > 0)
        host_sent += static_cast<std::size_t>(w);
    return w;
}

// A wait of the library's for the camera's bytes, the first since the host
// last sent some: the harness releases a burst there.
extern "C" int __wrap_ppoll(pollfd *fds, nfds_t n, const timespec *timeout, const sigset_t *sigmask)
{
    if (wait_fd >= 0 && n == 1 && fds[0].fd == link_fd && (fds[0].events & POLLIN) != 0 &&
        host_sent > wait_told) {
        wait_told = host_sent;
        int saved = errno;
        while (__real_write(wait_fd, &wait_told, sizeof wait_told) < 0 && errno == EINTR) {
        }
        errno = saved;
    }
    return __real_ppoll(fds, n, timeout, sigmask);
}

namespace {

// Larger than any transfer below: the camera's bytes do not depend on it
// while the transfer fits.
constexpr int read_capacity = 1 << 17;

struct exchange {
    bytes sent;                     // every byte the camera sent
    std::vector<std::size_t> heard; // how many had come when each host byte went out
    std::vector<std::size_t> waits; // how many host bytes had gone out at each wait, rising
};

[[noreturn]] void die(const std::string &what)
{
    fprintf(stderr, "link_seeds: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

[[noreturn]] void run_host(int fd, int waits, const link_call &call)
{
    wait_fd = waits;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    link_set_fd(fd);
    link_sum = 0;
    link_recovery = 0;
    link_speed = 1;
    link_verbose = 0;
    int len = link_write_length(call);
    std::vector<unsigned char> buf(read_capacity), data(len > 0 ? std::size_t(len) : 1);
    for (int i = 0; i < len; i++)
        data[std::size_t(i)] = link_write_byte(i);
    link_run(call, buf.data(), read_capacity, data.data());
    _exit(0);
}

exchange record(camera_config config, const link_call &call)
{
    config.line = camsim::line_state::raw;
    camsim::camera cam = camsim::camera_start(config);
    int ends[2], waits[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) < 0)
        die("socketpair");
    if (pipe(waits) < 0)
        die("pipe");
    pid_t host = fork();
    if (host < 0)
        die("fork");
    if (host == 0) {
        close(ends[1]);
        close(waits[0]);
        close(cam.slave);
        run_host(ends[0], waits[1], call);
    }
    close(ends[0]);
    close(waits[1]);

    exchange ex;
    std::size_t came = 0;
    bool camera_open = true;
    unsigned char buf[4096];
    // Each wait comes as the count of host bytes before it, whole: a pipe
    // takes each write of a few bytes at once.
    auto note_waits = [&](bool to_end) {
        std::size_t told[512];
        ssize_t got;
        while ((got = read(waits[0], told, sizeof told)) > 0 || (got < 0 && errno == EINTR)) {
            for (ssize_t i = 0; i < got / ssize_t(sizeof told[0]); i++)
                ex.waits.push_back(told[i]);
            if (!to_end)
                return;
        }
    };
    for (;;) {
        pollfd fds[3] = {
            {camera_open ? cam.slave : -1, POLLIN, 0}, {ends[1], POLLIN, 0}, {waits[0], POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        // The camera's bytes first: those that are there came before the
        // host's.
        if (fds[0].revents != 0) {
            ssize_t got = read(cam.slave, buf, sizeof buf);
            if (got > 0) {
                came += std::size_t(got);
                rig::write_all(ends[1], {buf, std::size_t(got)});
                continue;
            }
            if (got < 0 && errno == EAGAIN)
                continue;
            // The camera hung up: so does the line.
            camera_open = false;
            shutdown(ends[1], SHUT_WR);
            continue;
        }
        if (fds[2].revents != 0)
            note_waits(false);
        if (fds[1].revents == 0)
            continue;
        ssize_t got = read(ends[1], buf, sizeof buf);
        if (got <= 0)
            break; // the host is done
        for (ssize_t i = 0; i < got; i++)
            ex.heard.push_back(came);
        // A camera that hung up loses the host's bytes.
        if (camera_open)
            rig::write_all(cam.slave, {buf, std::size_t(got)});
    }
    close(ends[1]);
    int status;
    waitpid(host, &status, 0);
    note_waits(true);
    close(waits[0]);
    camsim::camera_record r = camsim::camera_stop(cam);
    ex.sent = r.sent;
    if (came > ex.sent.size())
        throw std::runtime_error("the simulator's record lacks bytes it sent");
    return ex;
}

std::string out_dir;
int seeds = 0;

constexpr std::size_t fuzz_max_len = 4096;

void save(const std::string &name, const bytes &contents)
{
    std::string path = out_dir + (contents.size() <= fuzz_max_len ? "/fuzz/" : "/replay/") + name;
    if (!rig::write_file(path, contents))
        die(path);
    seeds++;
}

// Both forms of one exchange: all at once, and in bursts.
void save_both(const std::string &name, link_call call, const exchange &ex)
{
    bytes whole(link_head_size);
    call.bursts = false;
    link_encode_head(call, whole.data());
    whole.insert(whole.end(), ex.sent.begin(), ex.sent.end());
    save(name, whole);

    bytes cut(link_head_size);
    call.bursts = true;
    link_encode_head(call, cut.data());
    // A burst longer than link_burst_part goes in parts.
    auto burst = [&](std::size_t from, std::size_t to) {
        for (;;) {
            std::size_t n = std::min(to - from, link_burst_part);
            cut.push_back(static_cast<unsigned char>(n >> 8));
            cut.push_back(static_cast<unsigned char>(n));
            cut.insert(cut.end(), ex.sent.begin() + std::ptrdiff_t(from),
                       ex.sent.begin() + std::ptrdiff_t(from + n));
            from += n;
            if (n < link_burst_part)
                return;
        }
    };
    // The first burst is what is on the line at the start; each wait then
    // releases what came until the host's next byte.  What came after the
    // host's last wait is a burst of its own, for a wait that may follow.
    auto came_before = [&](std::size_t host_byte) {
        return host_byte < ex.heard.size() ? ex.heard[host_byte] : ex.sent.size();
    };
    std::size_t from = came_before(0);
    burst(0, from);
    for (std::size_t w : ex.waits) {
        burst(from, came_before(w));
        from = came_before(w);
    }
    if (from < ex.sent.size())
        burst(from, ex.sent.size());
    save(name + "-bursts", cut);
}

link_call call_of(int op, int choice = 0, unsigned value = 0)
{
    return {op, false, false, choice, value};
}

// Lying cameras, kept to the faults the library's camera model allows:
// late and doubled replies, stray and damaged bytes, in commands and in
// blocks.
constexpr std::uint64_t chaos_seeds[] = {1, 2, 3, 4, 5, 6};

// `call` against each lying camera made from `base`, saved as
// prefix-chaosN.
void save_chaos(const std::string &prefix, const link_call &call, camera_config base = {})
{
    base.chaos_in_model = true;
    for (std::uint64_t seed : chaos_seeds)
        save_both(prefix + "-chaos" + std::to_string(seed), call,
                  record(camsim::chaos_camera(seed, base), call));
}

// A block of 300 bytes in three frames, the first sending of frame
// `index` with `fault` (and its rest held until the host answers).
camera_config faulty_block(unsigned pattern_seed, int index, frame_fault fault,
                           bool hold_rest = false)
{
    return {.payload = pattern(300, pattern_seed),
            .frame_sizes = {100, 100},
            .frame_faults = {{index, fault}},
            .hold_rest = hold_rest};
}

void block_reads()
{
    const struct {
        const char *name;
        camera_config config;
        std::vector<int> choices;
        unsigned value = 200; // the capacity cap_free gives, cap_small 2 + 200 % 16
    } cases[] = {
        {"one-frame", {.payload = {0x41, 0x42}}, {cap_total, cap_total_less, cap_one, cap_64k}},
        {"no-room", {.payload = {0x41, 0x42}}, {cap_free}, 0},
        {"two-frames",
         {.payload = pattern(150, 1), .frame_sizes = {100}},
         {cap_total, cap_total_less, cap_first_frame, cap_first_less, cap_small}},
        {"empty-last",
         {.payload = pattern(150, 2), .frame_sizes = {100, 50}, .empty_last_frame = true},
         {cap_total, cap_total_less}},
        {"empty", {}, {cap_total, cap_one}},
        {"bad-checksum", faulty_block(3, 1, frame_fault::bad_checksum), {cap_64k, cap_free}},
        {"bad-trailer", faulty_block(4, 0, frame_fault::bad_trailer), {cap_64k}},
        {"wrong-leads",
         {.payload = pattern(300, 5), .frame_sizes = {100, 100}, .wrong_leads = 3},
         {cap_64k, cap_total}},
        {"hundred-wrong-leads", {.payload = pattern(10, 6), .wrong_leads = 100}, {cap_64k}},
        {"stall",
         {.payload = pattern(200, 7), .frame_faults = {{0, frame_fault::cut_short}}},
         {cap_64k, cap_first_frame}},
        {"largest-frame", {.payload = pattern(65535, 8)}, {cap_total, cap_total_less, cap_64k}},
        {"64k-in-frames",
         {.payload = pattern(65536, 9), .frame_size = 1536},
         {cap_64k, cap_64k_less}},
        // A sending the reader must find in what it reads until the line
        // is quiet, or tell from a copy.
        {"flipped-stx", faulty_block(10, 1, frame_fault::flipped_stx), {cap_64k, cap_total}},
        {"stray-after", faulty_block(11, 0, frame_fault::stray_after), {cap_64k}},
        {"stray-before-held", faulty_block(12, 1, frame_fault::stray_before, true), {cap_64k}},
        {"late", faulty_block(13, 1, frame_fault::late), {cap_64k}},
        // Later than the reader's read: the frame comes after its NAK,
        // and the copy it asked for behind it.
        {"very-late", faulty_block(14, 1, frame_fault::very_late), {cap_64k, cap_total}},
        {"very-late-last",
         {.payload = pattern(150, 15),
          .frame_sizes = {100},
          .frame_faults = {{1, frame_fault::very_late}}},
         {cap_64k}},
    };
    for (const auto &c : cases) {
        exchange ex = record(c.config, call_of(op_block_read, 0));
        for (int choice : c.choices) {
            link_call call = call_of(op_block_read, choice, c.value);
            save_both(std::string("read-") + c.name + "-cap" + std::to_string(choice), call, ex);
        }
    }
    save_chaos("read", call_of(op_block_read, cap_64k),
               {.payload = pattern(1200, 16), .frame_size = 300});
}

void block_writes()
{
    const struct {
        const char *name;
        camera_config config;
        int len;
    } cases[] = {
        {"empty", {}, 0},
        {"one", {}, 1},
        {"one-frame", {}, 1536},
        {"two-frames", {}, 2000},
        {"negative", {}, -5},
        {"first-refused", {.answer_faults = {{0, answer_fault::nak}}}, 3000},
        {"close-refused", {.answer_faults = {{1, answer_fault::nak}}}, 100},
        // What comes behind an answer is no answer to the next frame.
        {"ack-twice", {.answer_faults = {{0, answer_fault::twice}}}, 2000},
        {"stray-after-ack", {.answer_faults = {{0, answer_fault::stray_after}}}, 2000},
        {"late-ack", {.answer_faults = {{0, answer_fault::late}}}, 2000},
        {"very-late-ack", {.answer_faults = {{1, answer_fault::very_late}}}, 2000},
    };
    auto write_call = [](int len) {
        return call_of(op_block_write, len < 0 ? 1 : 0, unsigned(std::abs(len)));
    };
    for (const auto &c : cases) {
        link_call call = write_call(c.len);
        save_both(std::string("write-") + c.name, call, record(c.config, call));
    }
    save_chaos("write", write_call(2000));
}

void commands()
{
    const char *names[op_count] = {"",   "",   "qr", "qe", "mp", "eb", "eb0", "da",
                                   "ds", "su", "cb", "pp", "rb", "dv", "dd"};
    for (int op = op_quit_qr; op < op_count; op++) {
        // The value 0x0105: DA and DV send 05, PP 01 05; the speed code
        // from choice 3 is 2.
        link_call call = call_of(op, 3, 0x0105);
        save_both(std::string("cmd-") + names[op], call, record({}, call));
    }
    const struct {
        const char *name;
        int op;
        camera_config config;
    } faults[] = {
        {"rb-wrong-checksum", op_battery, {.wrong_checksum = {"RB"}}},
        {"qr-wrong-checksum", op_quit_qr, {.wrong_checksum = {"QR"}}},
        {"ds-stray", op_ds, {.stray_byte = {"DS"}}},
        {"dd-naks", op_delete_all, {.nak_enquiries = 3}},
        {"su-refused", op_su, {.nak_enquiries = -1}},
        {"su-all-ones", op_su, {.su_result = {0xFF, 0xFF, 0xFF, 0xFF}}},
        {"mp-wrong", op_picture_count, {.mp_wrong = 2}},
        {"mp-always-wrong", op_picture_count, {.mp_wrong = -1}},
        {"eb-unasked", op_eb_upper, {.send_after = {{"Eb", {0x01, 0x02, 0x03}}}}},
        // A reply twice or late: the host takes the first, and asks its
        // next question only with the line drained.
        {"ds-enquiry-twice", op_ds, {.twice = {"enquiry:0"}}},
        {"rb-checksum-twice", op_battery, {.twice = {"RB:checksum"}}},
        {"mp-checksum-twice", op_picture_count, {.twice = {"MP:checksum"}}},
        {"mp-wrong-twice", op_picture_count, {.mp_wrong = 1, .twice = {"MP:checksum"}}},
        {"eb-result-twice", op_eb_upper, {.twice = {"Eb:result"}}},
        {"dd-enquiry-late", op_delete_all, {.late_ms = {{"enquiry:0", camsim::late_answer_ms}}}},
        {"su-checksum-late", op_su, {.late_ms = {{"SU:checksum", camsim::late_answer_ms}}}},
    };
    for (const auto &f : faults) {
        link_call call = call_of(f.op, 3, 0x0105);
        save_both(std::string("cmd-") + f.name, call, record(f.config, call));
    }
    for (int op : {op_battery, op_picture_count})
        save_chaos(std::string("cmd-") + names[op], call_of(op, 3, 0x0105));
    for (int choice : {0, 2, 4, 5, 6, 10}) { // codes -1, 1, 3, 4, 5, 9
        link_call call = call_of(op_set_speed, choice, 0);
        save_both("cmd-cb-code" + std::to_string(link_speed_code(call)), call, record({}, call));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: link_seeds DIR\n");
        return 2;
    }
    out_dir = argv[1];
    // A host that has finished closes its end while the camera may still
    // be talking: the write fails (and is let go) instead of killing us.
    signal(SIGPIPE, SIG_IGN);
    for (const char *sub : {"/fuzz", "/replay"})
        if (mkdir((out_dir + sub).c_str(), 0755) < 0 && errno != EEXIST)
            die(out_dir + sub);
    // The library's messages about the faulty exchanges are expected.
    int null = open("/dev/null", O_WRONLY);
    int saved_err = dup(2);
    if (null < 0 || saved_err < 0 || dup2(null, 2) < 0)
        die("/dev/null");
    try {
        block_reads();
        block_writes();
        commands();
    } catch (const std::exception &e) {
        dup2(saved_err, 2);
        fprintf(stderr, "link_seeds: %s\n", e.what());
        return 1;
    }
    dup2(saved_err, 2);
    fprintf(stderr, "link_seeds: %d seeds in %s\n", seeds, out_dir.c_str());
    return 0;
}
