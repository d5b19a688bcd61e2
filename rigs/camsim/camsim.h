// A QV10 camera simulator on the master side of a pseudo-terminal.  The
// program under test gets the slave's path (or, in process, the slave
// descriptor).  The simulator answers enquiries and commands with their
// checksum and result bytes, can be told to misbehave, and records every
// byte the camera saw, the exchanges byte by byte and, in words, what it
// was asked and how it answered.
#pragma once

#include "bytes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace camsim {

using rig::bytes;

// How the line is left for the program that opens it.
enum class line_state {
    cooked, // as a terminal is left: CR to NL, XON/XOFF, 7-bit strip, echo, canonical
    // The same without echo: bytes the camera sends after the program has
    // given the line back are not echoed to the camera.
    cooked_without_echo,
    raw, // as an earlier session that set the line up and never gave it back left it
};

// How late a camera answers: later than the host's quiet interval (the
// host must not ask again meanwhile), or than its 5-second read deadline
// (the host asks again, and gets two answers).
constexpr unsigned late_answer_ms = 400;
constexpr unsigned very_late_answer_ms = 5600;
// How late a fault of the kinds below (each has `late` and `very_late`)
// makes the camera: 0 for the others.
template <typename Fault> constexpr unsigned lateness_ms(Fault f)
{
    return f == Fault::late ? late_answer_ms : f == Fault::very_late ? very_late_answer_ms : 0;
}

// What can go wrong with a frame the camera sends, one fault a sending.
enum class frame_fault {
    stray_before, // bytes of its own, then the frame
    stray_after,  // the frame, then bytes of its own
    flipped_byte, // a data byte changed on its way
    flipped_stx,  // its STX changed on its way
    short_length, // the length says fewer bytes than follow
    long_length,  // the length says more bytes than follow
    bad_checksum, // a wrong checksum byte
    bad_trailer,  // trailer 0x00, with the checksum right for it
    cut_short,    // stops halfway through the data, then waits for the host
    late,         // right, but late_answer_ms after the host asked for it
    very_late,    // right, but very_late_answer_ms after the host asked for it
};

// What can go wrong with the camera's answer to a frame the host sends.
enum class answer_fault {
    nak,          // refused: NAK although the frame was right
    other_byte,   // neither ACK nor NAK, and the frame not taken
    stray_before, // bytes of its own, then ACK
    stray_after,  // ACK, then bytes of its own
    silence,      // no answer, and the frame not taken
    twice,        // ACK, and ACK again
    late,         // ACK, late_answer_ms late
    very_late,    // ACK, very_late_answer_ms late
};

// Their names, as camsim's options give them.
template <typename Fault> struct fault_named {
    Fault fault;
    const char *name;
};
inline constexpr std::array frame_fault_names{
    fault_named<frame_fault>{frame_fault::stray_before, "stray-before"},
    fault_named<frame_fault>{frame_fault::stray_after, "stray-after"},
    fault_named<frame_fault>{frame_fault::flipped_byte, "flipped-byte"},
    fault_named<frame_fault>{frame_fault::flipped_stx, "flipped-stx"},
    fault_named<frame_fault>{frame_fault::short_length, "short-length"},
    fault_named<frame_fault>{frame_fault::long_length, "long-length"},
    fault_named<frame_fault>{frame_fault::bad_checksum, "bad-checksum"},
    fault_named<frame_fault>{frame_fault::bad_trailer, "bad-trailer"},
    fault_named<frame_fault>{frame_fault::cut_short, "cut-short"},
    fault_named<frame_fault>{frame_fault::late, "late"},
    fault_named<frame_fault>{frame_fault::very_late, "very-late"}};
inline constexpr std::array answer_fault_names{
    fault_named<answer_fault>{answer_fault::nak, "nak"},
    fault_named<answer_fault>{answer_fault::other_byte, "other-byte"},
    fault_named<answer_fault>{answer_fault::stray_before, "stray-before"},
    fault_named<answer_fault>{answer_fault::stray_after, "stray-after"},
    fault_named<answer_fault>{answer_fault::silence, "silence"},
    fault_named<answer_fault>{answer_fault::twice, "twice"},
    fault_named<answer_fault>{answer_fault::late, "late"},
    fault_named<answer_fault>{answer_fault::very_late, "very-late"}};

struct camera_config {
    int pictures = 5;
    int battery = 100;
    bytes eb_result{0x01};
    bytes ds_result{0x01, 0x02};
    bytes su_result{0x00, 0x00, 0x01, 0x02};

