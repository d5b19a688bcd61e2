/*
 * Converts between byte vectors and text, and supplies test data and a substring count. hex makes
 * the two-digit form that listed and printable build on; no state is kept between calls.
 */
#include "bytes.h"

#include <cstdio>

namespace rig {

bytes to_bytes(std::string_view s)
{
    return bytes(s.begin(), s.end());
}

std::string text(const bytes &b)
{
    return std::string(b.begin(), b.end());
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

bytes pattern(std::size_t n, unsigned seed)
{
    bytes b(n);
    // With seed 0, byte 0 is 0 but byte 256 is 7936 + 1, cut to 1 by the cast: i / 256 shifts each
    // block by one.
    for (std::size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(i * 31 + i / 256 + seed);
    return b;
}

std::string hex(unsigned char b)
{
    char buf[4];
    snprintf(buf, sizeof buf, "%02X", b);
    return buf;
}

std::string listed(const bytes &b)
{
    std::string s;
    for (auto x : b)
        s += (s.empty() ? "" : " ") + hex(x);
    return s;
}

std::string printable(std::string_view s)
{
    std::string out;
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        // Doubled, so that a literal backslash in the input can't be taken for the start of an
        // escape.
        if (b == '\\')
            out += "\\\\";
        else if (b >= 0x20 && b < 0x7F)
            out += c;
        else
            out += "\\x" + hex(b);
    }
    return out;
}

std::size_t occurrences(std::string_view text, std::string_view what)
{
    std::size_t n = 0;
    // The search resumes past the match: "aa" in "aaaa" counts 2, not 3.
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string_view::npos;
         at += what.size())
        n++;
    return n;
}

} // namespace rig
