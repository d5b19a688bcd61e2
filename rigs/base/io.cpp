/*
 * Transfers bytes over raw descriptors in loops, since one read or write may move only part of
 * them; the path-based functions open a file and hand its descriptor to those loops.
 */
#include "io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace rig {

bool write_all(int fd, std::span<const unsigned char> data)
{
    while (!data.empty()) {
        ssize_t put = write(fd, data.data(), data.size());
        if (put < 0 && errno == EAGAIN) {
            pollfd room{fd, POLLOUT, 0};
            // The result is ignored: after room, a hang-up or one second, the next write shows
            // which.
            poll(&room, 1, 1000);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        // If 3 of 10 bytes went, the last 7 remain for the next round.
        data = data.subspan(static_cast<std::size_t>(put));
    }
    return true;
}

bytes read_to_end(int fd)
{
    bytes data;
    unsigned char buf[65536];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0)
        data.insert(data.end(), buf, buf + got);
    close(fd);
    return data;
}

bytes read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    return fd < 0 ? bytes{} : read_to_end(fd);
}

std::string read_text(const std::string &path)
{
    return text(read_file(path));
}

bool write_file(const std::string &path, std::span<const unsigned char> data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool written = write_all(fd, data);
    // close comes first so that it runs even after a failed write.
    return close(fd) == 0 && written;
}

void fail(const std::string &what)
{
    // Uses errno as it stands, so call this before anything else can change it.
    throw std::runtime_error(what + ": " + strerror(errno));
}

} // namespace rig
