// tolwipe against cameras that lie.  For many seeds, each a camera (its
// pictures, battery level and faults: NAKs, stray and random bytes, wrong
// checksums, silence, hang-ups) and a user (an answer to the question, or
// -f), whatever the camera does the tool must keep its promises:
//   consent   no delete-all unless -f, or the question was shown and
//             answered y or Y;
//   battery   no delete-all when the camera's level is below 60, unless the
//             camera put bytes of its own on the line before its level (no
//             checksum covers a result byte, so one of them may be read as
//             the level);
//   truth     status 0 with a delete wanted only when the camera
//             acknowledged the delete-all command;
//   statuses  0, 1 or 3 (1 and 3 with a message), within the time that its
//             time-outs explain;
//   line      the settings found at the start given back;
//   recovery  a camera whose only faults were ones the protocol absorbs
//             (NAKs to enquiries, one stray byte before a checksum) gets a
//             run like any other.
// The seeds are a fixed range (seeds.h), run side by side; CHAOS_RUNS=N
// runs N seeds (a soak), CHAOS_SEED=S seed S alone, both the N seeds from
// S.  A failing seed is printed with what the camera did, the command that
// replays it by hand, and the line that runs it alone in this test again.
#include "built.h"
#include "camsim.h"
#include "io.h"
#include "linesettings.h"
#include "process.h"
#include "seeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace camkit_test;
using namespace camsim;
using namespace rig;

