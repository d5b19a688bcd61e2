#include "camfile.h"
#include "rawio.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

cam_area_entry *cam_area_table = nullptr;
int cam_area_count = 0;
void (*cam_exit)(int status) = exit;

namespace {

constexpr std::array<unsigned char, 4> signature{0x07, 0x20, 0x4D, 0x4D};
constexpr std::size_t prefix_size = 128;
// Where a 128-byte MacBinary prefix holds the file's type and creator, and
// what they are for a camera file.
constexpr std::size_t prefix_type_at = 65;
constexpr std::string_view prefix_type = "CAMfQVTm";
constexpr std::size_t entry_size = 16;

// Set once a lookup has found an area: the input has moved on into it,
// by the caller's reads too, and a skip counted from the start of the
// area data would land anywhere.
bool area_found = false;

// Every failure ends the process here, the way the program chose.
[[noreturn]] void end_process()
{
    if (cam_exit != nullptr)
        cam_exit(1);
    else
        exit(1);
    _exit(1); // a hook that returned: the reader cannot go on
}

// kept: the perror labels ("read", "write", "open", "calloc", ...) are what users' scripts match
[[noreturn]] void fail_errno(const char *label)
{
    perror(label);
    end_process();
}

[[noreturn]] void fail_short(const char *label)
{
    fprintf(stderr, "%s: unexpected end of file\n", label);
    end_process();
}

// Moves `count` bytes in chunks of at most 256, writing them to `out`
// unless they are to be discarded.
void transfer(int in, int out, bool discard, std::int64_t count)
{
    std::array<unsigned char, camfile_raw::chunk_size> buf;
    while (count > 0) {
        auto want =
            static_cast<std::size_t>(std::min<std::int64_t>(count, camfile_raw::chunk_size));
        ssize_t got = camfile_raw::read_some(in, buf.data(), want);
        if (got < 0)
            fail_errno("read");
        if (got == 0)
            fail_short("read");
        if (!discard)
            cam_write_all(out, buf.data(), static_cast<std::size_t>(got));
        count -= got;
    }
}

} // namespace

std::size_t cam_read_upto(int fd, unsigned char *buf, std::size_t n, const char *label)
{
    std::size_t have = 0;
    while (have < n) {
        ssize_t got = camfile_raw::read_some(fd, buf + have, n - have);
        if (got < 0)
            fail_errno(label);
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    return have;
}

void cam_read_exact(int fd, unsigned char *buf, std::size_t n, const char *label)
{
    if (cam_read_upto(fd, buf, n, label) != n)
        fail_short(label);
}

void cam_write_all(int fd, const void *buf, std::size_t n)
{
    if (!camfile_raw::write_all(fd, buf, n))
        fail_errno("write");
}

int cam_read_directory(int fd)
{
    // The table stays until the process ends (the entries cam_seek_area
    // returned point into it): a second one would leak the first.
    if (cam_area_table != nullptr) {
        fprintf(stderr, "cam_read_directory: a directory is loaded already\n");
        end_process();
    }
    std::array<unsigned char, signature.size() + prefix_size> head;

    // An input too short to hold a signature (or a prefix and a signature)
    // is simply not a camera file.
    if (cam_read_upto(fd, head.data(), signature.size(), "read") != signature.size())
        return 0;
    if (!std::equal(signature.begin(), signature.end(), head.begin())) {
        if (cam_read_upto(fd, head.data() + signature.size(), prefix_size, "read") != prefix_size)
            return 0;
        if (!std::equal(signature.begin(), signature.end(), head.begin() + prefix_size))
            return 0;
        if (memcmp(head.data() + prefix_type_at, prefix_type.data(), prefix_type.size()) != 0)
            return 0;
    }

    unsigned char count[2];
    cam_read_exact(fd, count, sizeof count, "read");
    cam_area_count = static_cast<int>(get_be16(count));

    // calloc(0) may legitimately return a null pointer; an empty directory
    // is not an allocation failure.
    auto table = static_cast<cam_area_entry *>(
        calloc(static_cast<std::size_t>(std::max(cam_area_count, 1)), sizeof(cam_area_entry)));
    if (table == nullptr)
        fail_errno("calloc");
    cam_area_table = table;
    area_found = false; // no lookup has been made in this directory

    for (int i = 0; i < cam_area_count; i++) {
        unsigned char entry[entry_size];
        // kept: this label, though here the directory is read and no area sought
        cam_read_exact(fd, entry, sizeof entry, "read(in seektoarea)");
        cam_area_table[i].id = static_cast<std::uint16_t>(get_be16(entry));
        cam_area_table[i].size = get_be32(entry + 2);
    }
    return 1;
}

const cam_area_entry *cam_seek_area(int fd, unsigned id)
{
    // Other bytes returned as the area's would be worse than no answer.
    if (area_found) {
        fprintf(stderr, "cam_seek_area: an area was found already\n");
        end_process();
    }
    // Up to 65535 sizes below 2^32 each: the sum always fits in 64 bits.
    std::int64_t offset = 0;
    for (int i = 0; i < cam_area_count; i++) {
        if (cam_area_table[i].id == (id & 0xFFFFu)) {
            skip_bytes(fd, offset);
            area_found = true;
            return &cam_area_table[i];
        }
        offset += cam_area_table[i].size;
    }
    return nullptr;
}

void skip_bytes(int fd, std::int64_t count)
{
    transfer(fd, -1, true, count);
}

void copy_bytes(int in, int out, std::int64_t count)
{
    transfer(in, out, false, count);
}
