// The block transfer against cameras that lie, as a property over many
// seeds.  The fault model is the link's (camlink(3)), as the simulator's
// chaos draws it within that model (camsim.h, camera_config::chaos and
// chaos_in_model): faults on the camera's side only, at most one a
// sending of a frame (stray bytes before or after it, STX among them; a
// flipped data byte or STX; a length damaged short or long; a wrong
// checksum; a wrong trailer with a right checksum; a frame cut short,
// then silence; the rest of a frame held until the host has answered its
// start; the frame sent later than the reader's quiet interval, or its
// read deadline) and at most two faulty sendings of a frame in a row; in
// its answers to the host's frames, NAK, a byte that is neither ACK nor
// NAK, silence, stray bytes that are never ACK, ACK twice, ACK late, or
// later than the writer's deadline; and never damage that no check of
// the frame can see.  Within it:
//   read   block_read returns exactly the camera's data (with room for it),
//          or -1 with nothing stored beyond its capacity (without); never
//          a success with other bytes, and never a failure, since a careful
//          reader recovers from every fault of the model (the frames'
//          data differ, so that a copy is told from the next frame);
//   write  block_write returns len only when the camera received every
//          frame intact and the closing frame; otherwise -1 or the hook;
//          and len whenever the camera answered every frame rightly (ACK,
//          perhaps twice, late within the deadline, or with stray bytes
//          behind it).
// Each seed draws its camera, the transfer's size and frames, the line's
// speed and the camera's pace, and which transfer runs.  The seeds run in
// shards side by side, a fixed range (seeds.h); CAMKIT_BLOCK_SEEDS=N runs
// N seeds (a soak), CAMKIT_BLOCK_SEED=S that seed alone.  A failing seed
// is printed with what the camera did and how to run it again.
#include "io.h"
#include "link_fixture.h"
#include "property.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

camkit_test::seed_range seeds()
{
    return property_seeds("CAMKIT_BLOCK_SEEDS", "CAMKIT_BLOCK_SEED");
}

// The plan of a seed is drawn from its own part of the seed's stream.
constexpr std::uint64_t plan_stream = std::uint64_t{1} << 61;
constexpr std::size_t guard = 16;
constexpr unsigned char untouched = 0xEE;

struct line_speed {
    speed_t speed;
    const char *name;
    unsigned pace_us; // a byte's time on the line
};
constexpr std::array<line_speed, 3> speeds{
    {{B9600, "9600", 1042}, {B19200, "19200", 521}, {B38400, "38400", 260}}};

struct plan {
    std::uint64_t seed = 0;
    camera_config camera;
    bool write = false; // block_write of `data`, else block_read
    bytes data;
    int capacity = 0; // block_read's
    line_speed line{};
};

plan plan_of(std::uint64_t seed)
{
    plan_draws draw{seed, plan_stream};
    plan p;
    p.seed = seed;
    p.camera = model_camera(seed);
    p.line = speeds[draw(speeds.size())];
    bool paced = draw(2) == 0;
    p.camera.byte_pace_us = paced ? p.line.pace_us : 0;
    std::size_t most = paced ? 1600 : 5000;
    std::size_t size = draw(most + 1);
    static constexpr std::array<std::size_t, 4> frame_sizes{0, 100, 700, 1536};
    p.write = draw(3) == 0;
    if (p.write) {
        p.data = pattern(size, static_cast<unsigned>(seed));
        return p;
    }
    p.camera.payload = pattern(size, static_cast<unsigned>(seed));
    p.camera.frame_size = frame_sizes[draw(frame_sizes.size())];
    p.camera.empty_last_frame = draw(4) == 0;
    bool room = size == 0 || draw(8) != 0;
    p.capacity = static_cast<int>(room ? size + draw(64) : draw(size));
    return p;
}

std::string describe(const plan &p)
{
    std::ostringstream s;
    s << "seed " << p.seed << ": ";
    if (p.write)
        s << "block_write of " << p.data.size() << " bytes";
    else
        s << "block_read of " << p.camera.payload.size() << " bytes in frames of "
          << p.camera.frame_size << (p.camera.empty_last_frame ? " and an empty one" : "")
          << ", capacity " << p.capacity;
    s << ", line at " << p.line.name << " baud, camera "
      << (p.camera.byte_pace_us ? "at the line's pace" : "sending at once") << ", fault rate "
      << p.camera.fault_rate;
    return s.str();
}

