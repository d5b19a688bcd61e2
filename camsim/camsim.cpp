#include "camsim.h"

#include "io.h"
#include "linesettings.h"
#include "tempdir.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace camsim {

using rig::hex;

namespace {

constexpr unsigned char STX = 0x02, ETX = 0x03, ENQ = 0x05, ACK = 0x06, DC2 = 0x12, NAK = 0x15,
                        ETB = 0x17;

const std::map<std::string, std::size_t> argument_counts{
    {"QR", 0}, {"QE", 0}, {"MP", 0}, {"Eb", 0}, {"EB", 0}, {"DA", 1}, {"DS", 1},
    {"SU", 0}, {"CB", 1}, {"PP", 2}, {"RB", 4}, {"DV", 1}, {"DD", 0},
};

// After the ACK of a speed change the camera needs a moment to switch;
// bytes the host sends sooner are lost.
constexpr double speed_switch_s = 0.5;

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
    default: return hex(b);
    }
}

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// What the camera was asked, in words, for a completed exchange.
std::string describe(const std::string &letters, const bytes &args, const bytes &result,
                     int deleted)
{
    // An empty result: the answer went wrong, and the report says how.
    auto answered = [&](const char *asked) {
        return std::string(asked) +
               (result.empty() ? "" : ": answered " + std::to_string(result.at(0)));
    };
    if (letters == "MP")
        return answered("asked for its picture count");
    if (letters == "RB")
        return answered("asked for its battery level");
    if (letters == "DD")
        return "told to delete every picture: deleted " + std::to_string(deleted);
    if (letters == "QR" || letters == "QE")
        return "told to close the session";
    if (letters == "CB")
        return "told to change speed (byte " + hex(args.at(0)) + ")";
    std::string s = "command " + letters;
    for (auto a : args)
        s += " " + hex(a);
    if (!result.empty()) {
        s += ": answered";
        for (auto r : result)
            s += " " + hex(r);
    }
    return s;
}

// "19200 baud, 7 data bits, odd parity, 2 stop bits"
std::string describe_line(const termios &t)
{
    int rate = rig::baud_rate(cfgetospeed(&t));
    std::string baud = rate < 0 ? "an unusual speed" : std::to_string(rate) + " baud";
    // CS5 to CS8 are 0 to 3 times CS6.
    int size = 5 + static_cast<int>((t.c_cflag & CSIZE) / CS6);
    const char *parity = (t.c_cflag & PARENB) == 0   ? "no"
                         : (t.c_cflag & PARODD) != 0 ? "odd"
                                                     : "even";
    return baud + ", " + std::to_string(size) + " data bits, " + parity + " parity, " +
           ((t.c_cflag & CSTOPB) != 0 ? "2 stop bits" : "1 stop bit");
}

// The simulator process.  Ends when the line is closed on the other side.
class server {
public:
    // The record goes to files in `dir`, written as it happens: the
    // simulator may be killed at any moment.
    server(const camera_config &c, int master, const std::string &dir)
        : cfg(c), fd(master), dir(dir), seen_fd(record("seen")), log_fd(record("transcript")),
          summary_fd(record("summary")), sent_fd(record("sent")), received_fd(record("received")),
          faults_fd(record("faults"))
    {
        save_pictures();
    }

    [[noreturn]] void serve()
    {
        if (cfg.report_line)
            watch_line();
        for (;;) {
            unsigned char b = get();
            if (b == ENQ)
                enquiry();
            else if (b == DC2)
                send_block();
            else if (b == STX)
                receive_frame();
            else
                note("host " + name_of(b));
        }
    }

private:
    camera_config cfg; // its own copy: "DD" empties the camera
    int fd;
    std::string dir;
    int seen_fd, log_fd, summary_fd, sent_fd, received_fd, faults_fd;
    timespec next_byte{};
    bool line_idle = true;
    int frames_received = 0;
    int enquiries = 0, naks_sent = 0, mp_wrong_sent = 0;
    bool mute = false;
    std::uint64_t draws = 0;    // numbers taken from the chaos seed's stream
    bool dirty = false;         // bytes of the camera's own have gone on the line
    bool level_settled = false; // see settle_level_doubt
    bool pushed_back = false;
    unsigned char pushed = 0;
    double switching_until = 0;

