// Link library for the QV10 camera on a serial line: the line itself (raw
// 8-bit, timed reads), the byte-level link (running checksum, enquiry, one
// failure rule), the camera's two-letter commands and the framed block
// transfer.  Everything is process-wide: a process drives at most one line.
// Installed as <camkit/camlink.h>; camlink(3) says the same as this header.
#pragma once

// camkit's version, CAMKIT_VERSION and its three numbers.
#include <camkit/version.h>

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <termios.h>

// Control bytes of the camera line, the ASCII codes STX, ETX, ENQ, ACK,
// DC2, NAK and ETB, named with the link's prefix: the short names are
// macros of system headers a program may include beside this one
// (<arpa/tftp.h> defines ACK).
constexpr unsigned char link_stx = 0x02;
constexpr unsigned char link_etx = 0x03;
constexpr unsigned char link_enq = 0x05;
constexpr unsigned char link_ack = 0x06;
constexpr unsigned char link_dc2 = 0x12;
constexpr unsigned char link_nak = 0x15;
constexpr unsigned char link_etb = 0x17;

// camkit 1.0 named them STX ... ETB alone.  A program written for it
// defines CAMLINK_CONTROL_BYTE_NAMES before it includes this header to
// have those names too; it then cannot include a header that makes one of
// them a macro.
#ifdef CAMLINK_CONTROL_BYTE_NAMES
constexpr unsigned char STX = link_stx;
constexpr unsigned char ETX = link_etx;
constexpr unsigned char ENQ = link_enq;
constexpr unsigned char ACK = link_ack;
constexpr unsigned char DC2 = link_dc2;
constexpr unsigned char NAK = link_nak;
constexpr unsigned char ETB = link_etb;
#endif

// ---- Link state

extern int link_fd;            // the open line, -1 when none
extern std::uint32_t link_sum; // sum of the bytes sent since the last enquiry
extern int link_recovery;      // nonzero: I/O failures jump to link_jump
extern std::jmp_buf link_jump; // the block reader's resumption point
extern int link_speed;         // speed code in force; 1 is 9600 baud
extern int link_verbose;       // nonzero: block transfers show a byte count
extern int link_picture_count; // kept for the tool; -1 until asked

// ---- The line

