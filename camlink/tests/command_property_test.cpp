// The camera's commands against cameras that lie, as a property over many
// seeds.  The fault model is the link's (camlink(3)), as the simulator's
// chaos draws it within that model (camsim.h, camera_config::chaos and
// chaos_in_model): every reply of the camera's may be refused (NAK), come
// with stray bytes before it, or behind it where no result is due, be
// replaced by bytes of its own or by two wrong checksum bytes where its
// checksum is due, come twice (where no result is due next), late (past
// the link's quiet interval, or past its read deadline), or not at all, or
// the line hangs up; no byte of its own reads as the reply due where it
// stands.  Each seed runs a few commands one after another, so that what
// one exchange leaves on the line meets the next.  Within the model each
// call returns the camera's answer (its picture count, battery level,
// result bytes, the constant a command returns once the camera took it),
// or -1, or ends through the hook; never another value; and a camera that
// made no fault gets every answer, never a -1 or the hook.  cam_quit's
// value is the byte where the checksum was due, judged only for ending
// where the camera made a fault.  A speed change that returns 1 has the
// line and link_speed at the new speed.
// The seeds run in shards side by side, a fixed range (seeds.h);
// CAMKIT_COMMAND_SEEDS=N runs N seeds (a soak), CAMKIT_COMMAND_SEED=S that
// seed alone; a failing seed is printed with how to run it again.
#include "link_fixture.h"
#include "property.h"

#include <cstdint>
#include <sstream>