    int record(const char *name) const
    {
        int f = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (f < 0)
            _exit(3);
        return f;
    }

    static void append(int f, const std::string &line)
    {
        std::string l = line + "\n";
        if (write(f, l.data(), l.size()) < 0)
            _exit(3);
    }

    // A fact for the record, in a file of its own.
    void set_fact(const char *name, const std::string &value) const
    {
        int f = record(name);
        append(f, value);
        close(f);
    }

    void note(const std::string &line) { append(log_fd, line); }
    void say(const std::string &line) { append(summary_fd, line); }

    void save_pictures() const
    {
        std::string path = dir + "/pictures", count = std::to_string(cfg.pictures);
        int f = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (f < 0 || write(f, count.data(), count.size()) < 0)
            _exit(3);
        close(f);
    }

    [[noreturn]] void finish() { _exit(0); }

    [[noreturn]] void hang_up()
    {
        close(fd);
        finish();
    }

    void push_back(unsigned char b)
    {
        pushed = b;
        pushed_back = true;
    }

    unsigned char get()
    {
        if (pushed_back) {
            pushed_back = false;
            return pushed;
        }
        unsigned char b;
        line_idle = true;
        for (;;) {
            ssize_t n = read(fd, &b, 1);
            if (n == 1) {
                if (write(seen_fd, &b, 1) != 1)
                    _exit(3);
                if (now_s() >= switching_until)
                    break;
                note("host " + name_of(b) + " while the camera changes speed (lost)");
                say("missed a byte sent while it was changing speed");
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            finish(); // EIO: every slave descriptor has been closed
        }
        return b;
    }

    // Each byte leaves when the line would have carried the one before it:
    // a running schedule (so that oversleeping does not add up), started
    // anew whenever the camera has been waiting for the host.
    void pace()
    {
        if (line_idle) {
            clock_gettime(CLOCK_MONOTONIC, &next_byte);
            line_idle = false;
        }
        next_byte.tv_nsec += static_cast<long>(cfg.byte_pace_us) * 1000;
        while (next_byte.tv_nsec >= 1000000000) {
            next_byte.tv_nsec -= 1000000000;
            next_byte.tv_sec++;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_byte, nullptr) == EINTR) {
        }
    }

    void put(const unsigned char *p, std::size_t n)
    {
        if (mute)
            return;
        for (std::size_t done = 0; done < n;) {
            std::size_t chunk = cfg.byte_pace_us ? 1 : n - done;
            if (cfg.byte_pace_us)
                pace();
            ssize_t w = write(fd, p + done, chunk);
            if (w <= 0)
                _exit(4);
            if (write(sent_fd, p + done, static_cast<std::size_t>(w)) != w)
                _exit(3);
            done += static_cast<std::size_t>(w);
        }
    }

    void put(unsigned char b) { put(&b, 1); }
    void put(const bytes &bs) { put(bs.data(), bs.size()); }

    // ---- the line's settings

    // A pty master has no say in the line's settings, but reading them
    // tells what the program on the slave side (a serial driver in an
    // emulator, say) set.  Polled, since no event reports a change; the
    // thread ends with the simulator.
    void watch_line()
    {
        std::thread([this] {
            std::string last;
            for (;;) {
                termios t;
                if (tcgetattr(fd, &t) == 0) {
                    std::string now = describe_line(t);
                    if (now != last) {
                        note("line " + now);
                        say("line set to " + now);
                        last = now;
                    }
                }
                timespec pause{0, 1000000};
                nanosleep(&pause, nullptr);
            }
        }).detach();
    }

    // ---- block transfer, camera to host

    struct frame {
        std::size_t offset, length;
        unsigned char trailer;
    };

