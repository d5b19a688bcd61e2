// Inside the simulator process: the state of its run and the steps its
// files share.  camera_start forks one process a camera, so the camera's
// state is the process's.
#pragma once

#include "camsim.h"
#include "protocol.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace camsim::sim {

struct state {
    camera_config cfg; // its own copy: "DD" empties the camera
    int fd = -1;       // the pseudo-terminal's master
    bool mute = false; // fallen silent for good
    int enquiries = 0, naks_sent = 0, mp_wrong_sent = 0, frames_received = 0;
    std::uint64_t draws = 0; // numbers taken from the chaos seed's stream
    // After the ACK of a speed change the camera needs a moment to switch;
    // bytes the host sends before this time are lost.
    double switching_until = 0;
};
extern state sim;

[[noreturn]] void serve();

// ---- the line (line.cpp)

// The host's next byte.  When the line closes (every slave descriptor
// closed and all the host sent read), the record is closed and the
// simulator ends.
unsigned char get();
// The byte is read again by the next get().
void push_back(unsigned char b);
// The camera's bytes, paced.  When the line takes no more, the record is
// closed and the simulator ends, as in get().
void put(std::span<const unsigned char> b);
void put(unsigned char b);
[[noreturn]] void hang_up();
// The camera answers late: it sends nothing for so long.
void wait_ms(unsigned ms);
// The same, told in the transcript line of the exchange under way.
void camera_waits(unsigned ms);
// "ENQ", "ACK", ..., or the byte in hex.
std::string name_of(unsigned char b);
double now_s();

// ---- the record, as it is written (record.cpp)

void record_open(const std::string &dir);
void record_seen(unsigned char b);
void record_sent(std::span<const unsigned char> b);
void record_received(std::span<const unsigned char> b);
// A line of the transcript, and one of the summary.
void note(const std::string &line);
void say(const std::string &line);
// The transcript line of the exchange under way grows part by part and is
// written whole when the exchange ends, or when the line closes first.
void note_part(const std::string &part);
void note_end(const std::string &last = "");
// What the summary says of the exchange under way if the line closes first.
void unfinished(const std::string &words);
// The line closed: what stood unfinished goes into the record.
void record_line_closed();
void record_fault(const injected_fault &f);
void record_pictures(int pictures);
void record_deleted(int deleted);
// Bytes of the camera's own went on the line; the battery level went out
// (or "DD" arrived without it).
void record_own_bytes();
void settle_level_doubt();
std::string record_file(const char *name);

// ---- the line's settings, for --show-line (line.cpp)

void look_at_line();

// ---- chaos (chaos.cpp)

// The fault, if any, of the reply at `stage` of command `letters` (none
// for an enquiry).
std::optional<chaos_fault> chaos_draw(reply_to stage, std::string_view letters);
// Puts what the fault puts on the line in place of `reply`, and records
// it.  false when the line is left without the reply the host asked for.
bool put_with_fault(chaos_fault f, const bytes &reply, reply_to stage, const std::string &letters);

// ---- chaos in block transfers (chaos.cpp)

// The particulars of a frame fault.
struct fault_detail {
    std::size_t at = 0;             // flipped_byte: the data byte changed; cut_short: data sent
    unsigned char flip_mask = 0x5A; // and the bits changed in it (never none)
    std::size_t said_length = 0;    // short_length, long_length: the length sent
    bytes stray{};                  // stray_before, stray_after: the bytes
};

// Whether a lying camera lies in its block transfers too: its faults are
// not kept to one command.
bool chaos_in_blocks();
// The fault of a sending of a frame of `length` bytes, drawn with the
// camera's fault rate; none more often than not.
std::optional<frame_fault> chaos_frame_fault(std::size_t length);
// What that fault does to the frame, drawn.
fault_detail chaos_detail(frame_fault f, std::size_t length);
// Whether the camera holds the rest of a faulty sending, as hold_rest does.
bool chaos_holds();
// The fault of its answer to a frame from the host, if any.
std::optional<answer_fault> chaos_answer_fault();
// One to three bytes of its own, STX among them more often than chance has
// it; never ACK when `no_ack`.
bytes chaos_stray(bool no_ack);
// A byte that is neither ACK nor NAK.
unsigned char chaos_other_answer();

// ---- the line, continued (line.cpp)

// Whether every slave descriptor of the line has been closed.
bool host_gone();
// Returns once a byte from the host is on the line (the next get() reads
// it), or the line has closed.
void await_host();

// ---- exchanges (exchange.cpp) and blocks (blocks.cpp)

void enquiry();
void send_block();
void receive_frame();

} // namespace camsim::sim

namespace camsim {

// The record a simulator left in `dir` (record.cpp).
camera_record read_record(const std::string &dir);

} // namespace camsim
