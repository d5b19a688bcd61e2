// Descriptor I/O of the file tools, shared by the camera file reader and
// dropheader (which uses nothing else of the reader): data moves through
// read and write directly, never buffered, in chunks of at most 256 bytes.
// In a namespace of the reader's: its inline functions are defined in
// the installed archive too, where a program's own names must not meet
// them.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace camfile_raw {

constexpr std::size_t chunk_size = 256;

// One read request, retried only when a signal interrupted it.
inline ssize_t read_some(int fd, unsigned char *buf, std::size_t n)
{
    ssize_t got;
    do
        got = read(fd, buf, n);
    while (got < 0 && errno == EINTR);
    return got;
}

// Writes all n bytes, resuming short and interrupted writes.  false when a
// write fails, with errno telling why.
inline bool write_all(int fd, const void *buf, std::size_t n)
{
    auto p = static_cast<const unsigned char *>(buf);
    while (n > 0) {
        ssize_t put = write(fd, p, n);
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

} // namespace camfile_raw
