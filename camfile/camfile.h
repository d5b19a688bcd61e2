// Reader for QV10 camera files: a signature, an area count, a directory of
// 16-byte entries and the areas back to back, optionally behind a 128-byte
// MacBinary prefix.  The reader only moves forward, so input may be a pipe.
// Installed as <camkit/camfile.h>; camfile(3) says the same as this header.
#pragma once

// camkit's version, CAMKIT_VERSION and its three numbers.
#include <camkit/version.h>

#include <cstddef>
#include <cstdint>

struct cam_area_entry {
    std::uint16_t id;
    std::uint32_t size;
};

// The directory of the one input a process handles; allocated once by
// cam_read_directory and kept until the process ends.
extern cam_area_entry *cam_area_table;
extern int cam_area_count;

// How the reader ends the process on a failure, with status 1: exit until
// the program sets another (a null pointer is taken as exit).  A child
// that reads for its parent sets _exit, so that its end runs none of the
// parent's atexit handlers and writes none of the parent's buffered
// output.  It must not return: if it does, the reader calls _exit.
extern void (*cam_exit)(int status);

constexpr unsigned get_be16(const unsigned char *b)
{
    return (unsigned{b[0]} << 8) | b[1];
}

constexpr std::uint32_t get_be32(const unsigned char *b)
{
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}

// 1: a camera file, its directory loaded and the input at the area data.
// 0: not a camera file (also when the input ends inside the signature or
// the prefix).  Read errors and an input that ends inside the directory
// end the process (through cam_exit, as every failure below), and so does
// a call once a directory is loaded: one input a process.
int cam_read_directory(int fd);

// Brings the input to the first byte of the first area with this id and
// returns its entry; returns nullptr, having read nothing, when no area has
// it.  After a successful call the caller reads the area itself, and
// makes no further lookup: one ends the process with status 1 (the input
// has moved on, and no lookup can tell where to).
const cam_area_entry *cam_seek_area(int fd, unsigned id);

// Read and discard / copy to `out` exactly `count` bytes (nothing when
// count <= 0), in chunks of at most 256 bytes.  A read or write error, or
// an input that ends early, ends the process with status 1.
void skip_bytes(int fd, std::int64_t count);
void copy_bytes(int in, int out, std::int64_t count);

// Reads until n bytes have arrived or the input ends; returns how many
// arrived.  A read error is reported with `label` and ends the process.
std::size_t cam_read_upto(int fd, unsigned char *buf, std::size_t n, const char *label);

// As cam_read_upto, but an input that ends early also ends the process
// with a message under `label`.
void cam_read_exact(int fd, unsigned char *buf, std::size_t n, const char *label);

// Writes all n bytes, resuming short writes; a failure is reported as
// "write" and ends the process with status 1.
void cam_write_all(int fd, const void *buf, std::size_t n);
