// dropheader: discard the first 128 bytes of standard input (the size of a
// MacBinary prefix) and copy the rest to standard output.  Silent: the exit
// status alone tells of a failure.
#include "rawio.h"

#include <array>
#include <cstddef>

namespace {
constexpr std::size_t prefix_size = 128;
} // namespace

int main() // kept: arguments are ignored, a file name too; standard input is read
{
    std::array<unsigned char, camfile_raw::chunk_size> buf;

    // A pipe may deliver the prefix in pieces: drop exactly 128 bytes.
    for (std::size_t dropped = 0; dropped < prefix_size;) {
        ssize_t got = camfile_raw::read_some(0, buf.data(), prefix_size - dropped);
        if (got < 0)
            return 1;
        if (got == 0)
            return 0;
        dropped += static_cast<std::size_t>(got);
    }
    for (;;) {
        ssize_t got = camfile_raw::read_some(0, buf.data(), buf.size());
        if (got == 0)
            return 0;
        if (got < 0 || !camfile_raw::write_all(1, buf.data(), static_cast<std::size_t>(got)))
            return 1;
    }
}