    line_state line = line_state::cooked;
    // Bytes already waiting on the line when the program opens it, as an
    // interrupted session leaves them; the line is then left raw.
    bytes stale{};

    // Faults.  Commands are named by their two letters.
    // Never answers an enquiry, so no command gets through; a block is
    // still sent on DC2, and frames from the host are still answered.
    bool silent = false;
    int nak_enquiries = 0;              // answer this many ENQ wrongly; -1: every one
    int nak_from = 0;                   // starting with this one (counting from 0)
    unsigned char enquiry_reply = 0x15; // the wrong answer (NAK unless told otherwise)
    // Answered with two wrong bytes where the checksum is due: the host
    // tolerates one stray byte and reads the next.
    std::set<std::string> wrong_checksum{};
    std::set<std::string> stray_byte{};    // a stray byte before the checksum byte
    std::set<std::string> stop_after{};    // the camera falls silent after the letters
    std::set<std::string> hang_up_after{}; // the camera hangs up after the letters
    int mp_wrong = 0;                      // answer "MP" with 0x00 this many times; -1: always
    // Bytes the camera sends, unasked, right behind the result of a command
    // (behind its checksum and the host's ACK when it has none).
    std::map<std::string, bytes> send_after{};
    // Replies of the camera's sent late, and sent twice, by where they
    // stand (enquiry_place and its siblings below build the names):
    // "enquiry:N" (its reply to the Nth enquiry, from 0), "XX:checksum" and
    // "XX:result" (of command XX, every time).  Frames and answers in block
    // transfers have faults of their own (frame_faults, answer_faults).
    std::map<std::string, unsigned> late_ms{};
    std::set<std::string> twice{};
    // The first time these letters arrive, the camera holds its reply at
    // the hold point hold_fifo (rigs/base/holdpoint.h) until the test lets
    // it go, and then drops it: the host waits for it meanwhile, and gives
    // up on the exchange.
    std::string hold_reply_to{};
    std::string hold_fifo{};

    // Block transfer, camera to host: on DC2 the camera sends `payload` in
    // frames: first of the sizes in frame_sizes, then the rest in frames of
    // frame_size bytes (0: the rest in one frame).  Every frame carries ETB
    // but the last, which carries ETX; with empty_last_frame every data
    // frame carries ETB and an empty ETX frame closes the transfer.  With
    // send_received the payload is whatever the camera has received.  The
    // camera sends a frame whole, then answers the host's replies one by
    // one in the order they came: ACK with the next frame, NAK with the
    // same one again.
    bytes payload{};
    std::vector<std::size_t> frame_sizes{};
    std::size_t frame_size = 0;
    bool empty_last_frame = false;
    bool send_received = false;
    // Faults of the first sending of a frame (by index from 0), one a
    // frame; a repeat after NAK is right unless faults_every_sending is set.
    std::map<int, frame_fault> frame_faults{};
    bool faults_every_sending = false; // a camera that never gets those frames right
    bytes stray{0x55};                 // what the stray faults put on the line
    // With a fault that the host can answer before the sending ends (bytes
    // before the frame, a length that says too few), the camera holds the
    // rest of the sending from there until the host's answer is on the
    // line: the host answers while the frame is still on its way.
    bool hold_rest = false;
    int wrong_leads = 0;           // answer DC2, then each NAK, with a wrong byte this many times
    bool silent_after_nak = false; // the first NAK silences the camera for good
    bool hang_up_on_dc2 = false;
    bool chatter = false; // answers DC2 with bytes of its own, without end

    // Block transfer, host to camera: frames (the closing frame included)
    // are answered with ACK, or NAK when the checksum is wrong; or, by the
    // frame's index, as answer_faults has it.
    std::map<int, answer_fault> answer_faults{};

    // Pace the camera's bytes at this many microseconds a byte (1042 is
    // 9600 baud), as the line would.
    unsigned byte_pace_us = 0;

    // A camera that lies: with chaos on, every reply to an enquiry and
    // every reply to a command (its checksum, and its result after the
    // host's ACK) goes wrong with probability fault_rate, in one of the
    // ways of chaos_fault, all drawn from chaos_seed: the same seed always
    // gives the same camera.  Unless its faults are kept to one command,
    // so do the frames of a block it sends (a frame_fault a sending, held
    // at times as hold_rest does; never more than two faulty sendings of a
    // frame in a row, none after a wrong trailer, no late sending right
    // after a held rest, and none that the reader could not see: damaged
    // bytes that would read as a frame with a right checksum and trailer)
    // and its answers to the host's frames (an answer_fault; its stray
    // bytes are never ACK, which the host would take for the answer).
    bool chaos = false;
    std::uint64_t chaos_seed = 0;
    double fault_rate = 0.2;
    // Two letters: faults only in the checksum and result of that command.
    std::string chaos_focus{};
    // Only the faults the link library's camera model allows (camlink(3)):
    // no bytes of its own where a result is due or just before it (no
    // check covers a result), none right behind an enquiry's ACK (where
    // one equal to the command's checksum would pass for it), and none
    // equal to a checksum where that is due.
    bool chaos_in_model = false;
    // Note the line's speed and stop bits in the record whenever the
    // program on the other end changes them, as the camera finds them when
    // it sends and when the line closes.  A pseudo-terminal keeps 8 data
    // bits and no parity whatever the program asks for: those are not told.
    bool report_line = false;
};