// Opens the device, claims it (an exclusive lock and the terminal's
// exclusive mode: "... is in use by another program" when another program
// holds it; a line in another's exclusive mode is not even opened, as root
// neither), makes it the link's line (link_set_fd), keeps its settings for
// tty_close and sets it up at 9600 baud.
// Only a terminal is opened: the path is first opened with O_PATH, which
// opens nothing (no driver runs, no FIFO wakes those waiting on it), and
// what is not a character device is refused there; the device is then
// opened through that descriptor's /proc/self/fd entry (without /proc, by
// its path again), and refused right after unless it is a terminal
// (" Can't get tty attribute.", or "Can't open tty." for what its open
// would have failed on: a folder, a socket, a file the caller may not read
// and write).  A line that is the caller's controlling terminal while the
// caller runs in the background of it is refused before it is claimed
// ("... is this program's terminal, and the program is in the
// background."): its set-up would stop the process (SIGTTOU), or, with
// SIGTTOU ignored, set raw the terminal the job in the foreground reads.
// A part of the claim that fails for another reason than another
// program's hold (a file system without locks) is done without.  The
// descriptor is close-on-exec: a program the caller starts gets neither
// the line nor its lock.  Returns the descriptor, or -1 (with a message)
// on failure, or -1 without one (errno EINTR) when a signal caught by
// link_catch_signals arrived while it opened: the line is then closed
// again untouched.  Called with raised ids, it is tty_open_privileged
// without the giving up.
int tty_open(const char *path);
// tty_open for a set-user-id or set-group-id program, called with the ids
// it was started with in force: they serve the open alone.  give_up_ids is
// called once, right after the open and whatever came of it, before any
// other call on the line and before any message; it must leave the
// caller's own ids alone in force, for good, or end the process.  When
// the ids in force grant more than the caller's own (the effective user
// is not the real one, or the effective group neither the real one nor
// one of the caller's groups), every refusal up to and including the
// check for a terminal, another program's exclusive mode included, says
// "Can't open tty.", as for a path that does not exist: no message tells
// whether a path the caller cannot reach names something; and without
// /proc the device is not opened (by its path again, the raised ids would
// open whatever the caller put there since the check).  A character
// device that is no terminal has had its driver's open run with those ids.
int tty_open_privileged(const char *path, void (*give_up_ids)());
// Gives the line back: the settings tty_open found (after the output has
// drained, and only once tty_setup has changed them), the exclusive mode
// cleared, the descriptor closed, and link_fd -1 when fd was it.  1, or -1
// when the settings could not be given back, with a message naming the
// line (none when the line has hung up: its settings went with it).  The
// descriptor is closed either way.
int tty_close(int fd);
// Raw 8-bit, receiver on, modem status ignored, the given speed; RTS off,
// DTR on; pending input discarded.  1, or -1 with a message, the line then
// given back with tty_close: the descriptor is closed on every failure
// (and link_fd is -1 when it was that line).
int tty_setup(int fd, speed_t speed);
// Reads exactly n bytes within one 5-second deadline; n, 0 when n <= 0, or
// -1 after a time-out, a read error or end of file (with a message), or
// when a signal caught by link_catch_signals arrived (without one).
int tty_read(int fd, unsigned char *buf, int n);
// Discards input that has already arrived, without waiting.
void tty_flush(int fd);
// Waits until fd can be read (with for_write: written) or the deadline on
// CLOCK_MONOTONIC passes (never when it is null): 1 ready (also when the
// wait itself failed: the read or write that follows reports it), 0
// time-out, -1 when a signal caught by link_catch_signals arrived (errno
// EINTR).  Any other signal that interrupts it (one the program handles
// itself) does not end it: it waits on, to the same deadline.
int tty_wait(int fd, bool for_write, const timespec *deadline);
// The time `seconds` from now on CLOCK_MONOTONIC.
timespec tty_deadline(int seconds);

// ---- Signals
//
// Every wait of the library (timed reads, the block transfer's discard, a
// write waiting for room, tty_close's drain, cam_set_speed's pause) runs
// to its end or its deadline whatever signal the program handles itself;
// only a signal that link_catch_signals caught ends one early (the drain
// and the pause run to their end all the same).
//
// The stops of job control (SIGTSTP, SIGTTIN, SIGTTOU) are not caught.  A
// process stopped while it holds the line, its caught signals held back,
// can be ended only by SIGKILL, which leaves the line claimed: a program
// run from a terminal ignores SIGTSTP while it holds the line (^Z then
// stops nothing), and one that may run in the background of its terminal
// SIGTTIN and SIGTTOU too (a read of the terminal then fails with EIO;
// writes go through).