namespace {

camkit_test::seed_range seeds()
{
    return property_seeds("CAMKIT_COMMAND_SEEDS", "CAMKIT_COMMAND_SEED");
}

// The plan of a seed is drawn from its own part of the seed's stream.
constexpr std::uint64_t plan_stream = std::uint64_t{5} << 60;

// One call of a seed's plan: a row of command_cases, with its argument.
struct call {
    std::size_t command;
    int value = 0;
};

struct plan {
    std::uint64_t seed = 0;
    camera_config camera;
    std::vector<call> calls;
};

// The checksum the camera answers a command's letters and argument bytes
// with: an argument that makes it ACK or NAK is left out, since a stray
// ACK or a NAK in its place would pass for it (outside the model).
bool passes_for_a_reply(unsigned sum)
{
    auto check = static_cast<unsigned char>(~sum);
    return check == link_ack || check == link_nak;
}

// An argument for a call of `k` (0 when it takes none).
int argument(const command_case &k, plan_draws &draw)
{
    if (k.value < 0)
        return 0;
    if (k.kind == command_kind::set_speed)
        return 1 + static_cast<int>(draw(5));
    for (;;) {
        auto v = static_cast<unsigned>(draw(1u << (8 * k.value_bytes)));
        unsigned sum =
            static_cast<unsigned char>(k.letters[0]) + static_cast<unsigned char>(k.letters[1]);
        for (int i = 0; i < k.value_bytes; i++)
            sum += v >> (8 * i) & 0xFF;
        if (!passes_for_a_reply(sum))
            return static_cast<int>(v);
    }
}

plan plan_of(std::uint64_t seed)
{
    plan_draws draw{seed, plan_stream};
    plan p;
    p.seed = seed;
    p.camera = model_camera(seed);
    // Faults now and then, so that what one leaves on the line meets
    // exchanges that go right.
    static constexpr std::array rates{0.03, 0.06, 0.1, 0.15};
    p.camera.fault_rate = rates[draw(rates.size())];
    p.camera.byte_pace_us = draw(2) == 0 ? 1042 : 0;
    p.camera.eb_result = {static_cast<unsigned char>(draw(256))};
    p.camera.ds_result = {static_cast<unsigned char>(draw(256)),
                          static_cast<unsigned char>(draw(256))};
    p.camera.su_result = {
        static_cast<unsigned char>(draw(128)), static_cast<unsigned char>(draw(256)),
        static_cast<unsigned char>(draw(256)), static_cast<unsigned char>(draw(256))};
    std::size_t n = 3 + draw(6);
    for (std::size_t i = 0; i < n; i++) {
        std::size_t c = draw(command_cases.size());
        p.calls.push_back({c, argument(command_cases[c], draw)});
    }
    return p;
}

std::string describe(const plan &p)
{
    std::ostringstream s;
    s << "seed " << p.seed << ": a camera with " << p.camera.pictures << " picture(s), battery "
      << p.camera.battery << ", fault rate " << p.camera.fault_rate
      << (p.camera.byte_pace_us ? ", at the line's pace" : ", sending at once") << "; ";
    for (const auto &c : p.calls) {
        const command_case &k = command_cases[c.command];
        s << k.name;
        if (k.value >= 0)
            s << "(" << c.value << ")";
        s << " ";
    }
    return s.str();
}

speed_t speed_of_code(int code)
{
    return code == 2 ? B19200 : code >= 3 && code <= 5 ? B38400 : B9600;
}

int line_speed()
{
    termios t;
    return tcgetattr(link_fd, &t) == 0 ? static_cast<int>(cfgetospeed(&t)) : -1;
}

// What broke the property in one call's result, or "".  `pictures` is the
// camera's count as the call found it; `faultless`, the camera made no
// fault in the whole run.
std::string judged(const call &c, int result, int speed_after, int line_after, int pictures,
                   const camera_config &cam, bool faultless)
{
    const command_case &k = command_cases[c.command];
    camera_config now = cam;
    now.pictures = pictures;
    int answer = k.answer(now);
    if (k.kind == command_kind::set_speed && result == 1 &&
        (speed_after != c.value || line_after != static_cast<int>(speed_of_code(c.value))))
        return "returned 1 with link_speed " + std::to_string(speed_after) + " and the line at " +
               std::to_string(line_after);
    if (result == answer)
        return "";
    if (faultless)
        return "returned " + std::to_string(result) + " from a camera that made no fault, whose " +
               "answer is " + std::to_string(answer);
    // cam_quit's value is the byte where the checksum was due, which a
    // fault may have put there: judged only for ending.
    if (result == -1 || k.kind == command_kind::quit)
        return "";
    return "returned " + std::to_string(result) + ", the camera's answer is " +
           std::to_string(answer);
}

void check_seed(std::uint64_t seed)
{
    plan p = plan_of(seed);
    auto run = on_camera(p.camera, B9600, describe(p), [&](int fd) {
        for (const auto &k : p.calls) {
            int result = command_cases[k.command].call(k.value);
            if (!write_ints(fd, {result, link_speed, line_speed()}))
                _exit(3);
        }
    });
    if (!run)
        return;
    const child_run &c = run->child;
    const camera_record &r = run->camera;
    std::string broken;
    bool deleted = false;
    for (std::size_t i = 0; 3 * i + 2 < ints_in(c.out); i++) {
        int result = int_at(c.out, 3 * i);
        std::string why =
            judged(p.calls[i], result, int_at(c.out, 3 * i + 1), int_at(c.out, 3 * i + 2),
                   deleted ? 0 : p.camera.pictures, p.camera, r.faults.empty());
        const command_case &k = command_cases[p.calls[i].command];
        deleted = deleted || (k.kind == command_kind::delete_all && result == link_ack);
        if (!why.empty())
            broken +=
                std::string("  ") + k.name + " (call " + std::to_string(i + 1) + "): " + why + "\n";
    }
    if (c.hook && r.faults.empty())
        broken += "  ended through the hook, from a camera that made no fault\n";
    if (deleted != r.deleted)
        broken += std::string("  the camera ") + (r.deleted ? "deleted" : "did not delete") +
                  " its pictures, but cam_delete_all " +
                  (deleted ? "returned " + std::to_string(link_ack) : "did not") + "\n";
    if (!broken.empty())
        report_broken(describe(p) + (c.hook ? "(ended through the hook)" : "") + ":\n", broken,
                      c.messages, r, seeds().again(seed));
}

class CommandProperty : public ::testing::TestWithParam<int> {};

TEST_P(CommandProperty, EachCallReturnsTheCamerasAnswerOrFails)
{
    run_share(seeds(), GetParam(), check_seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CommandProperty, ::testing::Range(0, shards), shard_name);

} // namespace