// Where a reply stands, as late_ms and twice name it: the reply to the
// nth enquiry (from 0), and the checksum and the result of a command.
std::string enquiry_place(int n);
std::string checksum_place(std::string_view letters);
std::string result_place(std::string_view letters);
// The letters of the command a place is in; empty for an enquiry's.
std::string place_command(std::string_view place);

// The frames of the block `config` sends on DC2 (of its payload), as
// frame_faults counts them.
std::size_t block_frames(const camera_config &config);

// What a lying camera can do in place of a right reply.
enum class chaos_fault {
    nak,            // NAK instead of the reply
    stray_before,   // bytes of its own, then the reply
    stray_after,    // the reply, then bytes of its own
    wrong_checksum, // two wrong bytes where the checksum is due
    random_bytes,   // bytes of its own instead of the reply
    silence,        // nothing: the host waits out its deadline
    hang_up,        // the line hangs up
    twice,          // the reply, and the reply again
    late,           // the reply, late_answer_ms late
    very_late,      // the reply, very_late_answer_ms late
};

// The n-th number (from 0) of the stream a seed gives: the same on every
// machine, so that a seed found anywhere replays anywhere.
std::uint64_t chaos_number(std::uint64_t seed, std::uint64_t n);

// The camera a seed gives: `base` with chaos on and its pictures, battery
// level, fault rate and focus (half of the seeds keep their faults to one
// command) drawn from the seed.
camera_config chaos_camera(std::uint64_t seed, camera_config base = {});

struct camera {
    pid_t pid = -1;
    int slave = -1;         // held open for the run; the line for in-process tests
    std::string slave_path; // the line for programs under test
    std::string dir;        // where the simulator writes its record
};

// Throws std::runtime_error when the pseudo-terminal cannot be made.
camera camera_start(const camera_config &config);

// Where a lying camera's fault stood: in its reply to an enquiry, in its
// checksum for a command, or in the command's result.
enum class reply_to { enquiry, checksum, result };

// A fault a lying camera made.
struct injected_fault {
    chaos_fault kind;
    std::size_t own_bytes; // how many bytes of its own it put on the line
    reply_to stage;
    std::string letters; // the command's; empty for an enquiry
};

struct camera_record {
    bytes seen;             // every byte the camera received, in order
    std::string transcript; // the exchanges, one event a line
    std::string summary;    // what the camera was asked and answered, in words
    bytes sent;             // every byte the camera sent, in order
    bytes received;         // data of the frames the camera accepted
    int pictures_left = 0;
    bool deleted = false; // the host acknowledged the camera's reply to "DD"
    // The camera had put bytes of its own on the line (stray or random
    // bytes, a wrong checksum, anything in place of a result) before it
    // sent its battery level, or, when it never sent one, before "DD"
    // arrived: the host may then have taken one of them for the level.
    bool own_bytes_before_level = false;
    std::vector<injected_fault> faults; // in the order they were made
};

// Closes the test's end of the line, lets the simulator drain what is left
// on it and returns its record.
camera_record camera_stop(camera &cam);
// Ends the simulator at once, without its record, and removes its folder.
void camera_abandon(camera &cam);

// The bytes of one complete command exchange as the camera sees them:
// ENQ, letters, arguments, ACK.
bytes exchange_bytes(const std::string &letters, const bytes &args = {});

// An exchange the host did not finish with its ACK (a refused checksum, or
// a camera that stopped answering).
inline bytes unacknowledged(const bytes &exchange)
{
    return bytes(exchange.begin(), exchange.end() - 1);
}

// `b`, `times` times over: a command asked again and again.
inline bytes repeated(const bytes &b, int times)
{
    bytes out;
    for (int i = 0; i < times; i++)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// `word` with the camera's line in place of every "{tty}": how a program's
// arguments and environment name the line.
std::string place_line(std::string word, const std::string &line);

} // namespace camsim
