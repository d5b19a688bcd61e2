// Block transfers: the camera sends a block in frames on DC2, and receives
// the host's frames one by one; either way with the faults it is told to
// make, or draws.
#include "io.h"
#include "sim.h"

#include <vector>

namespace camsim::sim {

namespace {

// A slice of the payload rather than a copy, so that a repeat after NAK is cut from the same
// bytes.
struct planned_frame {
    std::size_t offset, length;
    unsigned char trailer;
};

std::vector<planned_frame> plan_frames(const camera_config &c, const bytes &payload)
{
    std::vector<planned_frame> frames;
    std::size_t pos = 0;
    for (std::size_t size : c.frame_sizes) {
        size = std::min(size, payload.size() - pos);
        frames.push_back({pos, size, ETB});
        pos += size;
    }
    while (pos < payload.size()) {
        std::size_t size =
            c.frame_size ? std::min(c.frame_size, payload.size() - pos) : payload.size() - pos;
        frames.push_back({pos, size, ETB});
        pos += size;
    }
    if (c.empty_last_frame || frames.empty())
        frames.push_back({pos, 0, ETB});
    frames.back().trailer = ETX;
    return frames;
}

// One sending of a frame: its bytes as its fault has them, where the
// camera holds the rest (0: nowhere), and what the record says of it.
struct sending {
    bytes out;
    std::size_t hold_at = 0;
    unsigned late_ms = 0; // how long after the host's question it begins
    bytes stray_after;    // what follows the frame in `out`
    std::string words;    // the frame
    std::string fault;    // and its fault, if it has one
};

// The particulars of a fault the camera is told to make.
fault_detail told_detail(std::size_t length)
{
    fault_detail d;
    d.at = length / 2;
    d.said_length = length / 2;
    d.stray = sim.cfg.stray;
    return d;
}

// Where the host can answer a sending before it ends: after the bytes
// before the frame and part of the frame, or after what a short length
// makes it read.  Moved on past an STX, so that the rest cannot be read as
// the start of a frame.  0 for other faults.
std::size_t hold_point_of(const sending &s, frame_fault f, const fault_detail &d,
                          std::size_t length)
{
    std::size_t at = 0;
    if (f == frame_fault::stray_before)
        at = d.stray.size() + 3 + length / 2;
    else if (f == frame_fault::short_length)
        at = 3 + d.said_length + 2;
    while (at > 0 && at < s.out.size() && s.out[at] == STX)
        at++;
    return at < s.out.size() ? at : 0;
}

std::string describe(frame_fault f, const fault_detail &d)
{
    switch (f) {
    case frame_fault::stray_before: return rig::listed(d.stray) + " of its own before it";
    case frame_fault::stray_after: return rig::listed(d.stray) + " of its own after it";
    case frame_fault::flipped_byte:
        return "data byte " + std::to_string(d.at) + " changed (" + rig::hex(d.flip_mask) +
               " flipped)";
    case frame_fault::flipped_stx: return "its STX changed (" + rig::hex(d.flip_mask) + " flipped)";
    case frame_fault::late:
    case frame_fault::very_late: return "sent " + std::to_string(lateness_ms(f)) + " ms late";
    case frame_fault::short_length:
    case frame_fault::long_length: return "its length said " + std::to_string(d.said_length);
    case frame_fault::bad_checksum: return "a wrong checksum";
    case frame_fault::bad_trailer: return "trailer 00";
    case frame_fault::cut_short: return "cut short after " + std::to_string(d.at) + " bytes";
    }
    return "";
}

sending make_sending(std::span<const unsigned char> data, unsigned char trailer,
                     std::optional<frame_fault> f, const fault_detail &d)
{
    const std::size_t length = data.size();
    bytes fr = frame(data, f == frame_fault::bad_trailer ? 0x00 : trailer);
    sending s;
    s.words = std::to_string(length) + " bytes, trailer " + name_of(fr[length + 3]) +
              ", checksum " + rig::hex(fr.back());
    if (!f) {
        s.out = fr;
        return s;
    }
    s.late_ms = lateness_ms(*f);
    switch (*f) {
    case frame_fault::flipped_byte: fr[3 + d.at] ^= d.flip_mask; break;
    case frame_fault::flipped_stx: fr[0] ^= d.flip_mask; break;
    case frame_fault::short_length:
    case frame_fault::long_length:
        fr[1] = static_cast<unsigned char>(d.said_length >> 8);
        fr[2] = static_cast<unsigned char>(d.said_length);
        break;
    case frame_fault::bad_checksum: fr.back() ^= 0x5A; break;
    case frame_fault::cut_short: fr.resize(3 + d.at); break;
    default: break;
    }
    s.out = fr;
    if (f == frame_fault::stray_before)
        s.out = rig::concat({d.stray, fr});
    if (f == frame_fault::stray_after) {
        s.out = rig::concat({fr, d.stray});
        s.stray_after = d.stray;
    }
    s.fault = describe(*f, d);
    return s;
}

// The camera's sendings of one block, and what it must remember between
// them.
struct block_state {
    bytes payload;
    std::vector<planned_frame> frames;
    std::vector<int> sendings, faulty;
    std::vector<bool> wrong_trailer_sent;
    std::size_t index = 0;
    int leads = 0;
    bool held = false; // the last sending's rest was held until the host answered
    // What the host reads before the next sending: the bytes behind the
    // last frame, once the host acknowledged it.
    bytes ahead;
    bytes last_stray_after;

