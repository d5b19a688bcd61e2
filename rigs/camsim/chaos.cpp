// A camera that lies: the camera a seed gives, and the faults it draws
// from the seed's stream of numbers, one draw after another as the host's
// bytes come, so that the same seed and the same host bytes give the same
// faults.
#include "sim.h"

#include <algorithm>
#include <array>

namespace camsim {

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

namespace sim {

namespace {

std::uint64_t draw()
{
    return chaos_number(sim.cfg.chaos_seed, sim.draws++);
}

// One to `most` bytes drawn from the seed; none of them `avoid` when it
// is a byte (a camera within the model never sends one of its own that
// reads as the reply due).
bytes own_bytes(unsigned most, int avoid = -1)
{
    bytes b(1 + draw() % most);
    for (auto &x : b)
        do
            x = static_cast<unsigned char>(draw());
        while (x == avoid);
    return b;
}

// "the checksum for RB: NAK instead", in the summary.
void say_fault(reply_to stage, const std::string &letters, const std::string &what)
{
    const char *where = stage == reply_to::enquiry    ? "the reply to enquiry "
                        : stage == reply_to::checksum ? "the checksum for "
                                                      : "the result of ";
    say("fault in " + (where + (letters.empty() ? std::to_string(sim.enquiries) : letters)) + ": " +
        what);
}

} // namespace

// Whether a camera within the link's model may make fault f there: no
// bytes of its own where a result is due or just before it, and none right
// behind an enquiry's ACK, where the command's checksum is due.  A reply
// twice or stray bytes behind a checksum stand where the result is due,
// unless the command has none.
bool in_model(chaos_fault f, reply_to stage, std::string_view letters)
{
    if (!sim.cfg.chaos_in_model)
        return true;
    switch (stage) {
    case reply_to::enquiry: return f != chaos_fault::stray_after;
    case reply_to::checksum: {
        const command_info *c = find_command(letters);
        bool result = c != nullptr && c->result_bytes > 0;
        return !result || (f != chaos_fault::stray_after && f != chaos_fault::twice);
    }
    case reply_to::result:
        return f != chaos_fault::nak && f != chaos_fault::stray_before &&
               f != chaos_fault::random_bytes;
    }
    return true;
}

// Faults that end a run (silence, a hang-up, a reply later than the
// host's deadline) are drawn half as often as the others, so that runs get
// further.  A checksum can be wrong only where one is due.
std::optional<chaos_fault> chaos_draw(reply_to stage, std::string_view letters)
{
    if (!sim.cfg.chaos || (!sim.cfg.chaos_focus.empty() && letters != sim.cfg.chaos_focus))
        return std::nullopt;
    double u = double(draw() >> 11) / double(std::uint64_t{1} << 53);
    if (u >= sim.cfg.fault_rate)
        return std::nullopt;
    static constexpr std::array kinds{chaos_fault::silence,       chaos_fault::hang_up,
                                      chaos_fault::very_late,     chaos_fault::nak,
                                      chaos_fault::nak,           chaos_fault::stray_before,
                                      chaos_fault::stray_before,  chaos_fault::stray_after,
                                      chaos_fault::stray_after,   chaos_fault::random_bytes,
                                      chaos_fault::random_bytes,  chaos_fault::twice,
                                      chaos_fault::twice,         chaos_fault::late,
                                      chaos_fault::late,          chaos_fault::wrong_checksum,
                                      chaos_fault::wrong_checksum};
    for (;;) {
        chaos_fault f =
            kinds[draw() % (stage == reply_to::checksum ? kinds.size() : kinds.size() - 2)];
        if (in_model(f, stage, letters))
            return f;
    }
}

bool put_with_fault(chaos_fault f, const bytes &reply, reply_to stage, const std::string &letters)
{
    bytes own, out;
    std::string what;
    bool reply_sent = false;
    // Within the model no byte of the camera's own reads as the reply due
    // where it stands: the checksum, or ACK instead of an enquiry's.
    int avoid = !sim.cfg.chaos_in_model                                        ? -1
                : stage == reply_to::checksum                                  ? reply.at(0)
                : stage == reply_to::enquiry && f == chaos_fault::random_bytes ? ACK
                                                                               : -1;
    switch (f) {
    case chaos_fault::nak:
        out = {NAK};
        what = "NAK instead";
        break;
    case chaos_fault::twice:
        own = reply;
        out = rig::concat({reply, reply});
        what = "the reply twice";
        reply_sent = true;
        break;
    case chaos_fault::late:
    case chaos_fault::very_late: {
        unsigned ms = lateness_ms(f);
        camera_waits(ms);
        out = reply;
        what = "the reply " + std::to_string(ms) + " ms late";
        reply_sent = true;
        break;
    }
    case chaos_fault::stray_before:
    case chaos_fault::stray_after: {
        own = own_bytes(3, avoid);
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
        own = own_bytes(4, avoid);
        out = own;
        what =
            std::to_string(own.size()) + " byte(s) of its own (" + rig::listed(own) + ") instead";
        break;
    case chaos_fault::silence: what = "nothing (silence)"; break;
    case chaos_fault::hang_up:
        note_end("; camera hangs up");
        say_fault(stage, letters, "hung up");
        record_fault({f, 0, stage, letters});
        hang_up();
    }
    if (!own.empty())
        record_own_bytes();
    say_fault(stage, letters, what);
    record_fault({f, own.size(), stage, letters});
    for (auto b : out)
        note_part("; camera " + rig::hex(b));
    put(out);
    return reply_sent;
}

bool chaos_in_blocks()
{
    return sim.cfg.chaos && sim.cfg.chaos_focus.empty();
}

namespace {

bool fault_drawn()
{
    return double(draw() >> 11) / double(std::uint64_t{1} << 53) < sim.cfg.fault_rate;
}

} // namespace

// The slow faults (a length that says too much, a frame cut short or sent
// later than the host's deadline: the host waits it out) half as often as
// the others.
std::optional<frame_fault> chaos_frame_fault(std::size_t length)
{
    if (!fault_drawn())
        return std::nullopt;
    static constexpr std::array kinds{
        frame_fault::stray_before, frame_fault::stray_before, frame_fault::stray_after,
        frame_fault::stray_after,  frame_fault::bad_checksum, frame_fault::bad_checksum,
        frame_fault::bad_trailer,  frame_fault::bad_trailer,  frame_fault::flipped_byte,
        frame_fault::flipped_byte, frame_fault::flipped_stx,  frame_fault::flipped_stx,
        frame_fault::short_length, frame_fault::short_length, frame_fault::late,
        frame_fault::late,         frame_fault::long_length,  frame_fault::cut_short,
        frame_fault::very_late};
    for (;;) {
        frame_fault f = kinds[draw() % kinds.size()];
        bool needs_data = f == frame_fault::flipped_byte || f == frame_fault::short_length;
        if (!(needs_data && length == 0) && !(f == frame_fault::long_length && length == 65535))
            return f;
    }
}

fault_detail chaos_detail(frame_fault f, std::size_t length)
{
    fault_detail d;
    switch (f) {
    case frame_fault::flipped_byte:
        d.at = draw() % length;
        d.flip_mask = static_cast<unsigned char>(1 + draw() % 255);
        break;
    case frame_fault::flipped_stx:
        d.flip_mask = static_cast<unsigned char>(1 + draw() % 255);
        break;
    case frame_fault::short_length: d.said_length = draw() % length; break;
    case frame_fault::cut_short: d.at = draw() % (length + 1); break;
    case frame_fault::long_length:
        d.said_length = std::min<std::size_t>(length + 1 + draw() % 600, 65535);
        break;
    case frame_fault::stray_before:
    case frame_fault::stray_after: d.stray = chaos_stray(false); break;
    default: break;
    }
    return d;
}

bool chaos_holds()
{
    return draw() % 3 == 0;
}

std::optional<answer_fault> chaos_answer_fault()
{
    if (!fault_drawn())
        return std::nullopt;
    static constexpr std::array kinds{answer_fault::nak,          answer_fault::other_byte,
                                      answer_fault::stray_before, answer_fault::stray_after,
                                      answer_fault::silence,      answer_fault::twice,
                                      answer_fault::late,         answer_fault::very_late};
    return kinds[draw() % kinds.size()];
}

bytes chaos_stray(bool no_ack)
{
    bytes b(1 + draw() % 3);
    for (auto &x : b) {
        do
            x = draw() % 4 == 0 ? STX : static_cast<unsigned char>(draw());
        while (no_ack && x == ACK);
    }
    return b;
}

unsigned char chaos_other_answer()
{
    unsigned char b;
    do
        b = static_cast<unsigned char>(draw());
    while (b == ACK || b == NAK);
    return b;
}

} // namespace sim

} // namespace camsim