// The signals link_catch_signals catches, whatever their dispositions now:
// every signal whose default action ends the process, real-time signals
// included, except those that report a fault of the program itself
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), SIGKILL and
// SIGSTOP, those the C library keeps for itself (signals 32 and 33: its
// sigaction refuses them to programs, so that, as SIGKILL, they end the
// process at once, a line it holds left in exclusive mode and as it was
// set up), and those the system will not hold back (an emulator keeps the
// last real-time ones for itself).
void link_ending_signals(sigset_t *set);
// The first caught signal the library took; 0 while none has.  In a wait
// that is the first to arrive.  Outside the waits the caught signals are
// held back, and those that arrived meanwhile are let in together, the
// lowest-numbered first: link_signal is then the lowest-numbered of them,
// whichever came first.
extern volatile std::sig_atomic_t link_signal;
// Catches the signals of link_ending_signals, except one that is ignored
// (nohup, a background job) or has a handler of the program's when it is
// called: those stay as they are, so install your own handlers first.
// The caught ones are blocked from then on and let in only while the
// library waits, so that none slips between a check and a wait.  The mask
// and the dispositions are the process's, and a program started later
// inherits the mask: start it as link_restore_signals says.  A caught
// signal sets link_signal and ends the current wait, or the next one, with
// a failure: the run stops at its next wait, through link_fail; one that
// arrives between waits is taken by link_signal_arrived.  One the kernel
// raises for the process's own write (SIGPIPE from a pipe whose reader has
// gone, SIGXFSZ past the file size limit) ends no wait, so that the
// messages of a stopping run cannot cut its closing exchange short: only
// link_signal_arrived takes it.  The kernel sends those two as
// kill(getpid(), ...) does, so the same signal sent so is taken the same
// way; any other signal the process sends itself, and those two sent any
// other way (raise, sigqueue, from another process), end the wait.  A
// second call does nothing.
void link_catch_signals();
// Takes a caught signal that is pending (one that arrived outside a wait)
// and returns link_signal: 0 while none has arrived.  A program asks it
// between its steps, so that a signal stops the run before the next one.
int link_signal_arrived();
// When a caught signal has arrived (as link_signal_arrived tells): its
// default action back and the signal raised again, so that the process
// ends of it (with a core dump where that signal makes one and the limits
// allow), as a shell, make or xargs must see to stop in turn.  Returns at
// once when none has.  Call it last, once the line has been given back.
void link_end_by_signal();
// Puts the signal mask and the dispositions back as they were before
// link_catch_signals, and stops catching.  Call it in a child between fork
// and exec: the program it starts then has the mask and dispositions the
// caller had (a blocked SIGTERM would leave it unstoppable).  The line
// itself is closed on exec.  Async-signal-safe.
void link_restore_signals();

// ---- What the link takes for an answer
//
// The camera answers each byte of the host's that asks for something
// (ENQ, a command's letters and arguments, the ACK after a command's
// checksum, DC2, and the block reader's ACK and NAK) once, in order.  No
// answer carries a number, so the link takes a byte or a frame only as the
// answer to its latest question:
//   - before the last byte of each question it throws away what has come:
//     nothing sent before the camera had the question answers it;
//   - it asks again (ENQ after a wrong reply, "MP" started over, a NAK)
//     only once the line has been quiet: for 16 characters' time at its
//     speed after a reply, never less than 17 ms (17 ms at 9600 baud), so
//     that 100 wrong replies to enquiries are given up on within 2
//     seconds; for 128 characters' time before a NAK, never less than 100
//     ms (133 ms at 9600 baud);
//   - the block reader keeps count of what the camera owes it, counts the
//     sendings in what it read before a NAK, and tells a copy of the frame
//     it took last from the next frame by their bytes; the block writer
//     reads as a frame's answer only what comes after its last byte.
// So a fault costs about one quiet interval, and a clean line none.
//
// The camera these rules are proven against:
//   - it answers each question once, in order, a reply's bytes (and stray
//     ones with it) back to back;
//   - a reply may come late: a command's within the 5-second read
//     deadline (a later one fails the read), a frame within
//     block_late_seconds of the question it answers or of the end of the
//     camera's sending before it, whichever is later;
//   - a reply may come twice, or with up to three stray bytes before or
//     behind it;
//   - any single change of content the checks can see: a wrong reply to
//     an enquiry or a wrong checksum, a frame's STX, length, data, trailer
//     or checksum byte changed, a frame cut short after its length;
//   - in block transfers also: the rest of a frame whose start shows a
//     fault (stray bytes before it, a short length) held until the host
//     has answered, and the camera's next answer right behind it; a single
//     byte other than STX in answer to DC2 or a NAK.
// Outside it, said plainly: damage the additive 8-bit checksum cannot see
// (a stray byte equal to the checksum, or to ACK where an enquiry's answer
// is due; two changes that make up for each other; a length changed so
// that the frame then read ends in ETB or ETX with its sum right, 2
// chances in 65536); bytes of the camera's own where a command's result is
// due or right before it (its checksum twice, stray bytes behind it,
// anything in place of the result: no check covers a result); a camera
// that sends a frame nobody asked for; damage to what the host sends.  A
// frame whose data takes longer than the read deadline on the line (4800
// bytes at 9600 baud) cannot arrive.  Where the bytes cannot tell a copy
// from the next frame, block_read fails rather than guess (see it below).

