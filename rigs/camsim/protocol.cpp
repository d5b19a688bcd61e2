/*
 * Builds camera frames and finds them again in a byte stream. What frame() lays out,
 * frame_size_at() checks, both relying on checksum(); misread_as_frame() tries that check at many
 * offsets. No state is kept between calls.
 */
#include "protocol.h"

#include <algorithm>

namespace camsim {

const command_info *find_command(std::string_view letters)
{
    for (const auto &c : commands)
        if (c.letters == letters)
            return &c;
    return nullptr;
}

unsigned char checksum(std::span<const unsigned char> b)
{
    unsigned sum = 0;
    for (auto x : b)
        sum += x;
    return static_cast<unsigned char>(~sum);
}

bytes frame(std::span<const unsigned char> data, unsigned char trailer)
{
    bytes f;
    f.reserve(data.size() + 5);
    f.push_back(STX);
    f.push_back(static_cast<unsigned char>(data.size() >> 8));
    f.push_back(static_cast<unsigned char>(data.size()));
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(trailer);
    // The sum leaves out STX: empty data with ETX adds 0 + 0 + 3, giving 0xFC.
    f.push_back(checksum(std::span(f).subspan(1)));
    return f;
}

std::size_t frame_size_at(std::span<const unsigned char> stream, std::size_t p, bool any_lead)
{
    if (p + 5 > stream.size() || (stream[p] != STX && !any_lead))
        return 0;
    std::size_t length = std::size_t{stream[p + 1]} << 8 | stream[p + 2];
    // A damaged length could otherwise send the trailer and checksum reads past the stream.
    if (p + length + 5 > stream.size())
        return 0;
    unsigned char trailer = stream[p + 3 + length];
    if (stream[p] != STX && trailer != ETX && trailer != ETB)
        return 0;
    return checksum(stream.subspan(p + 1, length + 3)) == stream[p + 4 + length] ? length + 5 : 0;
}

namespace {

constexpr std::size_t strays_most = 3;

} // namespace

bool misread_as_frame(std::span<const unsigned char> stream, std::size_t at, std::size_t size)
{
    auto other = [&](std::size_t p, std::size_t n) { return n > 0 && (p != at || n != size); };
    // Offsets 0 to 3 take any first byte, 4 to 6 need STX; frame_size_at() returns 0 beyond a
    // short stream.
    for (std::size_t p = 0; p <= 2 * strays_most; p++)
        if (other(p, frame_size_at(stream, p, p <= strays_most)))
            return true;
    for (std::size_t p = 0; p + 5 <= stream.size(); p++) {
        std::size_t n = frame_size_at(stream, p, true);
        // Only frames ending within three bytes of the stream's end count here.
        if (n > 0 && p + n + strays_most >= stream.size() && other(p, n))
            return true;
    }
    return false;
}

unsigned char speed_byte(int code)
{
    static constexpr std::array<unsigned char, 6> bytes_of_code{0x2E, 0x2E, 0x16, 0x0B, 0x07, 0x03};
    // Codes outside 2 to 5 fall to index 1, so 9 gives 0x2E.
    return bytes_of_code[code >= 2 && code <= 5 ? static_cast<std::size_t>(code) : 1];
}

} // namespace camsim
