// Running the project's programs from tests: input through a pipe (all at
// once or in small paced pieces), from a file, or a closed descriptor;
// standard output and standard error captured.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace camkit_test {

using bytes = std::vector<unsigned char>;

bytes to_bytes(std::string_view s);
bytes concat(std::initializer_list<bytes> parts);
// n bytes of a repeating pattern that does not line up with 256-byte chunks.
bytes pattern(std::size_t n, unsigned seed = 1);

enum class input_kind { pipe, file, closed };

struct run_options {
    input_kind input = input_kind::pipe;
    // Pipe input only: write it in pieces of this many bytes (0: at once),
    // pausing between pieces so that each arrives on its own.
    std::size_t piece = 0;
    unsigned pause_us = 300;
    // Pieces are paced for this many leading bytes only; the rest goes at once.
    std::size_t paced_bytes = 4096;
    // Standard output goes to this path instead of being captured.
    std::string stdout_path;
    // Extra environment entries ("NAME=value"); "NAME" alone unsets it.
    std::vector<std::string> env;
    int timeout_s = 60;
    // The file to execute, when argv[0] is to be something else.
    std::string exec_path;
    // Arguments are passed as given, without an argv[0]: the vector is empty.
    bool empty_argv = false;
    // Run as this user and group (supplementary groups dropped); -1: as is.
    int uid = -1, gid = -1;
};

struct run_result {
    int status = -1; // exit status; -1 when the program did not exit
    int signal = 0;  // the signal that ended it, if any
    bool timed_out = false;
    bytes out;
    std::string err;
};

run_result run(const std::vector<std::string> &argv, const bytes &input = {},
               const run_options &opt = {});

// A read descriptor fed with `data` by a child process, in pieces as above.
int feeding_pipe(const bytes &data, std::size_t piece = 0, unsigned pause_us = 300,
                 std::size_t paced_bytes = 4096);

// A fresh directory under TMPDIR, removed when the process exits.
std::string temp_dir();
std::string write_temp_file(const std::string &name, const bytes &data);
bytes read_file(const std::string &path);

// Path of one of the project's programs in the build tree.
std::string bin(const std::string &name);

} // namespace camkit_test
