// The link harness's inputs: a 4-byte head that chooses the operation and
// its arguments, then the camera's bytes.  Shared by the harness and the
// seed generator, so that a seed replays the operation it was made with.
//
//   byte 0   bit 7: the camera's bytes come in bursts (below), else all at
//            once; bits 0-6 modulo op_count: the operation
//   byte 1   bit 7: link_verbose; bits 0-6: block_read's capacity choice,
//            the speed code of cam_set_speed, the sign of block_write's
//            length
//   bytes 2-3  a 16-bit value, big-endian: block_write's length, the
//            argument of DA, DV and PP, block_read's small or free capacity
//
// All at once: the rest of the input is what the camera sends, on the line
// before the operation starts, and the camera then closes its side for
// writing.  In bursts: the rest is a sequence of bursts, each a 16-bit
// big-endian length and that many bytes (a length of link_burst_part, the
// largest, goes on in the next one, so that a 64 KiB frame fits in one
// burst); the first is on the line at the start, and the host's first wait
// for the line after it has sent bytes releases the next one, as a camera
// answers (an empty one: the camera says nothing); a camera out of bursts
// stays silent.
#pragma once

#include "camlink.h"
#include "protocol.h"

#include <cstddef>
#include <cstdint>

enum link_op {
    op_block_read,
    op_block_write,
    op_quit_qr,
    op_quit_qe,
    op_picture_count,
    op_eb_upper, // "Eb"
    op_eb_lower, // "EB"
    op_da,
    op_ds,
    op_su,
    op_set_speed,
    op_pp,
    op_battery,
    op_dv,
    op_delete_all,
    op_count
};

// block_read's capacity choices: the edges that matter are the frame sizes
// the camera announces, so two of them are taken from the camera's bytes.
enum capacity_choice {
    cap_one,
    cap_small,       // 2 to 17
    cap_first_frame, // the length of the camera's first frame
    cap_first_less,  // one less
    cap_total,       // the lengths of the frames that follow it, added up
    cap_total_less,  // one less
    cap_64k,         // 65536
    cap_64k_less,    // 65535
    cap_free,        // the 16-bit value
    cap_choices
};

constexpr std::size_t link_head_size = 4;
constexpr unsigned char link_bursts_bit = 0x80;
constexpr std::size_t link_burst_part = 0xFFFF;

struct link_call {
    int op;
    bool bursts;
    bool verbose;
    int choice;     // bits 0-6 of byte 1
    unsigned value; // bytes 2-3
};

inline link_call link_decode_head(const unsigned char *head)
{
    return {(head[0] & 0x7F) % op_count, (head[0] & link_bursts_bit) != 0, (head[1] & 0x80) != 0,
            head[1] & 0x7F, unsigned{head[2]} << 8 | head[3]};
}

inline void link_encode_head(const link_call &c, unsigned char *head)
{
    head[0] = static_cast<unsigned char>(c.op | (c.bursts ? link_bursts_bit : 0));
    head[1] = static_cast<unsigned char>(c.choice | (c.verbose ? 0x80 : 0));
    head[2] = static_cast<unsigned char>(c.value >> 8);
    head[3] = static_cast<unsigned char>(c.value);
}

// block_write's length: bit 0 of the choice makes it negative.
inline int link_write_length(const link_call &c)
{
    return (c.choice & 1) != 0 ? -static_cast<int>(c.value) : static_cast<int>(c.value);
}

// The argument of DA, DV and PP: the value as a signed 16-bit number, so
// that negative and wide values reach the library too.
inline int link_command_value(const link_call &c)
{
    return c.value >= 0x8000 ? static_cast<int>(c.value) - 0x10000 : static_cast<int>(c.value);
}

// cam_set_speed's code: -1 to 10, the valid 1 to 5 among them.
inline int link_speed_code(const link_call &c)
{
    return c.choice % 12 - 1;
}

// The length announced by a frame starting at `at`, -1 when none starts
// there.
inline long link_frame_length(const unsigned char *s, std::size_t n, std::size_t at)
{
    if (at + 3 > n || s[at] != camsim::STX)
        return -1;
    return long{s[at + 1]} << 8 | s[at + 2];
}

// block_read's capacity for a call, given all the camera's bytes.
inline int link_capacity(const link_call &c, const unsigned char *s, std::size_t n)
{
    std::size_t first = 0;
    while (first < n && s[first] != camsim::STX)
        first++;
    long first_len = link_frame_length(s, n, first);
    long total = 0;
    for (std::size_t at = first; link_frame_length(s, n, at) >= 0;) {
        long len = link_frame_length(s, n, at);
        total += len;
        at += static_cast<std::size_t>(len) + 5;
    }
    if (first_len < 0)
        first_len = 0;
    switch (c.choice % cap_choices) {
    case cap_one: return 1;
    case cap_small: return 2 + static_cast<int>(c.value % 16);
    case cap_first_frame: return static_cast<int>(first_len);
    case cap_first_less: return first_len > 0 ? static_cast<int>(first_len - 1) : 0;
    case cap_total: return static_cast<int>(total);
    case cap_total_less: return total > 0 ? static_cast<int>(total - 1) : 0;
    case cap_64k: return 65536;
    case cap_64k_less: return 65535;
    default: return static_cast<int>(c.value);
    }
}

// block_write's data: its content decides nothing but the checksums.
inline unsigned char link_write_byte(int i)
{
    return static_cast<unsigned char>(i * 131 + (i >> 8));
}

// Runs the operation; its result (block_read stores into buf).
inline int link_run(const link_call &c, unsigned char *buf, int capacity, const unsigned char *data)
{
    switch (c.op) {
    case op_block_read: return block_read(buf, capacity);
    case op_block_write: return block_write(data, link_write_length(c));
    case op_quit_qr: return cam_quit(1);
    case op_quit_qe: return cam_quit(0);
    case op_picture_count: return cam_picture_count();
    case op_eb_upper: return cam_cmd_eb(1);
    case op_eb_lower: return cam_cmd_eb(0);
    case op_da: return cam_cmd_da(link_command_value(c));
    case op_ds: return cam_cmd_ds();
    case op_su: return cam_cmd_su();
    case op_set_speed: return cam_set_speed(link_speed_code(c));
    case op_pp: return cam_cmd_pp(link_command_value(c));
    case op_battery: return cam_battery_level();
    case op_dv: return cam_cmd_dv(link_command_value(c));
    default: return cam_delete_all();
    }
}
