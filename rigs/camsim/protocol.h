// The camera's side of the line as the rigs know it: its control bytes, its
// commands (letters, argument and result bytes, and where each result comes
// from), the checksum, a block's frame and the bytes of a speed change.
// The simulator and the link harness share this account; the link library
// keeps its own, so that the rigs check the library against theirs.
#pragma once

#include "bytes.h"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace camsim {

using rig::bytes;

constexpr unsigned char STX = 0x02, ETX = 0x03, ENQ = 0x05, ACK = 0x06, DC2 = 0x12, NAK = 0x15,
                        ETB = 0x17;

// What the camera answers a command with, after the host's ACK: nothing,
// or one of the values a simulated camera is given.
enum class answer { nothing, picture_count, battery_level, eb_result, ds_result, su_result };

struct command_info {
    std::string_view letters;
    std::size_t arguments;    // bytes after the letters
    std::size_t result_bytes; // bytes after the host's ACK
    answer result;
};

inline constexpr std::array commands{
    command_info{"QR", 0, 0, answer::nothing},       command_info{"QE", 0, 0, answer::nothing},
    command_info{"MP", 0, 1, answer::picture_count}, command_info{"Eb", 0, 1, answer::eb_result},
    command_info{"EB", 0, 1, answer::eb_result},     command_info{"DA", 1, 0, answer::nothing},
    command_info{"DS", 1, 2, answer::ds_result},     command_info{"SU", 0, 4, answer::su_result},
    command_info{"CB", 1, 0, answer::nothing},       command_info{"PP", 2, 0, answer::nothing},
    command_info{"RB", 4, 1, answer::battery_level}, command_info{"DV", 1, 0, answer::nothing},
    command_info{"DD", 0, 0, answer::nothing},
};

// The command of those letters; nullptr for one the camera does not know.
const command_info *find_command(std::string_view letters);

// The one's complement of the low byte of the bytes' sum: what follows a
// command's letters and arguments, and a frame's length, data and trailer.
unsigned char checksum(std::span<const unsigned char> b);

// A frame of a block: STX, the data's length (two bytes, big-endian), the
// data, the trailer (ETB, or ETX for the last) and the checksum.
bytes frame(std::span<const unsigned char> data, unsigned char trailer);

// The size of a frame with its checksum right at stream[at], 0 for none:
// one that begins with STX, or, with `any_lead`, one whose first byte may
// be anything (a damaged STX) and whose trailer is ETB or ETX.
std::size_t frame_size_at(std::span<const unsigned char> stream, std::size_t at,
                          bool any_lead = false);

// Whether a reader would find in `stream` a frame with its checksum right
// other than the `size` bytes at `at` (a sending's, whole or damaged):
// what no check of the reader's can tell from the camera's data.  The
// reader looks where a sending may begin, behind three stray bytes of the
// sending before and three of its own (damaged at its STX, a sending has
// none of its own), and where one may end, three stray bytes before the
// end; it knows a frame by STX, or, without it, by a trailer ETB or ETX.
bool misread_as_frame(std::span<const unsigned char> stream, std::size_t at, std::size_t size);

// The byte "CB" carries for a speed code: 2 is 19200 baud, 3 to 5 are
// 38400, and every other code means 9600.
unsigned char speed_byte(int code);

} // namespace camsim
