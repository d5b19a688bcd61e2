// Running programs: input through a pipe (all at once or in small paced
// pieces), from a file, held open by the caller, or a closed descriptor;
// standard output and standard error captured.  A program starts with no
// signal blocked and leaves no core file when a signal ends it.
#pragma once

#include "bytes.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace rig {

// pipe: fed by a helper process; held: a pipe the test writes to through
// child::input; closed: the program starts with descriptor 0 closed;
// terminal: the terminal of a job (run_options::job_terminal).
enum class input_kind { pipe, file, closed, held, terminal };

struct run_options {
    input_kind input = input_kind::pipe;
    // Pipe input only: write it in pieces of this many bytes (0: at once),
    // each once the program has read the one before, so that each arrives
    // on its own.  The feeder first looks after pause_us whether it has,
    // then less and less often.
    std::size_t piece = 0;
    unsigned pause_us = 100;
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
    // Run as this user and group, with these supplementary groups alone;
    // -1: as is.
    int uid = -1, gid = -1;
    std::vector<gid_t> groups;
    // Run in a mount namespace of its own, /proc hidden under an empty file
    // system, as on a system without it (needs root).
    bool without_proc = false;
    // Start the program with standard error closed (nothing is captured).
    bool stderr_closed = false;
    // Standard error appended to this file instead of being captured.
    std::string stderr_path;
    // Standard error a pipe whose reader has already gone (nothing is
    // captured): a write to it fails with EPIPE and raises SIGPIPE.
    bool stderr_reader_gone = false;
    // Standard error a pipe already full: the program's first message
    // waits there until the test collects its output (what filled the
    // pipe is not captured).
    bool stderr_full = false;
    // The largest file the program may write (RLIMIT_FSIZE), in bytes; -1:
    // as the test's.  A write beyond it fails with EFBIG and raises SIGXFSZ.
    long file_size_limit = -1;
    // Start the program in a session of its own, without a controlling
    // terminal.
    bool new_session = false;
    // Signals the program starts with ignored, as nohup or a shell's
    // background job leaves them.
    std::vector<int> ignored_signals;
    // Run the program as a job, as a shell with job control does: in a
    // process group of its own, in a session whose controlling terminal is
    // this one (a pseudo-terminal's slave).  The session's leader plays the
    // shell, in a group of its own, and keeps the terminal's foreground
    // unless job_in_foreground.  child::pid is the leader's; it ends as the
    // job does.  A job that stops is killed (SIGKILL), and the leader says
    // so on standard error: "job stopped by signal N".
    std::string job_terminal;
    bool job_in_foreground = false;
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

// A program started and not yet waited for.
struct child {
    pid_t pid = -1;
    int input = -1; // with input_kind::held: the write end of its standard input
    int out = -1, err = -1;
    pid_t feeder = -1; // the process that writes its standard input
    int timeout_s = 60;
    run_result result;          // output as it arrives; the status once finished
    std::size_t err_filler = 0; // what of stderr_full's filling is still to be dropped
};

child spawn(const std::vector<std::string> &argv, const bytes &input = {},
            const run_options &opt = {});
// Collects the program's output until `text` has appeared on its standard
// error; false when the program ends or `timeout_s` passes first.
bool wait_for_stderr(child &c, const std::string &text, int timeout_s = 30);
// True once the process sleeps in the system call numbered `call`
// (SYS_write, say), as /proc tells: one woken there counts as running
// already.  False when it ends or `timeout_s` passes first (0: asked once).
bool wait_until_blocked_in(pid_t pid, long call, int timeout_s = 30);
// Closes its standard input (when held), collects the rest of its output
// and waits for it to end (killing it after its timeout).  A second call
// returns the same result.
run_result finish(child &c);

// A read descriptor fed with `data` by a child process, in pieces as above.
// The feeder's pid goes to *feeder when asked for; otherwise the caller
// leaves it to end on its own.
int feeding_pipe(const bytes &data, std::size_t piece = 0, unsigned pause_us = 100,
                 std::size_t paced_bytes = 4096, pid_t *feeder = nullptr);

// A new pseudo-terminal, left as the system makes one (cooked, as a
// user's terminal): its master, which the caller closes, and its slave's
// path.
struct pseudo_terminal {
    int master = -1;
    std::string slave_path;
};
pseudo_terminal open_pseudo_terminal();

// Seconds since t on the steady clock.
double seconds_since(std::chrono::steady_clock::time_point t);
// Asks `ready` every 2 ms until it answers true or false, for at most
// `timeout_s` (0: asked once); false when that time passes first.
bool poll_until(int timeout_s, const std::function<std::optional<bool>()> &ready);
// Microseconds since t, reckoned in integers alone: for a test whose own
// signal handler may run meanwhile.  Under qemu-i386 a handler that comes
// while the x87 unit holds a value can leave it cleared, so that a
// duration of 6 ms converted to seconds reads 0; the kernel gives the
// program its floating-point state back, the emulator does not always.
long long microseconds_since(std::chrono::steady_clock::time_point t);

} // namespace rig
