// The simulator's start and end: the pseudo-terminal, the process that
// plays the camera on its master side, and the record it leaves.
#include "camsim.h"

#include "io.h"
#include "sim.h"
#include "tempdir.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace camsim {

namespace sim {

state sim;

// Ends when the line closes or the camera hangs up.
void serve()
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

} // namespace sim

namespace {

// The line as the program under test finds it.
void leave_line(int slave, const camera_config &config)
{
    termios t;
    if (tcgetattr(slave, &t) < 0)
        rig::fail("tcgetattr");
    if (config.line == line_state::raw || !config.stale.empty()) {
        cfmakeraw(&t);
    } else {
        // Everything a set-up must undo: a line that maps CR to NL, obeys
        // XON/XOFF, strips bit 7, echoes and waits for whole lines.
        t.c_iflag = ICRNL | IXON | ISTRIP | BRKINT | IMAXBEL;
        t.c_oflag = OPOST | ONLCR;
        t.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
        if (config.line == line_state::cooked_without_echo)
            t.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK);
        t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS7 | CREAD | HUPCL;
    }
    if (tcsetattr(slave, TCSANOW, &t) < 0)
        rig::fail("tcsetattr");
}

[[noreturn]] void run_simulator(const camera_config &config, int master, const std::string &dir)
{
    // camsim blocks the signals it waits for; the camera blocks none.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The camera is not the terminal's: a ^C typed for the program under
    // test (same process group) must not take it away.
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    prctl(PR_SET_TIMERSLACK, 1UL); // keep the pacing close to the line rate
    // A device answers at once, however busy the host: where the system
    // lets it (as root), the camera runs ahead of the tests beside it.
    setpriority(PRIO_PROCESS, 0, -10);
    sim::sim.cfg = config;
    sim::sim.fd = master;
    sim::record_open(dir);
    sim::serve();
}

void kill_simulator(camera &cam)
{
    if (cam.pid <= 0)
        return;
    int status;
    kill(cam.pid, SIGKILL);
    waitpid(cam.pid, &status, 0);
    cam.pid = -1;
}

} // namespace

bytes exchange_bytes(const std::string &letters, const bytes &args)
{
    return rig::concat({{ENQ}, rig::to_bytes(letters), args, {ACK}});
}

camera camera_start(const camera_config &config)
{
    camera cam;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0)
        rig::fail("pty");
    cam.slave_path = ptsname(master);
    // O_CLOEXEC: the test's own end of the line is not for the programs it starts.
    cam.slave = open(cam.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (cam.slave < 0)
        rig::fail("open " + cam.slave_path);
    leave_line(cam.slave, config);
    if (!rig::write_all(master, config.stale))
        rig::fail("write");
    cam.dir = rig::make_temp_dir("camsim");

    cam.pid = fork();
    if (cam.pid < 0)
        rig::fail("fork");
    if (cam.pid == 0) {
        close(cam.slave);
        run_simulator(config, master, cam.dir);
    }
    close(master);
    return cam;
}

namespace {

void close_slave(camera &cam)
{
    if (cam.slave >= 0)
        close(cam.slave);
    cam.slave = -1;
}

} // namespace

camera_record camera_stop(camera &cam)
{
    close_slave(cam);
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
    kill_simulator(cam);
    camera_record r = read_record(cam.dir);
    camera_abandon(cam);
    return r;
}

void camera_abandon(camera &cam)
{
    close_slave(cam);
    kill_simulator(cam);
    std::error_code ec;
    if (!cam.dir.empty())
        std::filesystem::remove_all(cam.dir, ec);
    cam.dir.clear();
}

namespace {

constexpr std::string_view enquiry_at = "enquiry:";

} // namespace

std::string enquiry_place(int n)
{
    return std::string(enquiry_at) + std::to_string(n);
}

std::string checksum_place(std::string_view letters)
{
    return std::string(letters) + ":checksum";
}

std::string result_place(std::string_view letters)
{
    return std::string(letters) + ":result";
}

std::string place_command(std::string_view place)
{
    return place.starts_with(enquiry_at) ? "" : std::string(place.substr(0, 2));
}

std::string place_line(std::string word, const std::string &line)
{
    const std::string tty = "{tty}";
    for (auto at = word.find(tty); at != std::string::npos; at = word.find(tty, at + line.size()))
        word.replace(at, tty.size(), line);
    return word;
}

} // namespace camsim