    std::vector<frame> plan_frames(const bytes &payload) const
    {
        std::vector<frame> frames;
        std::size_t pos = 0;
        for (std::size_t size : cfg.frame_sizes) {
            size = std::min(size, payload.size() - pos);
            frames.push_back({pos, size, ETB});
            pos += size;
        }
        while (pos < payload.size()) {
            std::size_t size = cfg.frame_size ? std::min(cfg.frame_size, payload.size() - pos)
                                              : payload.size() - pos;
            frames.push_back({pos, size, ETB});
            pos += size;
        }
        if (cfg.empty_last_frame || frames.empty())
            frames.push_back({pos, 0, ETB});
        frames.back().trailer = ETX;
        return frames;
    }

    void send_frame(const bytes &payload, const frame &f, int index, bool first)
    {
        bytes out;
        out.reserve(f.length + 5);
        out.push_back(STX);
        out.push_back(static_cast<unsigned char>(f.length >> 8));
        out.push_back(static_cast<unsigned char>(f.length));
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(f.offset),
                   payload.begin() + static_cast<std::ptrdiff_t>(f.offset + f.length));
        unsigned char trailer = first && cfg.bad_trailer_frames.count(index) ? 0x00 : f.trailer;
        out.push_back(trailer);
        unsigned sum = 0;
        for (std::size_t i = 1; i < out.size(); i++)
            sum += out[i];
        auto check = static_cast<unsigned char>(~sum);
        if (first && cfg.bad_checksum_frames.count(index))
            check = static_cast<unsigned char>(check ^ 0x5A);
        out.push_back(check);
        std::string line = "camera frame " + std::to_string(index) + ", " +
                           std::to_string(f.length) + " bytes, trailer " + name_of(trailer) +
                           ", checksum " + hex(check);
        if (first && cfg.stall_frames.count(index)) {
            out.resize(3 + f.length / 2);
            line += " (stops after " + std::to_string(f.length / 2) + " bytes)";
        }
        note(line);
        put(out);
    }

    void send_block()
    {
        note("host DC2");
        if (cfg.hang_up_on_dc2) {
            note("camera hangs up");
            say("hung up when asked to send a block");
            hang_up();
        }
        if (mute)
            return;
        bytes payload = cfg.payload;
        if (cfg.send_received)
            payload = rig::read_file(dir + "/received");
        std::vector<frame> frames = plan_frames(payload);
        std::vector<int> sendings(frames.size(), 0);
        int leads = 0;
        std::size_t index = 0;
        auto send_next = [&]() {
            if (leads < cfg.wrong_leads) {
                leads++;
                put(0x99);
                note("camera 99 (a wrong lead byte)");
                return;
            }
            send_frame(payload, frames[index], static_cast<int>(index), sendings[index]++ == 0);
        };
        send_next();
        for (;;) {
            unsigned char reply = get();
            if (reply == ACK) {
                note("host ACK");
                if (index + 1 == frames.size()) {
                    say("sent a block of " + std::to_string(payload.size()) + " bytes");
                    return;
                }
                index++;
            } else if (reply == NAK) {
                note("host NAK");
                if (cfg.silent_after_nak) {
                    note("camera falls silent");
                    say("fell silent during a block");
                    mute = true;
                    return;
                }
            } else {
                note("host " + name_of(reply) + " during the transfer");
                say("stopped sending a block: the host went on with something else");
                push_back(reply);
                return;
            }
            send_next();
        }
    }

    // ---- block transfer, host to camera

    void receive_frame()
    {
        unsigned char high = get(), low = get();
        std::size_t length = std::size_t{high} << 8 | low;
        bytes data(length);
        for (auto &d : data)
            d = get();
        unsigned char trailer = get(), check = get();
        unsigned sum = high + low + trailer;
        for (auto d : data)
            sum += d;
        bool right = static_cast<unsigned char>(~sum) == check;
        int index = frames_received++;
        std::string line = "host frame " + std::to_string(index) + ", " + std::to_string(length) +
                           " bytes, trailer " + name_of(trailer) + ", checksum " + hex(check) +
                           (right ? "" : " (wrong)");
        if (!right || cfg.nak_frames.count(index)) {
            put(NAK);
            note(line + "; camera NAK");
            say("refused a frame of " + std::to_string(length) + " bytes");
            return;
        }
        if (!data.empty() && write(received_fd, data.data(), data.size()) != ssize_t(data.size()))
            _exit(3);
        put(ACK);
        note(line + "; camera ACK");
        say(trailer == ETX ? "received the end of a block"
                           : "received a frame of " + std::to_string(length) + " bytes");
    }

    // ---- chaos

    // The reply at `stage` of command `letters` (none for an enquiry) goes
    // wrong, and how; none when it goes right.  A checksum can be wrong
    // only where one is due.  Faults that end a run (silence, a hang-up)
    // are drawn half as often as the others, so that runs get further.
    std::optional<chaos_fault> chaos_draw(reply_to stage, const std::string &letters)
    {
        if (!cfg.chaos || (!cfg.chaos_focus.empty() && letters != cfg.chaos_focus))
            return std::nullopt;
        double u = double(draw() >> 11) / double(std::uint64_t{1} << 53);
        if (u >= cfg.fault_rate)
            return std::nullopt;
        static constexpr std::array kinds{
            chaos_fault::silence,      chaos_fault::hang_up,        chaos_fault::nak,
            chaos_fault::nak,          chaos_fault::stray_before,   chaos_fault::stray_before,
            chaos_fault::stray_after,  chaos_fault::stray_after,    chaos_fault::random_bytes,
            chaos_fault::random_bytes, chaos_fault::wrong_checksum, chaos_fault::wrong_checksum};
        return kinds[draw() % (stage == reply_to::checksum ? kinds.size() : kinds.size() - 2)];
    }

    std::uint64_t draw() { return chaos_number(cfg.chaos_seed, draws++); }

    // One to `most` bytes drawn from the seed.
    bytes own_bytes(unsigned most)
    {
        bytes b(1 + draw() % most);
        for (auto &x : b)
            x = static_cast<unsigned char>(draw());
        return b;
    }

    // Puts what the fault puts on the line in place of `reply` (with the
    // transcript's words for it in *line), names it in the report and the
    // record, and notes bytes of the camera's own.  Returns false when the
    // line is left with nothing the host asked for (the reply is not there).
    bool put_with_fault(chaos_fault f, const bytes &reply, reply_to stage,
                        const std::string &letters, std::string *line)
    {
        bytes own, out;
        std::string what;
        bool reply_sent = false;
        auto record_fault = [&](const std::string &words) {
            const char *where = stage == reply_to::enquiry    ? "the reply to enquiry "
                                : stage == reply_to::checksum ? "the checksum for "
                                                              : "the result of ";
            say("fault in " + (where + (letters.empty() ? std::to_string(enquiries) : letters)) +
                ": " + words);
            // "kind own-bytes stage letters"
            append(faults_fd, std::to_string(static_cast<int>(f)) + " " +
                                  std::to_string(own.size()) + " " +
                                  std::to_string(static_cast<int>(stage)) + " " + letters);
        };
        switch (f) {
        case chaos_fault::nak:
            out = {NAK};
            what = "NAK instead";
            break;
        case chaos_fault::stray_before:
        case chaos_fault::stray_after: {
            own = own_bytes(3);
            bool before = f == chaos_fault::stray_before;
            out = before ? rig::concat({own, reply}) : rig::concat({reply, own});
            what = std::to_string(own.size()) + " byte(s) of its own (" + rig::listed(own) + ") " +
                   (before ? "before" : "after") + " it";
            reply_sent = true;
            break;
        }
        case chaos_fault::wrong_checksum:
            own = {static_cast<unsigned char>(reply.at(0) ^ 0xA5),
                   static_cast<unsigned char>(reply.at(0) ^ 0x5A)};
            out = own;
            what = "a wrong checksum (" + rig::listed(own) + ")";
            break;
        case chaos_fault::random_bytes:
            own = own_bytes(4);
            out = own;
            what = std::to_string(own.size()) + " byte(s) of its own (" + rig::listed(own) +
                   ") instead";
            break;
        case chaos_fault::silence: what = "nothing (silence)"; break;
        case chaos_fault::hang_up:
            note(*line + "; camera hangs up");
            record_fault("hung up");
            hang_up();
        }
        if (!own.empty())
            mark_dirty();
        record_fault(what);
        for (auto b : out)
            *line += "; camera " + hex(b);
        put(out);
        return reply_sent;
    }

    void mark_dirty()
    {
        if (!dirty)
            set_fact("own-bytes", "1");
        dirty = true;
    }

    // Whether the host may have taken a byte of the camera's own for the
    // battery level: decided when the level goes out, or, if it never
    // does, when the host goes on to "DD".
    void settle_level_doubt()
    {
        if (level_settled)
            return;
        level_settled = true;
        set_fact("own-bytes-before-level", dirty ? "1" : "0");
    }

    // ---- commands

    void enquiry()
    {
        if (mute || cfg.silent) {
            note("host ENQ (no answer)");
            say("did not answer an enquiry");
            return;
        }
        if (enquiries++ >= cfg.nak_from &&
            (cfg.nak_enquiries < 0 || naks_sent < cfg.nak_enquiries)) {
            naks_sent++;
            put(cfg.enquiry_reply);
            note("host ENQ, camera " + name_of(cfg.enquiry_reply));
            say("refused an enquiry");
            return;
        }
        std::string line = "host ENQ";
        if (auto f = chaos_draw(reply_to::enquiry, "")) {
            if (!put_with_fault(*f, {ACK}, reply_to::enquiry, "", &line)) {
                note(line);
                return;
            }
        } else {
            put(ACK);
            line += ", camera ACK";
        }
        unsigned char first = get();
        // A new enquiry, or a block asked for (a speed change ends with an
        // enquiry), instead of a command.
        if (first == ENQ || first == DC2) {
            note(line);
            push_back(first);
            return;
        }
        std::string letters{static_cast<char>(first), static_cast<char>(get())};
        auto known = argument_counts.find(letters);
        bytes args(known == argument_counts.end() ? 0 : known->second);
        for (auto &a : args)
            a = get();
        line += "; host " + letters;
        for (auto a : args)
            line += " " + hex(a);
        unsigned sum =
            static_cast<unsigned char>(letters[0]) + static_cast<unsigned char>(letters[1]);
        for (auto a : args)
            sum += a;
        auto check = static_cast<unsigned char>(~sum);
        if (letters == "DD")
            settle_level_doubt(); // a level the host never had from the camera

        if (cfg.hang_up_after.count(letters)) {
            note(line + "; camera hangs up");
            say("hung up when asked " + letters);
            hang_up();
        }
        if (cfg.stop_after.count(letters)) {
            note(line + "; camera falls silent");
            say("fell silent when asked " + letters);
            mute = true;
            return;
        }
        bool wrong = false;
        // Under chaos a reply that never went out is not acknowledged by the
        // host's ACK: the camera does nothing on it.
        bool replied = true;
        if (auto f = chaos_draw(reply_to::checksum, letters)) {
            replied = put_with_fault(*f, {check}, reply_to::checksum, letters, &line);
            wrong = *f == chaos_fault::wrong_checksum;
        } else {
            if (letters == "MP" && (cfg.mp_wrong < 0 || mp_wrong_sent < cfg.mp_wrong)) {
                mp_wrong_sent++;
                check = 0x00;
                wrong = true;
            } else if (cfg.wrong_checksum.count(letters)) {
                mark_dirty();
                put(static_cast<unsigned char>(check ^ 0xA5));
                line += "; camera " + hex(static_cast<unsigned char>(check ^ 0xA5));
                check = static_cast<unsigned char>(check ^ 0x5A);
                wrong = true;
            }
            if (cfg.stray_byte.count(letters)) {
                mark_dirty();
                put(0x55);
                line += "; camera 55 (stray)";
            }
            put(check);
            line += "; camera " + hex(check);
        }

        unsigned char reply = get();
        if (reply != ACK) {
            // The host gave up on this exchange (a wrong checksum): the byte
            // starts whatever it does next.
            note(line + "; host did not acknowledge");
            say("asked " + letters + (wrong ? ", answered with a wrong checksum" : "") +
                ": the host gave up on it");
            push_back(reply);
            return;
        }
        line += "; host ACK";
        if (!replied) {
            note(line + " (ignored: the camera gave no reply to acknowledge)");
            say("asked " + letters + ": the host acknowledged a reply the camera did not give");
            return;
        }
        bytes result;
        int deleted = 0;
        if (letters == "MP")
            result = {static_cast<unsigned char>(cfg.pictures)};
        else if (letters == "RB")
            result = {static_cast<unsigned char>(cfg.battery)};
        else if (letters == "Eb" || letters == "EB")
            result = cfg.eb_result;
        else if (letters == "DS")
            result = cfg.ds_result;
        else if (letters == "SU")
            result = cfg.su_result;
        else if (letters == "DD") {
            deleted = cfg.pictures;
            cfg.pictures = 0;
            save_pictures();
            set_fact("deleted", std::to_string(deleted));
        } else if (letters == "CB")
            switching_until = now_s() + speed_switch_s;

        std::optional<chaos_fault> f;
        if (!result.empty())
            f = chaos_draw(reply_to::result, letters);
        if (f) {
            if (letters == "RB" && *f != chaos_fault::silence && *f != chaos_fault::hang_up) {
                mark_dirty(); // whatever stands where the level is due
                settle_level_doubt();
            }
            put_with_fault(*f, result, reply_to::result, letters, &line);
            note(line);
            say(describe(letters, args, {}, deleted));
            return;
        }
        if (letters == "RB")
            settle_level_doubt();
        for (auto r : result)
            line += "; camera " + hex(r);
        bytes out = result;
        if (auto extra = cfg.send_after.find(letters); extra != cfg.send_after.end()) {
            mark_dirty();
            // In the same write: the bytes are on the line together.
            out.insert(out.end(), extra->second.begin(), extra->second.end());
            line += "; then unasked";
            for (auto b : extra->second)
                line += " " + hex(b);
        }
        put(out);
        note(line);
        say(describe(letters, args, result, deleted));
        if (out.size() > result.size())
            say("sent " + std::to_string(out.size() - result.size()) + " byte(s) unasked");
    }
};

} // namespace

