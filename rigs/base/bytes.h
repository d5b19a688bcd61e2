// Bytes, and bytes as text: what the camera simulator, the tests, the fuzz
// seeds and the serial-driver probe all handle.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace rig {

using bytes = std::vector<unsigned char>;

bytes to_bytes(std::string_view s);
std::string text(const bytes &b);
bytes concat(std::initializer_list<bytes> parts);

// n bytes that show a byte lost, doubled or moved: byte i is
// (31 i + i / 256 + seed) mod 256, which does not repeat every 256 bytes.
bytes pattern(std::size_t n, unsigned seed = 0);

// "0A"
std::string hex(unsigned char b);
// "01 02 03"
std::string listed(const bytes &b);
// The text with every byte that does not print (and the backslash) as
// "\xHH" ("\\"): a report line that never moves a terminal's cursor or
// rings its bell.
std::string printable(std::string_view s);
// How many times what appears in text, none overlapping.
std::size_t occurrences(std::string_view text, std::string_view what);

} // namespace rig