// ---- The link
//
// A write that fails (or finds no room on the line within 5 seconds) and a
// timed read that fails (time-out, read error, end of file or a caught
// signal) do not return from any call below: they go through
// link_io_failure.

// Makes fd the line the link works on (link_fd); returns fd.
int link_set_fd(int fd);
// The line the link works on: link_fd, -1 when none.
int link_get_fd();
// The sum of the n bytes, as link_sum counts them; 0 when n <= 0.
std::uint32_t byte_sum(const unsigned char *bytes, int n);
// Sends the low 8 bits of `byte` and adds them to link_sum; returns them
// (0-255).
int link_send_byte(int byte);
// Sends the n bytes in one write (the rest, when the line takes only part
// of them, once it has room) and adds them to link_sum; nothing when n <= 0.
void link_send(const unsigned char *bytes, int n);
// The next byte from the camera (0-255), within 5 seconds.
int link_recv_byte();
// Reads exactly n bytes within one 5-second deadline; returns n, or 0 (and
// reads nothing) when n <= 0.
int link_recv(unsigned char *buf, int n);
// 1 when `received` (or the one byte after it) is the camera's checksum of
// the bytes sent since the enquiry; -1 with "checksum error." otherwise.
int link_check_sum(int received);
// ENQ until ACK, at most 100 times, what has come thrown away before each,
// and after a wrong reply the line quiet first: 1 after an ACK (link_sum is
// then 0), 0 after 100 other replies, or when the line does not fall quiet
// within 5 seconds (a camera that does not stop sending).
int link_enquire();
// The one failure rule: perror(label), then the jump back into the block
// reader while link_recovery is set (and no signal has arrived), else
// link_fail(1).
[[noreturn]] void link_io_failure(const char *label);

// Supplied by the program: send the camera its closing command if it can,
// close the line and exit with `status`.  Must guard against re-entry from
// its own closing exchange.
[[noreturn]] void link_fail(int status);

// ---- Camera commands
//
// Each is one exchange: an enquiry, the two letters, the argument bytes,
// the camera's checksum byte, the host's ACK, then the result bytes, if
// any.  -1 when the enquiry got 100 replies other than ACK or the checksum
// was wrong (no ACK is then sent and no result read).  As in the link, a
// failed write or timed read does not return.

// "QR" (flag nonzero) or "QE", closing the camera's session: the byte
// received where the checksum was due (0-255; the checksum itself, 0x5C for
// "QR", unless one stray byte came before it), or -1.
int cam_quit(int flag);
// "MP": the picture count (0-255).  The checksum byte must be 0x62, that
// of "MP" (no stray byte is let through): a wrong one starts the whole
// exchange again once the line is quiet, and after the 100th wrong one the
// count that answers that attempt's ACK is read all the same.  -1 when an
// enquiry fails, or the line does not fall quiet within 5 seconds.
int cam_picture_count();
// "Eb" (flag nonzero) or "EB": the result byte (0-255), or -1.
int cam_cmd_eb(int flag);
// "DA" with the low 8 bits of value: 1, or -1.
int cam_cmd_da(int value);
// "DS" with the byte 02: the two result bytes, big-endian (0-65535), or -1.
int cam_cmd_ds();
// "SU": the four result bytes as one big-endian value, or -1.  The value
// is returned as an int: FF FF FF FF reads as -1, as a failure, and any
// value with the top bit set is negative.
int cam_cmd_su();
// Changes the line's speed: code 1 is 9600 baud, 2 is 19200, 3 to 5 are
// 38400 (with different camera bytes); any other code is sent and set as
// code 1 is, but kept as given in link_speed, so that only that same code
// matches it later.  Returns 1 at once, sending nothing, when `code` is
// link_speed already.
// Otherwise "CB" with the code's camera byte; -1 when that exchange fails
// (the line keeps its speed).  Then, a second later, the line is set to the
// new speed and link_speed becomes `code`, and an enquiry is made at that
// speed: 1 after its ACK, -1 after 100 other replies.  A set-up that fails
// has closed the line: link_fd is then -1 and the result -1, with
// link_speed unchanged.
int cam_set_speed(int code);
// "PP" with the low 16 bits of value, high byte first: 1, or -1.
int cam_cmd_pp(int value);
// "RB" with the bytes 05 FF FE E6: the battery level (0-255), or -1.
int cam_battery_level();
// "DV" with the low 8 bits of value: 1, or -1.
int cam_cmd_dv(int value);
// "DD", deleting every picture: ACK (6) once the camera's checksum was
// right and acknowledged, or -1.  Nothing is read after the ACK.
int cam_delete_all();