// What the transfer came to, in the process that ran it.
struct outcome {
    int result = 0;
    bool hook = false;    // ended through link_fail
    int recovery = 0;     // link_recovery afterwards
    bytes buffer;         // block_read's, its guard included
    std::string messages; // what the library said
};

// The transfer, in the child process that runs it: its result,
// link_recovery and block_read's buffer, through fd.
void transfer(const plan &p, int fd)
{
    int result;
    bytes buf;
    if (p.write) {
        result = block_write(p.data.data(), static_cast<int>(p.data.size()));
    } else {
        buf.assign(std::size_t(p.capacity) + guard, untouched);
        result = block_read(buf.data(), p.capacity);
    }
    if (!write_ints(fd, {result, link_recovery}) || !write_all(fd, buf))
        _exit(3);
}

// What broke the property, or "" when it held.
std::string read_violation(const plan &p, const outcome &o)
{
    const bytes &payload = p.camera.payload;
    if (o.hook)
        return "ended through the hook";
    if (o.recovery != 0)
        return "link_recovery left at " + std::to_string(o.recovery);
    std::size_t capacity = std::size_t(p.capacity);
    if (!std::all_of(o.buffer.begin() + std::ptrdiff_t(capacity), o.buffer.end(),
                     [](unsigned char b) { return b == untouched; }))
        return "wrote beyond its capacity";
    bool room = payload.size() <= capacity;
    if (!room)
        return o.result == -1 ? "" : "returned " + std::to_string(o.result) + " without room";
    if (o.result != int(payload.size()))
        return "returned " + std::to_string(o.result) + " for " + std::to_string(payload.size()) +
               " bytes";
    if (!std::equal(payload.begin(), payload.end(), o.buffer.begin()))
        return "returned the right count with other bytes";
    return "";
}

std::string write_violation(const plan &p, const outcome &o, const camera_record &r)
{
    bool whole =
        r.received == p.data && r.summary.find("received the end of a block") != std::string::npos;
    if (!o.hook && o.result == int(p.data.size()) && !whole)
        return "returned len, but the camera did not receive every frame intact";
    if (!o.hook && o.result != int(p.data.size()) && o.result != -1)
        return "returned " + std::to_string(o.result);
    // Answers of the camera's that were not right: a refusal, another
    // byte, silence, stray bytes.
    bool answered_rightly = r.summary.find("refused") == std::string::npos &&
                            r.summary.find("answered a frame") == std::string::npos &&
                            r.summary.find("did not answer") == std::string::npos;
    if (answered_rightly && (o.hook || o.result != int(p.data.size())))
        return "failed although the camera answered every frame rightly";
    return "";
}

void check_seed(std::uint64_t seed)
{
    plan p = plan_of(seed);
    auto run = on_camera(p.camera, p.line.speed, describe(p), [&](int fd) { transfer(p, fd); });
    if (!run)
        return;
    const child_run &c = run->child;
    const camera_record &r = run->camera;
    outcome o;
    o.messages = c.messages;
    o.hook = c.hook;
    if (!o.hook) {
        if (ints_in(c.out) < 2) {
            ADD_FAILURE() << describe(p) << ": the transfer's process said nothing: " << o.messages;
            return;
        }
        o.result = int_at(c.out, 0);
        o.recovery = int_at(c.out, 1);
        o.buffer.assign(c.out.begin() + 2 * sizeof(int), c.out.end());
    }
    std::string broken = p.write ? write_violation(p, o, r) : read_violation(p, o);
    if (!broken.empty())
        report_broken(describe(p) + ": ", broken, o.messages, r, seeds().again(seed));
}

class BlockProperty : public ::testing::TestWithParam<int> {};

TEST_P(BlockProperty, DataArrivesExactOrTheCallFails)
{
    run_share(seeds(), GetParam(), check_seed);
}

INSTANTIATE_TEST_SUITE_P(Seeds, BlockProperty, ::testing::Range(0, shards), shard_name);

} // namespace
