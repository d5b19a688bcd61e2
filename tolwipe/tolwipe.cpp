// tolwipe: delete every picture in a QV10 camera on a serial line.
//
// The device is opened with the ids the program was started with (those of
// a set-group-id installation), which are then given up for good;
// everything else runs as the invoking user.  Whatever ends a run, but
// SIGKILL, the C library's own signals (32 and 33, which no program can
// catch) and a fault of the program's own, gives the line back first; a
// signal then ends it by that signal.
#include "camlink.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

uid_t real_uid, effective_uid;
gid_t real_gid, effective_gid;
int priv_swapped = 0;
char *device_path = nullptr;
int force_delete = 0;
int fail_in_progress = 0;
// Set once the camera is first spoken to: a run stopped before has no
// session to close.
int camera_spoken_to = 0;

constexpr int low_battery = 60;

constexpr const char *usage_text[] = {
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the version is joined on purpose
    "tolwipe (Ver 0.10a) by the camkit authors, camkit " CAMKIT_VERSION "\n",
    "tolgrab [options]\n", // kept: the name users' scripts match; tolwipe(1) says so
    "\t -h           : show this usage.\n",
    "\t -f           : not show 'Are you sure ?' message.\n",
    "\t -D ttydevice : set tty(cua) device.\n",
    nullptr,
};

// Every way out: a signal that arrived and is still untaken ends the run
// by that signal instead, whatever the status.
[[noreturn]] void end_run(int status)
{
    link_end_by_signal();
    exit(status);
}

[[noreturn]] void id_change_failed(const char *call)
{
    // Going on would run with ids the tool did not mean to have: no
    // exchange, but the line (when it is open) is given back.
    perror(call);
    if (link_get_fd() >= 0)
        tty_close(link_get_fd());
    end_run(1);
}

// A closed standard descriptor would be taken by the next open, the camera
// line's: the question would go down the line, or the answer be read from
// it.
void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            end_run(1);
    }
}

// Park the starting ids in the real ids: the invoking user's become effective.
void priv_drop()
{
    if (priv_swapped == 1)
        return;
    if (setregid(effective_gid, real_gid) < 0)
        id_change_failed("setregid");
    if (setreuid(effective_uid, real_uid) < 0)
        id_change_failed("setreuid");
    priv_swapped = 1;
}

void priv_restore()
{
    if (priv_swapped == 0)
        return;
    if (setreuid(real_uid, effective_uid) < 0)
        id_change_failed("setreuid");
    if (setregid(real_gid, effective_gid) < 0)
        id_change_failed("setregid");
    priv_swapped = 0;
}

// Whether a change left all three ids at `want`; if not, errno says it was
// refused.
bool all_are(unsigned want, unsigned real, unsigned effective, unsigned saved)
{
    if (real == want && effective == want && saved == want)
        return true;
    errno = EPERM;
    return false;
}

// Once the line is open the starting ids have done their work: the invoking
// user's become real, effective and saved, so that nothing after the open
// can take the device's group back.  Checked, as a kernel may refuse part
// of a change.  Called by the library, right after the open.
void priv_give_up()
{
    gid_t rg = 0, eg = 0, sg = 0;
    if (setresgid(real_gid, real_gid, real_gid) < 0 || getresgid(&rg, &eg, &sg) < 0 ||
        !all_are(real_gid, rg, eg, sg))
        id_change_failed("setresgid");
    uid_t ru = 0, eu = 0, su = 0;
    if (setresuid(real_uid, real_uid, real_uid) < 0 || getresuid(&ru, &eu, &su) < 0 ||
        !all_are(real_uid, ru, eu, su))
        id_change_failed("setresuid");
    priv_swapped = 0;
}

void print_usage()
{
    for (const char *const *line = usage_text; *line != nullptr; line++)
        fputs(*line, stderr);
}

} // namespace

void link_fail(int status)
{
    // The closing exchange runs through the link library, whose failures
    // come back here: close the camera session only once.  kept: it is
    // tried even when the line never opened, hence "writetty: Bad file
    // descriptor" after the reason the open gave; but not in a run that a
    // signal stopped before the camera was spoken to.
    if (fail_in_progress == 0) {
        fail_in_progress = 1;
        if (camera_spoken_to || link_signal_arrived() == 0)
            cam_quit(1);
    }
    // A line not given back as it was found must not end as a success.
    if (link_get_fd() >= 0 && tty_close(link_get_fd()) < 0 && status == 0)
        status = 1;
    end_run(status);
}

