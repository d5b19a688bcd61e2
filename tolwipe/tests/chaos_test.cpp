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
// CHAOS_RUNS=N runs N seeds (a soak) instead of what fits in about 30 s;
// CHAOS_SEED=S starts at seed S.  A failing seed is printed with what the
// camera did and the command that replays it by hand.
#include "built.h"
#include "camsim.h"
#include "io.h"
#include "linesettings.h"
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace camkit_test;
using namespace camsim;
using namespace rig;

namespace {

constexpr int low_battery = 60;
constexpr double read_deadline_s = 5;
// Runs at once: most of a run is spent waiting on the tool's deadlines.
// Under an emulator each run costs far more processor time: fewer.
// A sanitized run spends most of its time computing, not waiting on the
// line: many at once would only queue for the cores and stretch each run
// past the time its time-outs explain.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

int workers()
{
    if (getenv("CAMKIT_EMULATED") != nullptr)
        return 8;
    if (sanitized)
        return 2 * std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    return 32;
}
constexpr double budget_s = 24; // new seeds start until then; the last end a little later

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
    double slack = getenv("CAMKIT_EMULATED") != nullptr ? 15 : 4;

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

std::string run_seed(std::uint64_t seed)
{
    try {
        return broken_promises(run_session(seed));
    } catch (const std::exception &e) {
        return "seed " + std::to_string(seed) + ": the run could not be made: " + e.what() + "\n";
    }
}

struct tally {
    int runs = 0;
    std::string failures;
};

// Worker w runs seeds first + w, first + w + workers, ... and writes what
// it found to fd: "runs N" and any failures.
[[noreturn]] void work(int w, std::uint64_t first, long runs, int fd)
{
    auto start = std::chrono::steady_clock::now();
    std::string out;
    int done = 0;
    for (std::uint64_t seed = first + std::uint64_t(w);; seed += std::uint64_t(workers())) {
        if (runs >= 0 ? seed >= first + std::uint64_t(runs) : seconds_since(start) > budget_s)
            break;
        out += run_seed(seed);
        done++;
    }
    out = "runs " + std::to_string(done) + "\n" + out;
    _exit(write_all(fd, to_bytes(out)) ? 0 : 1);
}

tally run_workers(std::uint64_t first, long runs)
{
    std::vector<std::pair<pid_t, int>> started;
    for (int w = 0; w < workers(); w++) {
        int p[2];
        if (pipe(p) < 0)
            throw std::runtime_error("pipe");
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            work(w, first, runs, p[1]);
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
    return t;
}

TEST(TolwipeChaos, KeepsItsPromisesWhateverTheCameraDoes)
{
    const char *runs = getenv("CHAOS_RUNS");
    const char *seed = getenv("CHAOS_SEED");
    std::uint64_t first = seed != nullptr ? strtoull(seed, nullptr, 10) : 1;
    long wanted = runs != nullptr ? atol(runs) : -1;
    tally t = run_workers(first, wanted);
    std::cout << t.runs << " seeds from " << first << "\n";
    if (wanted >= 0)
        EXPECT_EQ(t.runs, wanted);
    else
        EXPECT_GT(t.runs, workers()) << "too few runs to mean anything";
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
