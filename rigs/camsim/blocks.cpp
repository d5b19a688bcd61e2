// Block transfers: the camera sends a block in frames on DC2, and receives
// the host's frames one by one.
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

// Ten bytes with frame_sizes {4} and frame_size 5 give frames of 4, 5 and 1 bytes, the last with
// ETX; with empty_last_frame the third keeps ETB and an empty fourth carries ETX.
std::vector<planned_frame> plan_frames(const bytes &payload)
{
    const camera_config &c = sim.cfg;
    std::vector<planned_frame> frames;
    std::size_t pos = 0;
    for (std::size_t size : c.frame_sizes) {
        // Sizes listed past the end of the payload shrink to what is left and still make frames: 3
        // bytes with sizes 2, 2, 2 give 2, 1 and 0.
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
    // An empty payload still needs one frame to carry ETX, and back() below needs a list that is
    // not empty.
    if (c.empty_last_frame || frames.empty())
        frames.push_back({pos, 0, ETB});
    frames.back().trailer = ETX;
    return frames;
}

// A frame's faults touch its first sending, and its repeats only when the
// camera is told to make them every time.
void send_frame(const bytes &payload, const planned_frame &f, int index, bool faulty)
{
    const camera_config &c = sim.cfg;
    // The trailer is swapped before the frame is built, so the checksum is made over the wrong
    // trailer and the trailer is the only fault.
    unsigned char trailer = faulty && c.bad_trailer_frames.count(index) ? 0x00 : f.trailer;
    bytes out = frame(std::span(payload).subspan(f.offset, f.length), trailer);
    if (faulty && c.bad_checksum_frames.count(index))
        out.back() ^= 0x5A;
    // The text is made before a stall cuts the frame, while the last byte is still the checksum.
    std::string line = "camera frame " + std::to_string(index) + ", " + std::to_string(f.length) +
                       " bytes, trailer " + name_of(trailer) + ", checksum " + rig::hex(out.back());
    if (faulty && c.stall_frames.count(index)) {
        // Three bytes, the lead and the two of the length, come before the data: a frame of 5 data
        // bytes stops after 2 of them, 5 bytes in all.
        out.resize(3 + f.length / 2);
        line += " (stops after " + std::to_string(f.length / 2) + " bytes)";
    }
    note(line);
    put(out);
}

} // namespace

// Sends one frame at a time and waits for the host's answer: ACK moves on, NAK leaves index alone
// so that the same frame goes again, and other bytes end the transfer.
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
    bytes payload = c.send_received ? rig::read_file(record_file("received")) : c.payload;
    std::vector<planned_frame> frames = plan_frames(payload);
    std::vector<int> sendings(frames.size(), 0);
    int leads = 0;
    std::size_t index = 0;
    auto send_next = [&]() {
        // Returns before the sending is counted, so a frame's faults still show when it first
        // really goes out.
        if (leads < c.wrong_leads) {
            leads++;
            put(0x99);
            note("camera 99 (a wrong lead byte)");
            return;
        }
        bool faulty = sendings[index]++ == 0 || c.faults_every_sending;
        send_frame(payload, frames[index], static_cast<int>(index), faulty);
    };
    send_next();
    for (;;) {
        unsigned char reply = get();
        if (reply == ACK) {
            note("host ACK");
            if (index + 1 == frames.size()) {
                say("sent a block of " + std::to_string(payload.size()) + " bytes");
                return;
            }
            index++;
        } else if (reply == NAK) {
            note("host NAK");
            if (c.silent_after_nak) {
                note("camera falls silent");
                say("fell silent during a block");
                sim.mute = true;
                return;
            }
        } else {
            note("host " + name_of(reply) + " during the transfer");
            say("stopped sending a block: the host went on with something else");
            // The byte goes back for serve to read as the start of the host's next request.
            push_back(reply);
            return;
        }
        send_next();
    }
}

void receive_frame()
{
    // serve has already taken the STX. Braces evaluate left to right, so the high byte of the
    // length is read first: 01 2C is 300.
    bytes head{get(), get()};
    std::size_t length = std::size_t{head[0]} << 8 | head[1];
    bytes data(length);
    for (auto &d : data)
        d = get();
    unsigned char trailer = get(), check = get();
    bool right = check == checksum(rig::concat({head, data, {trailer}}));
    // Counts arrivals, repeats included: with nak_frames {0} the first frame is refused and its
    // repeat, now number 1, can pass.
    int index = sim.frames_received++;
    std::string line = "host frame " + std::to_string(index) + ", " + std::to_string(length) +
                       " bytes, trailer " + name_of(trailer) + ", checksum " + rig::hex(check) +
                       (right ? "" : " (wrong)");
    if (!right || sim.cfg.nak_frames.count(index)) {
        put(NAK);
        note(line + "; camera NAK");
        say("refused a frame of " + std::to_string(length) + " bytes");
        return;
    }
    // Reached by accepted frames only, so a refused frame and its repeat do not put the data in
    // the record twice.
    record_received(data);
    put(ACK);
    note(line + "; camera ACK");
    say(trailer == ETX ? "received the end of a block"
                       : "received a frame of " + std::to_string(length) + " bytes");
}

} // namespace camsim::sim
