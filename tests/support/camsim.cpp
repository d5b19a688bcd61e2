#include "camsim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace qvtest {

namespace {

constexpr unsigned char STX = 0x02, ETX = 0x03, ENQ = 0x05, ACK = 0x06, DC2 = 0x12, NAK = 0x15,
                        ETB = 0x17;

const std::map<std::string, std::size_t> argument_counts{
    {"QR", 0}, {"QE", 0}, {"MP", 0}, {"Eb", 0}, {"EB", 0}, {"DA", 1},
    {"DS", 1}, {"SU", 0}, {"CB", 1}, {"PP", 2}, {"RB", 4}, {"DV", 1},
    {"DD", 0},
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
    server(const camera_config &c, int master, const std::string &dir)
        : cfg(c), fd(master), seen_fd(open((dir + "/seen").c_str(), O_WRONLY | O_CREAT, 0644)),
          log_fd(open((dir + "/transcript").c_str(), O_WRONLY | O_CREAT, 0644)),
          sent_fd(open((dir + "/sent").c_str(), O_WRONLY | O_CREAT, 0644))
    {
    }

    [[noreturn]] void serve()
    {
        for (;;) {
            unsigned char b = get();
            if (b == ENQ)
                enquiry();
            else
                note("host " + name_of(b));
        }
    }

private:
    camera_config cfg; // its own copy: "DD" empties the camera
    int fd;
    int seen_fd, log_fd, sent_fd;
    int naks_sent = 0, mp_wrong_sent = 0;
    bool mute = false;
    bool pushed_back = false;
    unsigned char pushed = 0;

    void note(const std::string &line)
    {
        std::string l = line + "\n";
        if (write(log_fd, l.data(), l.size()) < 0)
            _exit(3);
    }

    [[noreturn]] void finish() { _exit(0); }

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

    void put(unsigned char b)
    {
        if (mute)
            return;
        if (cfg.byte_pace_us)
            usleep(cfg.byte_pace_us);
        if (write(fd, &b, 1) != 1)
            _exit(4);
        if (write(sent_fd, &b, 1) != 1)
            _exit(3);
    }

    void put(const bytes &bs)
    {
        for (unsigned char b : bs)
            put(b);
    }

    void enquiry()
    {
        if (mute || cfg.silent) {
            note("host ENQ (no answer)");
            return;
        }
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
        std::string line = "host ENQ, camera ACK; host " + letters;
        for (auto a : args)
            line += " " + hex(a);
        unsigned sum = static_cast<unsigned char>(letters[0]) + static_cast<unsigned char>(letters[1]);
        for (auto a : args)
            sum += a;
        auto check = static_cast<unsigned char>(~sum);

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
        close(cam.slave);
        signal(SIGPIPE, SIG_IGN);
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
    for (int i = 0; i < 500; i++) {
        if (waitpid(cam.pid, &status, WNOHANG) == cam.pid) {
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
    r.seen = read_file(cam.dir + "/seen");
    r.bytes_sent = read_file(cam.dir + "/sent").size();
    bytes t = read_file(cam.dir + "/transcript");
    r.transcript.assign(t.begin(), t.end());
    return r;
}

} // namespace qvtest