// ---- Block transfer

// How long the camera has to get one frame across, from the DC2 or the
// ACK of the frame before: every refusal (a wrong lead byte, checksum or
// trailer) and every failure inside the frame asks for it again only
// while this time lasts.  A try that is under way when it passes still
// runs to its end, so that a camera that falls silent is given up on at
// most 5 seconds later (one read's deadline).
constexpr int block_frame_seconds = 20;
// How late the camera may begin a sending: within this many seconds of the
// question it answers, or of the end of its sending before, whichever is
// later.
constexpr int block_late_seconds = 7;

// Sends DC2 (once the line is quiet: bytes of an earlier exchange are no
// frame) and receives the camera's frames into buf, one after another,
// until a frame with ETX.  A frame it cannot take (a wrong lead byte,
// checksum or trailer, a failed read or write inside the frame) is asked
// for again with NAK, but only once the line has been quiet (see above),
// within the frame's time, and only when the camera may owe no sending of
// it: what it read meanwhile is counted (a frame's worth of bytes, with
// its length and checksum, or bytes that began a sending), and a whole
// frame found there is taken.  After silence it asks all the same, and
// then expects two sendings.  A frame the same as the one it took last
// (length, data, trailer) while the camera owes a copy of that one is
// dropped; a different one is the next.  After the last frame it reads
// and drops the copies still owed, waiting up to block_late_seconds for
// one that may be.  A frame too big for `capacity` is read and checked:
// with a wrong checksum it is asked for again (its length was damaged),
// with a right one the call gives up (the camera gets no answer; nothing
// is written beyond capacity).  Returns the number of bytes stored, or -1
// when the line is not quiet within 5 seconds before DC2 (a camera that
// does not stop sending), after 100 wrong lead bytes, once a frame has not
// got across within block_frame_seconds, after 100 failures inside frames
// (a dead line fails them at once), for a frame that does not fit, and
// where the bytes cannot tell a copy from the next frame: a frame the same
// as the one taken last comes while the camera may or may not still owe
// its copy, as after 02 00 01 41 17 A6, then 02 00 01 (a frame cut short
// after its length, or three stray bytes with the next frame still to
// come) and silence, NAK, 02 00 01 41 17 A6, ACK, 02 00 01 41 17 A6.
// Leaves link_recovery at 0.
// The DC2, the ACKs, the NAK to a wrong trailer and the frame after it
// fail as in the link, without returning; so does every wait once a caught
// signal has arrived, and every -1 after one has.
int block_read(unsigned char *buf, int capacity);

// Sends len bytes as frames of at most 1536 bytes, then the closing frame.
// Before the last byte of each frame, what has come (a second ACK, stray
// bytes behind the answer before) is thrown away once the line is quiet:
// only what comes after it answers the frame.  Returns len (0 when len <=
// 0) once every frame has been acknowledged, -1 at the first frame answered
// with anything but ACK (a stray byte where the answer is due included) or
// when the line does not fall quiet within 5 seconds: nothing is sent
// after it.  As in the link, a failed write or timed read, or a caught
// signal in any wait, does not return; nor does -1 after one has arrived.
int block_write(const unsigned char *data, int len);
