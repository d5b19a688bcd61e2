/*
 * Plays the camera in a forked child that owns the master side of a pseudo-terminal, while the
 * test process keeps the slave. camera_start makes the pair, sets it raw and forks; the child
 * loops in serve(), where the lead byte picks a command exchange, a block sent to the host or a
 * frame received from it. Line input passes through get() and output through put(), which also
 * copy the traffic to files in a directory both processes know. camera_stop closes the slave,
 * waits for the child to end and only then reads those files, so it must come last.
 */
#include "camsim.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace qvtest {

namespace {

constexpr unsigned char STX = 0x02, ETX = 0x03, ENQ = 0x05, ACK = 0x06, DC2 = 0x12, NAK = 0x15,
                        ETB = 0x17;

// Argument bytes that follow each pair of letters. Letters not listed count as having none, so a
// byte sent after them is taken as the host's reply to the checksum.
const std::map<std::string, std::size_t> argument_counts{
    {"QR", 0}, {"QE", 0}, {"MP", 0}, {"Eb", 0}, {"EB", 0}, {"DA", 1}, {"DS", 1},
    {"SU", 0}, {"CB", 1}, {"PP", 2}, {"RB", 4}, {"DV", 1}, {"DD", 0},
};

std::string hex(unsigned char b)
{
    char buf[4];
    snprintf(buf, sizeof buf, "%02X", b);
    return buf;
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
    default: return hex(b);
    }
}

// The simulator process.  Ends when the line is closed on the other side.
class server {
public:
    // The record goes to files in `dir`, written as it happens: the
    // simulator may be killed at any moment.
    server(const camera_config &c, int master, const std::string &dir)
        : cfg(c), fd(master), dir(dir), seen_fd(record("seen")), log_fd(record("transcript")),
          sent_fd(record("sent")), received_fd(record("received"))
    {
    }

    [[noreturn]] void serve()
    {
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
    int seen_fd, log_fd, sent_fd, received_fd;
    // Absolute monotonic time of the last scheduled byte; it means something only while line_idle
    // is false.
    timespec next_byte{};
    bool line_idle = true;
    // Counts refused frames too, so a resend has a new index: with nak_frames {0} the first frame
    // is refused and its resend, index 1, passes.
    int frames_received = 0;
    int naks_sent = 0, mp_wrong_sent = 0;
    // Stays set once set: put() then drops its output, while get() goes on reading and recording.
    bool mute = false;
    // Room for a single byte, to be taken by get() before another is pushed back.
    bool pushed_back = false;
    unsigned char pushed = 0;

    int record(const char *name) const
    {
        return open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
    }

    // Unbuffered, with one write for a whole line, so a kill loses nothing already noted. Exit
    // status 3 stands for a record that can't be written, 4 for a failed write to the line.
    void note(const std::string &line)
    {
        std::string l = line + "\n";
        if (write(log_fd, l.data(), l.size()) < 0)
            _exit(3);
    }

    // _exit, since exit() would run the handlers and flush the stdio buffers that the fork copied
    // from the test process.
    [[noreturn]] void finish() { _exit(0); }

    void push_back(unsigned char b)
    {
        pushed = b;
        pushed_back = true;
    }

    // Blocks until the host sends a byte. A pushed-back byte was recorded when first read, so it
    // returns early and is not entered in "seen" twice.
    unsigned char get()
    {
        if (pushed_back) {
            pushed_back = false;
            return pushed;
        }
        unsigned char b;
        // Waiting for the host ends the running schedule; the next pace() starts from the current
        // time.
        line_idle = true;
        for (;;) {
            ssize_t n = read(fd, &b, 1);
            if (n == 1)
                break;
            if (n < 0 && errno == EINTR)
                continue;
            finish(); // EIO: every slave descriptor has been closed
        }
        if (write(seen_fd, &b, 1) != 1)
            _exit(3);
        return b;
    }

    // Each byte leaves when the line would have carried the one before it:
    // a running schedule (so that oversleeping does not add up), started
    // anew whenever the camera has been waiting for the host.
    void pace()
    {
        // The first byte after a wait is also delayed by one full period, because the period is
        // added to the time taken here.
        if (line_idle) {
            clock_gettime(CLOCK_MONOTONIC, &next_byte);
            line_idle = false;
        }
        // Carry into seconds: at 1042 us a byte, 999500000 ns becomes 1000542000, which is stored
        // as one second more and 542000 ns.
        next_byte.tv_nsec += static_cast<long>(cfg.byte_pace_us) * 1000;
        while (next_byte.tv_nsec >= 1000000000) {
            next_byte.tv_nsec -= 1000000000;
            next_byte.tv_sec++;
        }
        // The deadline is absolute, so an interrupted sleep is simply repeated, and one already
        // past returns at once and lets a late sender catch up. The call returns its error instead
        // of setting errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next_byte, nullptr) == EINTR) {
        }
    }

