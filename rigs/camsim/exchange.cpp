// The camera's side of a command exchange, step by step: its answer to
// the enquiry, the command's letters and arguments, its checksum, the
// host's ACK and the result.
#include "hold.h"
#include "sim.h"

namespace camsim::sim {

namespace {

// A command as the host sent it.
struct asked {
    std::string letters;
    bytes args;
    unsigned char check = 0; // the right checksum
    const command_info *known = nullptr;
};

// How the checksum went out.
struct checksum_sent {
    bool wrong = false;  // not the right checksum
    bool replied = true; // under chaos, a reply that never went out is
                         // not acknowledged by the host's ACK
};

// What the camera was asked, in words, for a completed exchange.  An empty
// result: the answer went wrong, and the report says how.
std::string describe(const asked &a, const bytes &result, int deleted)
{
    auto answered = [&](const char *question) {
        return std::string(question) +
               (result.empty() ? "" : ": answered " + std::to_string(result.at(0)));
    };
    if (a.letters == "MP")
        return answered("asked for its picture count");
    if (a.letters == "RB")
        return answered("asked for its battery level");
    if (a.letters == "DD")
        return "told to delete every picture: deleted " + std::to_string(deleted);
    if (a.letters == "QR" || a.letters == "QE")
        return "told to close the session";
    if (a.letters == "CB")
        return "told to change speed (byte " + rig::hex(a.args.at(0)) + ")";
    std::string s = "command " + a.letters;
    for (auto x : a.args)
        s += " " + rig::hex(x);
    if (!result.empty())
        s += ": answered " + rig::listed(result);
    return s;
}

// A reply that goes out as the camera is told to send it: late (held
// back so long) or twice, by where it stands ("enquiry:N", "XX:checksum",
// "XX:result").
void put_reply(const std::string &place, const bytes &reply)
{
    auto late = sim.cfg.late_ms.find(place);
    if (late != sim.cfg.late_ms.end()) {
        say("answered late (" + std::to_string(late->second) + " ms): " + place);
        camera_waits(late->second);
    }
    bytes out = reply;
    if (sim.cfg.twice.count(place) != 0) {
        out = rig::concat({reply, reply});
        say("answered twice: " + place);
    }
    bool enquiry = place_command(place).empty();
    for (auto b : out)
        note_part("; camera " + (enquiry ? name_of(b) : rig::hex(b)));
    put(out);
}

// The reply to an enquiry: false when the host is left without an ACK.
bool answer_enquiry()
{
    if (sim.mute || sim.cfg.silent) {
        note("host ENQ (no answer)");
        say("did not answer an enquiry");
        return false;
    }
    const camera_config &c = sim.cfg;
    if (sim.enquiries++ >= c.nak_from && (c.nak_enquiries < 0 || sim.naks_sent < c.nak_enquiries)) {
        sim.naks_sent++;
        put(c.enquiry_reply);
        note("host ENQ, camera " + name_of(c.enquiry_reply));
        say("refused an enquiry");
        return false;
    }
    note_part("host ENQ");
    if (auto f = chaos_draw(reply_to::enquiry, "")) {
        if (put_with_fault(*f, {ACK}, reply_to::enquiry, ""))
            return true;
        note_end();
        return false;
    }
    const std::string place = enquiry_place(sim.enquiries - 1);
    if (sim.cfg.late_ms.count(place) != 0 || sim.cfg.twice.count(place) != 0) {
        put_reply(place, {ACK});
        return true;
    }
    put(ACK);
    note_part(", camera ACK");
    return true;
}

// The letters and arguments after the enquiry; none when the host goes on
// with a new enquiry or asks for a block instead (a speed change ends with
// an enquiry).
std::optional<asked> read_command()
{
    unsigned char first = get();
    if (first == ENQ || first == DC2) {
        note_end();
        push_back(first);
        return std::nullopt;
    }
    asked a;
    a.letters = {static_cast<char>(first), static_cast<char>(get())};
    unfinished("asked " + a.letters + ": the line closed before the command was whole");
    a.known = find_command(a.letters);
    a.args.resize(a.known != nullptr ? a.known->arguments : 0);
    for (auto &x : a.args)
        x = get();
    note_part("; host " + a.letters);
    for (auto x : a.args)
        note_part(" " + rig::hex(x));
    a.check = checksum(rig::concat({rig::to_bytes(a.letters), a.args}));
    if (a.letters == "DD")
        settle_level_doubt(); // a level the host never had from the camera
    return a;
}

// The camera told to hang up or fall silent on these letters: true when
// it has fallen silent (a hang-up ends the simulator).
bool stops_at(const asked &a)
{
    if (sim.cfg.hang_up_after.count(a.letters)) {
        note_end("; camera hangs up");
        say("hung up when asked " + a.letters);
        hang_up();
    }
    if (!sim.cfg.stop_after.count(a.letters))
        return false;
    note_end("; camera falls silent");
    say("fell silent when asked " + a.letters);
    sim.mute = true;
    return true;
}

// The camera told to hold its reply to these letters: true once it has
// held it and dropped it.
bool holds(const asked &a)
{
    if (sim.cfg.hold_fifo.empty() || a.letters != sim.cfg.hold_reply_to)
        return false;
    sim.cfg.hold_reply_to.clear(); // once: the test lets it go once
    note_end("; camera holds its reply, then drops it");
    say("held its reply to " + a.letters + ", then dropped it");
    hold_until_released(sim.cfg.hold_fifo.c_str());
    return true;
}

// The checksum as the camera's faults have it.
checksum_sent send_checksum(const asked &a)
{
    if (auto f = chaos_draw(reply_to::checksum, a.letters))
        return {*f == chaos_fault::wrong_checksum,
                put_with_fault(*f, {a.check}, reply_to::checksum, a.letters)};
    checksum_sent sent;
    unsigned char check = a.check;
    const camera_config &c = sim.cfg;
    if (a.letters == "MP" && (c.mp_wrong < 0 || sim.mp_wrong_sent < c.mp_wrong)) {
        sim.mp_wrong_sent++;
        check = 0x00;
        sent.wrong = true;
    } else if (c.wrong_checksum.count(a.letters)) {
        // Two wrong bytes: the host tolerates one stray byte and reads the next.
        record_own_bytes();
        put(static_cast<unsigned char>(check ^ 0xA5));
        note_part("; camera " + rig::hex(static_cast<unsigned char>(check ^ 0xA5)));
        check = static_cast<unsigned char>(check ^ 0x5A);
        sent.wrong = true;
    }
    if (c.stray_byte.count(a.letters)) {
        record_own_bytes();
        put(0x55);
        note_part("; camera 55 (stray)");
    }
    put_reply(checksum_place(a.letters), {check});
    return sent;
}

// Whether the host acknowledged a reply the camera gave.  A byte other
// than ACK means that the host gave up on the exchange (a wrong checksum):
// it starts whatever the host does next.
bool acknowledged(const asked &a, checksum_sent sent)
{
    unfinished("asked " + a.letters + ": the line closed before the host acknowledged");
    unsigned char reply = get();
    if (reply != ACK) {
        note_end("; host did not acknowledge");
        say("asked " + a.letters + (sent.wrong ? ", answered with a wrong checksum" : "") +
            ": the host gave up on it");
        push_back(reply);
        return false;
    }
    note_part("; host ACK");
    if (sent.replied)
        return true;
    note_end(" (ignored: the camera gave no reply to acknowledge)");
    say("asked " + a.letters + ": the host acknowledged a reply the camera did not give");
    return false;
}

// What the command answers, from the camera's values.
bytes result_of(const asked &a)
{
    const camera_config &c = sim.cfg;
    switch (a.known != nullptr ? a.known->result : answer::nothing) {
    case answer::nothing: return {};
    case answer::picture_count: return {static_cast<unsigned char>(c.pictures)};
    case answer::battery_level: return {static_cast<unsigned char>(c.battery)};
    case answer::eb_result: return c.eb_result;
    case answer::ds_result: return c.ds_result;
    case answer::su_result: return c.su_result;
    }
    return {};
}

// What an acknowledged command does to the camera: "DD" deletes every
// picture (how many it deleted is returned), "CB" starts a speed change.
int carry_out(const asked &a)
{
    if (a.letters == "CB")
        sim.switching_until = now_s() + 0.5;
    if (a.letters != "DD")
        return 0;
    int deleted = sim.cfg.pictures;
    sim.cfg.pictures = 0;
    record_pictures(0);
    record_deleted(deleted);
    return deleted;
}

// The result under a chaos fault.  Whatever stands where the battery level
// is due may be taken for it.
void send_faulty_result(chaos_fault f, const asked &a, const bytes &result, int deleted)
{
    if (a.letters == "RB" && f != chaos_fault::silence && f != chaos_fault::hang_up) {
        record_own_bytes();
        settle_level_doubt();
    }
    put_with_fault(f, result, reply_to::result, a.letters);
    note_end();
    say(describe(a, {}, deleted));
}

// The result, and any bytes the camera sends unasked behind it (in the
// same write: the bytes are on the line together).
void send_result(const asked &a, const bytes &result, int deleted)
{
    if (a.letters == "RB")
        settle_level_doubt();
    if (!result.empty())
        put_reply(result_place(a.letters), result);
    auto extra = sim.cfg.send_after.find(a.letters);
    if (extra != sim.cfg.send_after.end()) {
        record_own_bytes();
        note_part("; then unasked " + rig::listed(extra->second));
        put(extra->second);
    }
    note_end();
    say(describe(a, result, deleted));
    if (extra != sim.cfg.send_after.end())
        say("sent " + std::to_string(extra->second.size()) + " byte(s) unasked");
}

} // namespace

void enquiry()
{
    if (!answer_enquiry())
        return;
    std::optional<asked> a = read_command();
    if (!a || stops_at(*a) || holds(*a))
        return;
    checksum_sent sent = send_checksum(*a);
    if (!acknowledged(*a, sent))
        return;
    bytes result = result_of(*a);
    int deleted = carry_out(*a);
    std::optional<chaos_fault> f;
    if (!result.empty())
        f = chaos_draw(reply_to::result, a->letters);
    if (f)
        send_faulty_result(*f, *a, result, deleted);
    else
        send_result(*a, result, deleted);
}

} // namespace camsim::sim
