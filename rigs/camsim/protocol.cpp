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
    f.push_back(checksum(std::span(f).subspan(1)));
    return f;
}

bool misread_as_frame(std::span<const unsigned char> stream, std::span<const unsigned char> sent)
{
    if (stream.size() < 5 || stream[0] != STX)
        return false; // a wrong lead byte, or a read that waits in vain
    std::size_t length = std::size_t{stream[1]} << 8 | stream[2];
    if (stream.size() < length + 5)
        return false;
    std::span<const unsigned char> read = stream.first(length + 5);
    unsigned char trailer = read[length + 3];
    bool accepted = (trailer == ETX || trailer == ETB) &&
                    checksum(read.subspan(1, length + 3)) == read[length + 4];
    return accepted && !std::equal(read.begin(), read.end(), sent.begin(), sent.end());
}

unsigned char speed_byte(int code)
{
    static constexpr std::array<unsigned char, 6> bytes_of_code{0x2E, 0x2E, 0x16, 0x0B, 0x07, 0x03};
    return bytes_of_code[code >= 2 && code <= 5 ? static_cast<std::size_t>(code) : 1];
}

} // namespace camsim