namespace {

constexpr int low_battery = 60;
constexpr double read_deadline_s = 5;
// Runs at once: most of a run is spent waiting on the tool's deadlines,
// about a second on average, so that each run at once takes its share of
// the seeds in about 30 s.  A sanitized run, and far more one under an
// emulator, costs more processor time: fewer at once, so that they do not
// queue for the cores and stretch past the time their time-outs explain,
// and fewer seeds.  The counts are the build's, not the machine's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

int workers()
{
    if (emulated())
        return 8;
    return sanitized ? 16 : 32;
}
constexpr int seeds_a_worker = 30;

// Seeds 1 to 960 natively unless the variables say otherwise.
seed_range seeds()
{
    return seeds_to_run("CHAOS_RUNS", "CHAOS_SEED", 1, std::uint64_t(workers() * seeds_a_worker));
}

// What the user does, drawn from the seed with the camera.
struct user {
    const char *name;
    bool force; // -f
    const char *input;
    bool yes; // the answer deletes
};

constexpr std::array users{
    user{"-f", true, "", false},
    user{"answers y", false, "y\n", true},
    user{"answers Y", false, "Y\n", true},
    user{"answers n", false, "n\n", false},
    user{"answers x", false, "x\n", false},
    user{"ends the input", false, "", false},
};

const user &user_for(std::uint64_t seed)
{
    // Far from both the faults' numbers and the camera's.
    return users[chaos_number(seed, std::uint64_t{3} << 62) % users.size()];
}

std::string rate_text(double rate)
{
    char text[32];
    snprintf(text, sizeof text, "%g", rate);
    return text;
}

std::string replay_command(std::uint64_t seed, const user &u)
{
    std::string input = *u.input == '\0' ? "" : std::string("printf '") + u.input[0] + "\\n' | ";
    std::string cmd = input + bin("camsim") + " --chaos " + std::to_string(seed) +
                      " --transcript -- " + bin("tolwipe") + (u.force ? " -f" : "") + " -D '{tty}'";
    return *u.input == '\0' && !u.force ? cmd + " < /dev/null" : cmd;
}

// One seed's run: the camera's record, what tolwipe did, and the line.
struct session {
    std::uint64_t seed;
    camera_config camera;
    const user *u;
    camera_record rec;
    run_result r;
    termios before{}, after{};
    bool after_read = false; // false after a hang-up
    double took = 0;
};

session run_session(std::uint64_t seed)
{
    // The line starts cooked, but without echo: once tolwipe has given it
    // back, bytes the camera still sends would be echoed to it and mix
    // with what the tool sent.
    session s{seed, chaos_camera(seed, {.line = line_state::cooked_without_echo}), &user_for(seed)};
    struct camera cam = camera_start(s.camera);
    tcgetattr(cam.slave, &s.before);
    std::vector<std::string> argv{bin("tolwipe"), "-D", cam.slave_path};
    if (s.u->force)
        argv.insert(argv.begin() + 1, "-f");
    auto start = std::chrono::steady_clock::now();
    s.r = run(argv, to_bytes(s.u->input),
              {.env = {"TOLMICTTY", std::string("LD_PRELOAD=") + CAMKIT_MODEM_LIB,
                       "ASAN_OPTIONS=verify_asan_link_order=0"}});
    s.took = seconds_since(start);
    s.after_read = tcgetattr(cam.slave, &s.after) == 0;
    s.rec = camera_stop(cam);
    return s;
}

// "" when every promise was kept, else what went wrong.
std::string broken_promises(const session &s)
{
    const run_result &r = s.r;
    const camera_record &rec = s.rec;
    std::string broken;
    auto promise = [&](bool kept, const std::string &what) {
        if (!kept)
            broken += "  " + what + "\n";
    };
    bool asked = r.err.find("Are you sure ?(n/y)\n") != std::string::npos;
    const bytes dd{'D', 'D'};
    bool delete_sent =
        std::search(rec.seen.begin(), rec.seen.end(), dd.begin(), dd.end()) != rec.seen.end();
    bool wanted = s.u->force || (asked && s.u->yes);
    std::size_t timeouts = occurrences(r.err, "tty not respond. time up.\n");
    double slack = emulated() ? 15 : 4;

    promise(!delete_sent || wanted, "consent: the delete-all command was sent unasked");
    promise(!delete_sent || s.camera.battery >= low_battery || rec.own_bytes_before_level,
            "battery: the delete-all command was sent with the battery at " +
                std::to_string(s.camera.battery));
    promise(r.status != 0 || !wanted || rec.deleted,
            "truth: status 0, but the camera did not acknowledge the delete-all command");
    promise(!r.timed_out && r.signal == 0 && (r.status == 0 || r.status == 1 || r.status == 3),
            "statuses: it ended with status " + std::to_string(r.status) +
                (r.signal ? ", killed by signal " + std::to_string(r.signal) : "") +
                (r.timed_out ? " (it hung)" : ""));
    promise(r.status != 1 || !r.err.empty(), "statuses: status 1 without a message");
    promise(r.status != 3 || r.err.find("LOW BATTERY") != std::string::npos,
            "statuses: status 3 without the low-battery message");
    promise(s.took <= double(timeouts) * read_deadline_s + slack,
            "statuses: it took " + std::to_string(s.took) + " s with " + std::to_string(timeouts) +
                " time-out(s)");
    promise(r.out.empty(), "statuses: it wrote to standard output");
    std::string changes = s.after_read ? settings_changes(s.before, s.after) : "";
    promise(changes.empty(), "line: the settings were not given back: " + changes);

    // Faults the protocol absorbs: a NAK to an enquiry (the next enquiry
    // answers it), a NAK where "MP" expects its checksum (the exchange
    // starts again), one stray byte before any other checksum (it is
    // tolerated).  A camera whose only faults were those gets a run like
    // any other.
    bool absorbed = std::all_of(rec.faults.begin(), rec.faults.end(), [](const auto &f) {
        bool at_checksum = f.stage == reply_to::checksum, of_mp = f.letters == "MP";
        return (f.kind == chaos_fault::nak &&
                (f.stage == reply_to::enquiry || (at_checksum && of_mp))) ||
               (f.kind == chaos_fault::stray_before && f.own_bytes == 1 && at_checksum && !of_mp);
    });
    if (absorbed) {
        bool low = s.camera.battery < low_battery;
        bool asks = !low && !s.u->force && s.camera.pictures > 0;
        promise(r.status == (low ? 3 : 0), "recovery: status " + std::to_string(r.status) +
                                               " from a camera whose faults the protocol absorbs");
        promise(asked == asks,
                std::string("recovery: the question was ") + (asked ? "" : "not ") + "asked");
        promise(rec.deleted == (!low && (s.u->force || (asks && s.u->yes))),
                std::string("recovery: the pictures were ") + (rec.deleted ? "" : "not ") +
                    "deleted");
    }
    if (broken.empty())
        return "";

    return "seed " + std::to_string(s.seed) + " (a camera with " +
           std::to_string(s.camera.pictures) + " picture(s), battery " +
           std::to_string(s.camera.battery) + ", fault rate " + rate_text(s.camera.fault_rate) +
           (s.camera.chaos_focus.empty() ? "" : " on " + s.camera.chaos_focus) + "; the user " +
           s.u->name + "):\n" + broken + "tolwipe said:\n" + r.err + "the camera saw:\n" +
           rec.summary + "replay: " + replay_command(s.seed, *s.u) + "\n";
}

std::string run_seed(std::uint64_t seed, const seed_range &range)
{
    std::string broken;
    try {
        broken = broken_promises(run_session(seed));
    } catch (const std::exception &e) {
        broken = "seed " + std::to_string(seed) + ": the run could not be made: " + e.what() + "\n";
    }
    return broken.empty() ? "" : broken + "again: " + range.again(seed) + "\n";
}

struct tally {
    int runs = 0;
    std::string failures;
};

// How many of the range's seeds the workers have taken, in memory they
// share: each takes the next seed when it is free, so that one that drew
// slow seeds does not hold up the end.
using taken_count = std::atomic<std::uint64_t>;
static_assert(taken_count::is_always_lock_free, "shared between processes");

// A worker runs seeds until none is left and writes what it found to fd:
// "runs N" and any failures.
[[noreturn]] void work(const seed_range &range, taken_count &taken, int fd)
{
    std::string out;
    int done = 0;
    for (std::uint64_t i; (i = taken++) < range.count; done++)
        out += run_seed(range.first + i, range);
    out = "runs " + std::to_string(done) + "\n" + out;
    _exit(write_all(fd, to_bytes(out)) ? 0 : 1);
}

tally run_workers(const seed_range &range)
{
    void *shared = mmap(nullptr, sizeof(taken_count), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        throw std::runtime_error("mmap");
    auto *taken = new (shared) taken_count(0);
    std::vector<std::pair<pid_t, int>> started;
    for (int w = 0; w < workers(); w++) {
        int p[2];
        if (pipe(p) < 0)
            throw std::runtime_error("pipe");
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            work(range, *taken, p[1]);
        }
        close(p[1]);
        started.emplace_back(pid, p[0]);
    }
    tally t;
    for (auto [pid, fd] : started) {
        std::string text = rig::text(rig::read_to_end(fd));
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.rfind("runs ", 0) != 0) {
            t.failures += "a worker failed (status " + std::to_string(status) + ")\n";
            continue;
        }
        t.runs += atoi(text.c_str() + 5);
        t.failures += text.substr(text.find('\n') + 1);
    }
    munmap(shared, sizeof(taken_count));
    return t;
}

TEST(TolwipeChaos, KeepsItsPromisesWhateverTheCameraDoes)
{
    seed_range range = seeds();
    std::cout << range.announce();
    tally t = run_workers(range);
    EXPECT_EQ(std::uint64_t(t.runs), range.count);
    if (!t.failures.empty())
        ADD_FAILURE() << "promises broken:\n" << t.failures;
}

// The camera a seed gives is the same on every run (the replay promise),
// and the seeds give cameras of every kind.
TEST(TolwipeChaos, SeedsReplay)
{
    session first = run_session(7), second = run_session(7);
    EXPECT_EQ(first.rec.transcript, second.rec.transcript);
    EXPECT_EQ(first.rec.summary, second.rec.summary);
    EXPECT_NE(first.rec.summary.find("fault"), std::string::npos) << first.rec.summary;

    int low = 0, none = 0, faulty = 0;
    for (std::uint64_t s = 1; s <= 200; s++) {
        camera_config c = chaos_camera(s);
        low += c.battery < low_battery;
        none += c.pictures == 0;
        faulty += c.fault_rate > 0;
    }
    EXPECT_GT(low, 20);
    EXPECT_GT(none, 20);
    EXPECT_GT(faulty, 100);
}

} // namespace