    void put(const unsigned char *p, std::size_t n)
    {
        if (mute)
            return;
        for (std::size_t done = 0; done < n;) {
            // Paced output goes byte by byte so that each has its own deadline; otherwise the rest
            // is offered at once and the loop handles short writes.
            std::size_t chunk = cfg.byte_pace_us ? 1 : n - done;
            if (cfg.byte_pace_us)
                pace();
            ssize_t w = write(fd, p + done, chunk);
            if (w <= 0)
                _exit(4);
            // Only what the line accepted is recorded; the size of this file becomes bytes_sent.
            if (write(sent_fd, p + done, static_cast<std::size_t>(w)) != w)
                _exit(3);
            done += static_cast<std::size_t>(w);
        }
    }

    void put(unsigned char b) { put(&b, 1); }
    void put(const bytes &bs) { put(bs.data(), bs.size()); }

    // ---- block transfer, camera to host

    struct frame {
        std::size_t offset, length;
        unsigned char trailer;
    };

    // Cuts the payload into consecutive frames: first the listed sizes, then frame_size for the
    // rest. Ten bytes with sizes {4, 0} and frame_size 4 give lengths 4, 0, 4 and 2, the last one
    // ending in ETX.
    std::vector<frame> plan_frames(const bytes &payload) const
    {
        std::vector<frame> frames;
        std::size_t pos = 0;
        for (std::size_t size : cfg.frame_sizes) {
            // Clipping keeps pos within the payload, so the subtraction can't wrap; sizes listed
            // beyond its end become empty frames.
            size = std::min(size, payload.size() - pos);
            frames.push_back({pos, size, ETB});
            pos += size;
        }
        while (pos < payload.size()) {
            // A frame_size of 0 puts all that remains into one frame.
            std::size_t size = cfg.frame_size ? std::min(cfg.frame_size, payload.size() - pos)
                                              : payload.size() - pos;
            frames.push_back({pos, size, ETB});
            pos += size;
        }
        // An empty payload still gets one empty frame, which back() below and send_block's
        // frames[index] rely on.
        if (cfg.empty_last_frame || frames.empty())
            frames.push_back({pos, 0, ETB});
        frames.back().trailer = ETX;
        return frames;
    }

    // The faults apply only when `first` is set, so a frame asked for again goes out intact.
    void send_frame(const bytes &payload, const frame &f, int index, bool first)
    {
        bytes out;
        out.reserve(f.length + 5);
        out.push_back(STX);
        // Length in two bytes, high byte first: 300 goes as 01 2C. The field can express at most
        // 65535.
        out.push_back(static_cast<unsigned char>(f.length >> 8));
        out.push_back(static_cast<unsigned char>(f.length));
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(f.offset),
                   payload.begin() + static_cast<std::ptrdiff_t>(f.offset + f.length));
        // Chosen before the sum is taken, so a bad trailer still comes with a checksum that
        // matches it.
        unsigned char trailer = first && cfg.bad_trailer_frames.count(index) ? 0x00 : f.trailer;
        out.push_back(trailer);
        // The checksum is the complement of the low byte of the sum, without STX. One data byte 41
        // with ETX: 00+01+41+03 = 45, so BA is sent.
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
        // Keeps STX, the length and half the data, dropping trailer and checksum: a 10-byte frame
        // stops after 8 bytes on the line, with the host still expecting the rest.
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
            close(fd);
            finish();
        }
        if (mute)
            return;
        bytes payload = cfg.payload;
        if (cfg.send_received)
            payload = read_file(dir + "/received");
        std::vector<frame> frames = plan_frames(payload);
        // How often each frame has been sent; zero marks the first sending, the one that may carry
        // a fault.
        std::vector<int> sendings(frames.size(), 0);
        int leads = 0;
        std::size_t index = 0;
        auto send_next = [&]() {
            // A wrong lead byte takes the place of a whole frame and leaves index and sendings
            // alone, so after a NAK the frame still counts as unsent.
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
                if (index + 1 == frames.size())
                    return;
                // Only an ACK moves on; after a NAK the index stays and the same frame is sent
                // again.
                index++;
            } else if (reply == NAK) {
                note("host NAK");
                if (cfg.silent_after_nak) {
                    note("camera falls silent");
                    mute = true;
                    return;
                }
            } else {
                note("host " + name_of(reply) + " during the transfer");
                // Anything else ends the transfer, and serve() takes the byte as the start of
                // something new.
                push_back(reply);
                return;
            }
            send_next();
        }
    }

    // ---- block transfer, host to camera

    void receive_frame()
    {
        // Each initializer is complete before the next begins, so the high byte is surely read
        // first. STX was already consumed by serve().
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
        // A refused frame is not stored, so its resend doesn't put the data into "received" twice.
        if (!right || cfg.nak_frames.count(index)) {
            put(NAK);
            note(line + "; camera NAK");
            return;
        }
        // Stored before the ACK, so data the host sees acknowledged is already in the record.
        if (!data.empty() && write(received_fd, data.data(), data.size()) != ssize_t(data.size()))
            _exit(3);
        put(ACK);
        note(line + "; camera ACK");
    }

    void enquiry()
    {
        if (mute || cfg.silent) {
            note("host ENQ (no answer)");
            return;
        }
        // Counted over the whole run: with 2, the first two enquiries answered get NAK and later
        // ones ACK.
        if (cfg.nak_enquiries < 0 || naks_sent < cfg.nak_enquiries) {
            naks_sent++;
            put(NAK);
            note("host ENQ, camera NAK");
            return;
        }
        put(ACK);
        unsigned char first = get();
        if (first == ENQ) { // a new enquiry instead of a command
            note("host ENQ, camera ACK");
            push_back(first);
            return;
        }
        std::string letters{static_cast<char>(first), static_cast<char>(get())};
        auto known = argument_counts.find(letters);
        bytes args(known == argument_counts.end() ? 0 : known->second);
        for (auto &a : args)
            a = get();
        // The line is gathered here and noted when the exchange ends. If the host closes the line
        // midway, get() exits and only "seen" shows these bytes.
        std::string line = "host ENQ, camera ACK; host " + letters;
        for (auto a : args)
            line += " " + hex(a);
        // Letters and arguments summed, then complemented: "MP" is 4D+50 = 9D, so 62 is due. The
        // casts keep letters above 7F from being added as negative numbers.
        unsigned sum =
            static_cast<unsigned char>(letters[0]) + static_cast<unsigned char>(letters[1]);
        for (auto a : args)
            sum += a;
        auto check = static_cast<unsigned char>(~sum);

        // The arguments have been read by now, so this fault and the next strike where the
        // checksum is due.
        if (cfg.hang_up_after.count(letters)) {
            note(line + "; camera hangs up");
            close(fd);
            finish();
        }
        if (cfg.stop_after.count(letters)) {
            note(line + "; camera falls silent");
            mute = true;
            return;
        }
        if (letters == "MP" && (cfg.mp_wrong < 0 || mp_wrong_sent < cfg.mp_wrong)) {
            mp_wrong_sent++;
            check = 0x00;
        } else if (cfg.wrong_checksum.count(letters)) {
            // XOR with a nonzero value can't give back the right checksum, and the two masks
            // differ: for 62 the host gets C7, then 38.
            put(static_cast<unsigned char>(check ^ 0xA5));
            line += "; camera " + hex(static_cast<unsigned char>(check ^ 0xA5));
            check = static_cast<unsigned char>(check ^ 0x5A);
        }
        if (cfg.stray_byte.count(letters)) {
            put(0x55);
            line += "; camera 55 (stray)";
        }
        put(check);
        line += "; camera " + hex(check);

        unsigned char reply = get();
        if (reply != ACK) {
            // The host gave up on this exchange (a wrong checksum): the byte
            // starts whatever it does next.
            note(line + "; host did not acknowledge");
            push_back(reply);
            return;
        }
        line += "; host ACK";
        // Stays empty for commands without a result, and put() then sends nothing. "DD" empties
        // the camera only here, after the host's ACK, so an unacknowledged one leaves the
        // pictures.
        bytes result;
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
        else if (letters == "DD")
            cfg.pictures = 0;
        put(result);
        for (auto r : result)
            line += "; camera " + hex(r);
        note(line);
    }
};

} // namespace