namespace {

// The first step of all: the ids the program was started with are parked
// at once, to be taken back for the open alone.
void park_ids()
{
    real_uid = getuid();
    effective_uid = geteuid();
    real_gid = getgid();
    effective_gid = getegid();
    priv_drop();
}

// A signal that arrived since the last wait stops the run before its next
// step.
void stop_if_signalled()
{
    if (link_signal_arrived() != 0)
        link_fail(1);
}

// The device path and the options: the state of a run before the line
// opens.
void read_command_line(int argc, char **argv)
{
    device_path = getenv("TOLMICTTY");
    int opt;
    while ((opt = getopt(argc, argv, "D:fh")) != -1) {
        switch (opt) {
        case 'D': device_path = optarg; break;
        case 'f': force_delete = 1; break;
        default: // 'h', or getopt's '?' after its own diagnostic
            print_usage();
            end_run(255);
        }
    }
    if (device_path == nullptr) {
        static const char default_device[] = "/dev/cua1";
        // kept: a copy made with malloc, whose failure is the page's "can't malloc"
        device_path = static_cast<char *>(malloc(sizeof default_device));
        if (device_path == nullptr) {
            fprintf(stderr, "can't malloc\n");
            end_run(1);
        }
        memcpy(device_path, default_device, sizeof default_device);
    }
}

// The one step that needs the ids the program was started with: they are
// taken back for the open alone, and the library gives them up (for good)
// right after it, before it claims the line, sets it up or says anything.
// A signal that came while the line opened stops the run with nothing
// sent.  From here on the run must not stop for job control of its
// terminal: stopped, with the caught signals held back, only SIGKILL would
// end it, and that leaves the line claimed.  Ignored, those signals let a
// job in the background write to its terminal under stty tostop, a read
// of the terminal there fails, which the question takes as the end of
// input, and ^Z (SIGTSTP) at the question is shown and leaves it waiting.
void open_line()
{
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    stop_if_signalled();
    priv_restore();
    link_set_fd(tty_open_privileged(device_path, priv_give_up));
    if (link_get_fd() < 0)
        link_fail(1);
    stop_if_signalled();
    camera_spoken_to = 1;
}

// Asks for the picture count and the battery level; a low battery ends the
// run with status 3.
void check_camera()
{
    link_picture_count = cam_picture_count();
    if (link_picture_count < 0) {
        fprintf(stderr, "camera does not answer.\n");
        link_fail(1);
    }
    int level = cam_battery_level();
    if (level < 0) {
        fprintf(stderr, "can't read battery level.\n");
        link_fail(1);
    }
    if (level < low_battery) {
        fprintf(stderr, "LOW BATTERY, change battery or connect AC adapter.\n");
        link_fail(3);
    }
}

// One character from standard input, waited for so that an interrupt is
// noticed at the question too; EOF at the end of input.  A signal taken
// before the wait counts as one that ends it: the question itself may
// have raised SIGPIPE (standard error's reader has gone), which ends no
// wait.
int read_answer()
{
    if (link_signal_arrived() != 0 || tty_wait(0, false, nullptr) < 0) {
        // The answer's line (the ^C a terminal echoes, a half-typed answer)
        // is still open: end it before the closing exchange says anything.
        fputc('\n', stderr);
        link_fail(1);
    }
    return getchar();
}

// With -f, or when the user says 'y' to the question: a camera without
// pictures is not asked about.
bool agreed_to_delete()
{
    if (force_delete)
        return true;
    if (link_picture_count <= 0)
        return false;
    fprintf(stderr, "QV10 has %d picture(s).\n", link_picture_count);
    fprintf(stderr, "Are you sure ?(n/y)\n");
    int answer = read_answer();
    return answer == 'y' || answer == 'Y';
}

} // namespace

int main(int argc, char **argv)
{
    park_ids();
    open_standard_descriptors();
    link_catch_signals();
    read_command_line(argc, argv);
    open_line();
    check_camera();
    bool agreed = agreed_to_delete();
    stop_if_signalled();
    // A failed delete must not end with status 0.
    if (agreed && cam_delete_all() < 0) {
        fprintf(stderr, "pictures not deleted.\n");
        link_fail(1);
    }
    stop_if_signalled();
    // kept: QR here and again in link_fail; the camera sees two closing exchanges
    cam_quit(1);
    link_fail(0);
}
