// dropheader: discard the first 128 bytes of standard input (the size of a
// MacBinary prefix) and copy the rest to standard output.  Silent: the exit
// status alone tells of a failure.
#include <array>
#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace {

constexpr std::size_t prefix_size = 128;

ssize_t read_some(unsigned char *buf, std::size_t n)
{
    ssize_t got;
    do
        got = read(0, buf, n);
    while (got < 0 && errno == EINTR);
    return got;
}

bool write_all(const unsigned char *p, std::size_t n)
{
    while (n > 0) {
        ssize_t put = write(1, p, n);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

} // namespace

int main()
{
    std::array<unsigned char, 256> buf;

    // A pipe may deliver the prefix in pieces: drop exactly 128 bytes.
    for (std::size_t dropped = 0; dropped < prefix_size;) {
        ssize_t got = read_some(buf.data(), prefix_size - dropped);
        if (got < 0)
            return 1;
        if (got == 0)
            return 0;
        dropped += static_cast<std::size_t>(got);
    }
    for (;;) {
        ssize_t got = read_some(buf.data(), buf.size());
        if (got == 0)
            return 0;
        if (got < 0 || !write_all(buf.data(), static_cast<std::size_t>(got)))
            return 1;
    }
}