    sending clean(std::size_t i) const
    {
        const planned_frame &f = frames[i];
        return make_sending(std::span(payload).subspan(f.offset, f.length), f.trailer, std::nullopt,
                            {});
    }
};

// A lying camera's next sending: a fault drawn at a time until it is one
// the host can see, or none.  Stray bytes behind a frame must not make the
// next frame read as another, whatever that frame's fault.
sending drawn_sending(block_state &b, std::span<const unsigned char> data, const planned_frame &pf)
{
    for (int tries = 0; tries < 100; tries++) {
        std::optional<frame_fault> f = chaos_frame_fault(pf.length);
        if (!f)
            break;
        // The camera's answer after the rest of a sending it held follows
        // that rest at once.
        if (lateness_ms(*f) != 0 && b.held)
            continue;
        fault_detail d = chaos_detail(*f, pf.length);
        sending s = make_sending(data, pf.trailer, f, d);
        std::size_t at = b.ahead.size() + (f == frame_fault::stray_before ? d.stray.size() : 0);
        if (misread_as_frame(rig::concat({b.ahead, s.out}), at, pf.length + 5))
            continue;
        if (f == frame_fault::stray_after && b.index + 1 < b.frames.size() &&
            misread_as_frame(rig::concat({d.stray, b.clean(b.index + 1).out}), d.stray.size(),
                             b.frames[b.index + 1].length + 5))
            continue;
        if (chaos_holds())
            s.hold_at = hold_point_of(s, *f, d, pf.length);
        s.fault += " (drawn)";
        b.faulty[b.index]++;
        if (f == frame_fault::bad_trailer)
            b.wrong_trailer_sent[b.index] = true;
        return s;
    }
    return b.clean(b.index);
}

sending next_sending(block_state &b)
{
    const camera_config &c = sim.cfg;
    const planned_frame &pf = b.frames[b.index];
    auto data = std::span(b.payload).subspan(pf.offset, pf.length);
    bool first = b.sendings[b.index]++ == 0;
    auto told = c.frame_faults.find(static_cast<int>(b.index));
    if (told != c.frame_faults.end() && (first || c.faults_every_sending)) {
        fault_detail d = told_detail(pf.length);
        sending s = make_sending(data, pf.trailer, told->second, d);
        if (c.hold_rest)
            s.hold_at = hold_point_of(s, told->second, d, pf.length);
        return s;
    }
    // Never a third faulty sending of a frame in a row, nor one after a
    // wrong trailer, after which the host no longer recovers from a
    // failed read.
    if (chaos_in_blocks() && b.faulty[b.index] < 2 && !b.wrong_trailer_sent[b.index])
        return drawn_sending(b, data, pf);
    return b.clean(b.index);
}

void send_sending(std::size_t index, const sending &s)
{
    std::string held = s.hold_at ? ", the rest held until the host answered" : "";
    if (s.late_ms > 0)
        wait_ms(s.late_ms);
    note("camera frame " + std::to_string(index) + ", " + s.words +
         (s.fault.empty() ? "" : "; " + s.fault + held));
    if (!s.fault.empty())
        say("sent frame " + std::to_string(index) + " of a block with a fault: " + s.fault + held);
    if (s.hold_at == 0) {
        put(s.out);
        return;
    }
    put(std::span(s.out).first(s.hold_at));
    await_host();
    put(std::span(s.out).subspan(s.hold_at));
}

// Bytes of its own, without end: the host's wait for a quiet line must
// end all the same.
[[noreturn]] void chatter()
{
    note("camera chatters");
    say("answered DC2 with bytes of its own, without end");
    sim.cfg.byte_pace_us = std::max(sim.cfg.byte_pace_us, 1042u);
    while (!host_gone())
        put(0x99);
    for (;;)
        get(); // what the host sent, then the line's end
}

} // namespace

void send_block()
{
    note("host DC2");
    const camera_config &c = sim.cfg;
    if (c.hang_up_on_dc2) {
        note("camera hangs up");
        say("hung up when asked to send a block");
        hang_up();
    }
    if (sim.mute)
        return;
    if (c.chatter)
        chatter();
    block_state b;
    b.payload = c.send_received ? rig::read_file(record_file("received")) : c.payload;
    b.frames = plan_frames(c, b.payload);
    b.sendings.assign(b.frames.size(), 0);
    b.faulty.assign(b.frames.size(), 0);
    b.wrong_trailer_sent.assign(b.frames.size(), false);
    auto send_next = [&]() {
        if (b.leads < c.wrong_leads) {
            b.leads++;
            put(0x99);
            note("camera 99 (a wrong lead byte)");
            return;
        }
        sending s = next_sending(b);
        b.last_stray_after = s.stray_after;
        b.held = s.hold_at != 0;
        send_sending(b.index, s);
    };
    send_next();
    for (;;) {
        unsigned char reply = get();
        if (reply == ACK) {
            note("host ACK");
            if (b.index + 1 == b.frames.size()) {
                say("sent a block of " + std::to_string(b.payload.size()) + " bytes");
                return;
            }
            b.index++;
            b.ahead = b.last_stray_after;
        } else if (reply == NAK) {
            note("host NAK");
            b.ahead.clear(); // the host reads the line until it is quiet before a NAK
            if (c.silent_after_nak) {
                note("camera falls silent");
                say("fell silent during a block");
                sim.mute = true;
                return;
            }
        } else {
            note("host " + name_of(reply) + " during the transfer");
            say("stopped sending a block: the host went on with something else");
            push_back(reply);
            return;
        }
        send_next();
    }
}

void receive_frame()
{
    bytes head{get(), get()};
    std::size_t length = std::size_t{head[0]} << 8 | head[1];
    bytes data(length);
    for (auto &d : data)
        d = get();
    unsigned char trailer = get(), check = get();
    bool right = check == checksum(rig::concat({head, data, {trailer}}));
    int index = sim.frames_received++;
    std::string line = "host frame " + std::to_string(index) + ", " + std::to_string(length) +
                       " bytes, trailer " + name_of(trailer) + ", checksum " + rig::hex(check) +
                       (right ? "" : " (wrong)");
    std::optional<answer_fault> f;
    auto told = sim.cfg.answer_faults.find(index);
    if (told != sim.cfg.answer_faults.end())
        f = told->second;
    else if (chaos_in_blocks())
        f = chaos_answer_fault();
    std::string frame_words = "a frame of " + std::to_string(length) + " bytes";
    if (!right || f == answer_fault::nak) {
        put(NAK);
        note(line + "; camera NAK");
        say("refused " + frame_words);
        return;
    }
    if (f == answer_fault::silence) {
        note(line + "; camera silent");
        say("did not answer " + frame_words);
        return;
    }
    if (f == answer_fault::other_byte) {
        unsigned char other = chaos_in_blocks() ? chaos_other_answer() : 0x99;
        put(other);
        note(line + "; camera " + rig::hex(other));
        say("answered " + frame_words + " with " + rig::hex(other));
        return;
    }
    if (unsigned ms = f ? lateness_ms(*f) : 0) {
        // This line is noted whole once answered, not part by part.
        line += "; camera waits " + std::to_string(ms) + " ms";
        wait_ms(ms);
        // Later than the host's deadline, the answer comes to nobody.
        say(f == answer_fault::late
                ? "acknowledged " + frame_words + " late"
                : "answered " + frame_words + " after " + std::to_string(ms) + " ms");
        f.reset();
    }
    bytes answer{ACK};
    if (f == answer_fault::twice) {
        answer = {ACK, ACK};
        say("acknowledged " + frame_words + " twice");
        f.reset();
    }
    if (f == answer_fault::stray_before || f == answer_fault::stray_after) {
        bytes stray = chaos_in_blocks() ? chaos_stray(true) : sim.cfg.stray;
        answer = f == answer_fault::stray_before ? rig::concat({stray, answer})
                                                 : rig::concat({answer, stray});
    }
    record_received(data);
    put(answer);
    note(line + "; camera " + rig::listed(answer));
    // Bytes behind the ACK answer nothing the host asked.
    if (f == answer_fault::stray_after)
        say("acknowledged " + frame_words + ", then sent " +
            rig::listed(bytes(answer.begin() + 1, answer.end())) + " unasked");
    else if (f)
        say("answered " + frame_words + " with " + rig::listed(answer));
    say(trailer == ETX ? "received the end of a block"
                       : "received a frame of " + std::to_string(length) + " bytes");
}

} // namespace camsim::sim

namespace camsim {

std::size_t block_frames(const camera_config &config)
{
    return sim::plan_frames(config, config.payload).size();
}

} // namespace camsim