std::uint64_t chaos_number(std::uint64_t seed, std::uint64_t n)
{
    // splitmix64 of the n-th step from the seed: plain 64-bit arithmetic,
    // the same numbers on every machine.
    std::uint64_t z = seed + (n + 1) * 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

camera_config chaos_camera(std::uint64_t seed, camera_config c)
{
    // Drawn from the far end of the seed's stream; the faults take it from
    // the start.
    constexpr std::uint64_t plan = std::uint64_t{1} << 62;
    auto draw = [&](std::uint64_t k) { return chaos_number(seed, plan + k); };
    static constexpr std::array fault_rates{0.0, 0.05, 0.1, 0.2, 0.35, 0.5};
    static constexpr std::array<const char *, 8> focus{"MP", "RB", "DD", "QR", "", "", "", ""};
    c.chaos = true;
    c.chaos_seed = seed;
    c.pictures = draw(0) % 4 == 0 ? 0 : 1 + static_cast<int>(draw(1) % 30);
    // The tool's limit is 60: a quarter of the cameras right at it, a
    // quarter near it, the rest anywhere.
    std::uint64_t b = draw(3);
    switch (draw(2) % 4) {
    case 0: c.battery = static_cast<int>(58 + b % 4); break;
    case 1: c.battery = static_cast<int>(50 + b % 20); break;
    default: c.battery = static_cast<int>(b % 256);
    }
    c.fault_rate = fault_rates[draw(4) % fault_rates.size()];
    c.chaos_focus = focus[draw(5) % focus.size()];
    return c;
}

bytes exchange_bytes(const std::string &letters, const bytes &args)
{
    bytes b{ENQ};
    for (char c : letters)
        b.push_back(static_cast<unsigned char>(c));
    for (unsigned char a : args)
        b.push_back(a);
    b.push_back(ACK);
    return b;
}

camera camera_start(const camera_config &config)
{
    camera cam;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
        rig::fail("pty");
    cam.slave_path = ptsname(master);
    cam.slave = open(cam.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (cam.slave < 0)
        rig::fail("open " + cam.slave_path);
    termios t;
    if (tcgetattr(cam.slave, &t) < 0)
        rig::fail("tcgetattr");
    if (config.line == line_state::raw || !config.stale.empty()) {
        cfmakeraw(&t);
    } else {
        // Everything a set-up must undo: a line that maps CR to NL, obeys
        // XON/XOFF, strips bit 7, echoes and waits for whole lines.
        t.c_iflag = ICRNL | IXON | ISTRIP | BRKINT | IMAXBEL;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
        t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS7 | CREAD | HUPCL;
    }
    if (tcsetattr(cam.slave, TCSANOW, &t) < 0)
        rig::fail("tcsetattr");
    if (!config.stale.empty() &&
        write(master, config.stale.data(), config.stale.size()) != ssize_t(config.stale.size()))
        rig::fail("write");

    cam.dir = rig::make_temp_dir("camsim");

    cam.pid = fork();
    if (cam.pid < 0)
        rig::fail("fork");
    if (cam.pid == 0) {
        close(cam.slave);
        signal(SIGPIPE, SIG_IGN);
        // The camera is not the terminal's: a ^C typed for the program
        // under test (same process group) must not take it away.
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        prctl(PR_SET_TIMERSLACK, 1UL); // keep the pacing close to the line rate
        server(config, master, cam.dir).serve();
    }
    close(master);
    return cam;
}

camera_record camera_stop(camera &cam)
{
    if (cam.slave >= 0)
        close(cam.slave);
    cam.slave = -1;
    // With every slave descriptor closed the simulator reads what is left
    // and then ends; a simulator stuck in a pause is ended after a while.
    int status;
    for (int i = 0; i < 1500 && cam.pid > 0; i++) {
        pid_t r = waitpid(cam.pid, &status, WNOHANG);
        if (r == cam.pid || (r < 0 && errno == ECHILD)) {
            cam.pid = -1;
            break;
        }
        usleep(10000);
    }
    if (cam.pid > 0) {
        kill(cam.pid, SIGKILL);
        waitpid(cam.pid, &status, 0);
        cam.pid = -1;
    }
    camera_record r;
    r.seen = rig::read_file(cam.dir + "/seen");
    r.sent = rig::read_file(cam.dir + "/sent");
    r.received = rig::read_file(cam.dir + "/received");
    r.transcript = rig::read_text(cam.dir + "/transcript");
    r.summary = rig::read_text(cam.dir + "/summary");
    r.pictures_left = atoi(rig::read_text(cam.dir + "/pictures").c_str());
    r.deleted = std::filesystem::exists(cam.dir + "/deleted");
    std::string faults = rig::read_text(cam.dir + "/faults");
    for (std::size_t pos = 0, end; (end = faults.find('\n', pos)) != std::string::npos;
         pos = end + 1) {
        // "kind own-bytes stage letters"
        int kind = 0, stage = 0, letters_at = 0;
        std::size_t own = 0;
        sscanf(faults.c_str() + pos, "%d %zu %d %n", &kind, &own, &stage, &letters_at);
        r.faults.push_back(
            {static_cast<chaos_fault>(kind), own, static_cast<reply_to>(stage),
             faults.substr(pos + std::size_t(letters_at), end - pos - std::size_t(letters_at))});
    }
    // Never settled: the camera lost track of the host, which it does only
    // once bytes of its own are on the line.
    std::string level_doubt = rig::read_text(cam.dir + "/own-bytes-before-level");
    r.own_bytes_before_level = level_doubt.empty() ? std::filesystem::exists(cam.dir + "/own-bytes")
                                                   : level_doubt == "1\n";
    std::error_code ec;
    std::filesystem::remove_all(cam.dir, ec);
    cam.dir.clear();
    return r;
}

} // namespace camsim