// The last ACK is the host's answer to the checksum; what the camera sends is not included. "DA"
// with argument 01 gives 05 44 41 01 06.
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
        throw std::runtime_error(std::string("pty: ") + strerror(errno));
    cam.slave_path = ptsname(master);
    // Held open so that a program closing its own descriptor doesn't end the simulator between two
    // opens.
    cam.slave = open(cam.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (cam.slave < 0)
        throw std::runtime_error("open " + cam.slave_path + ": " + strerror(errno));
    // Raw from the start: a pty echoes by default.
    termios t;
    tcgetattr(cam.slave, &t);
    cfmakeraw(&t);
    tcsetattr(cam.slave, TCSANOW, &t);
    cam.dir = temp_dir();

    cam.pid = fork();
    if (cam.pid < 0)
        throw std::runtime_error("fork");
    if (cam.pid == 0) {
        // A copy left open in the child would keep the line alive, and get() would never see the
        // end of it.
        close(cam.slave);
        signal(SIGPIPE, SIG_IGN);
        prctl(PR_SET_TIMERSLACK, 1UL); // keep the pacing close to the line rate
        server(config, master, cam.dir).serve();
    }
    // Leaves the child as the master's owner, so its close() really hangs up the line.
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
    // Up to 500 waits of 10 ms, about 5 s, before the child is killed.
    for (int i = 0; i < 500; i++) {
        if (waitpid(cam.pid, &status, WNOHANG) == cam.pid) {
            cam.pid = -1;
            break;
        }
        usleep(10000);
    }
    if (cam.pid > 0) {
        kill(cam.pid, SIGKILL);
        // Reaps the killed child, so nothing is still writing when the files are read below.
        waitpid(cam.pid, &status, 0);
        cam.pid = -1;
    }
    camera_record r;
    r.seen = read_file(cam.dir + "/seen");
    r.bytes_sent = read_file(cam.dir + "/sent").size();
    r.received = read_file(cam.dir + "/received");
    bytes t = read_file(cam.dir + "/transcript");
    r.transcript.assign(t.begin(), t.end());
    return r;
}

} // namespace qvtest
