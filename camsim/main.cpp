// camsim: run a program against a simulated QV10 camera on a
// pseudo-terminal, then tell what the camera was asked and answered.
#include "camsim.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CAMSIM_MODEM_LIB
#error "CAMSIM_MODEM_LIB must name the modem-line emulation library"
#endif

using namespace camsim;

namespace {

// This text and the chain of option tests in main are kept in step by hand. The
// HelpListsTheOptions test searches this text for the option names, so a new option belongs in all
// three places.
const char usage_text[] =
    "usage: camsim [options] -- program [argument ...]\n"
    "\n"
    "Runs the program against a simulated QV10 camera.  \"{tty}\" in its arguments\n"
    "stands for the camera's line, a pseudo-terminal whose modem-control lines\n"
    "are emulated.  When the program has ended, camsim tells on standard error\n"
    "what the camera was asked and answered, and exits with the program's status.\n"
    "\n"
    "The camera:\n"
    "  --pictures N          pictures stored (default 5)\n"
    "  --battery N           battery level it reports (default 100)\n"
    "  --pace-us N           send a byte every N microseconds (1042: 9600 baud)\n"
    "  --block N             answer DC2 with a block of N bytes, byte i being\n"
    "                        (31 i + i / 256) mod 256, in frames of 1536 bytes\n"
    "Faults:\n"
    "  --silent              never answer\n"
    "  --refuse-enquiries    answer every enquiry with NAK\n"
    "  --wrong-checksum XX   answer command XX (two letters, such as DD) with a\n"
    "                        wrong checksum\n"
    "  --stop-after XX       fall silent once the letters of command XX arrive\n"
    "  --hang-up-after XX    hang up once the letters of command XX arrive\n"
    "  --chaos SEED          a camera that lies: every reply may go wrong (NAK,\n"
    "                        stray bytes, a wrong checksum, bytes of its own,\n"
    "                        silence, a hang-up), and its pictures, battery level\n"
    "                        and fault rate are drawn from SEED; the same seed\n"
    "                        always gives the same camera.  --pictures, --battery\n"
    "                        and --fault-rate given as well take precedence\n"
    "  --fault-rate R        how often a reply goes wrong under --chaos, 0 to 1\n"
    "Report:\n"
    "  --transcript          also show every byte of every exchange\n"
    "  --timing              also show the program's wall and CPU time\n"
    "  --show-line           also tell the line's speed, data bits, parity and\n"
    "                        stop bits whenever the program changes them\n"
    "  --quiet               show nothing\n"
    "  --help                show this text\n"
    "\n"
    "Commands: MP picture count, RB battery level, DD delete all, QR close.\n";

// Does not return, so the parsers below can call it on bad input and carry on as if their value
// were good. Asked-for help (status 0) goes to standard output, complaints to standard error.
[[noreturn]] void usage(int status)
{
    fputs(usage_text, status == 0 ? stdout : stderr);
    exit(status);
}

// The range test is written as a negated "inside 0 to 1", so that NaN, which strtod accepts and
// which fails every comparison, is refused along with 1.5 and -0.1.
double rate(const char *text)
{
    char *end;
    double v = strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !(v >= 0 && v <= 1)) {
        fprintf(stderr, "camsim: not a rate from 0 to 1: %s\n", text);
        usage(2);
    }
    return v;
}

// strtoull would take "-1" and wrap it round to the largest value. Requiring a digit first refuses
// signs, leading blanks and empty text.
std::uint64_t seed_number(const char *text)
{
    char *end;
    // strtoull sets errno on overflow but never clears it, so a stale value would make a good seed
    // look too large.
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0) {
        fprintf(stderr, "camsim: not a seed (a number): %s\n", text);
        usage(2);
    }
    return v;
}

// Needs no errno check: strtol turns an overflow into LONG_MAX or LONG_MIN, and both fall outside
// 0 to 1000000. That bound also makes the cast to int lossless.
int number(const char *text)
{
    char *end;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0 || v > 1000000) {
        fprintf(stderr, "camsim: not a number: %s\n", text);
        usage(2);
    }
    return static_cast<int>(v);
}

std::string command(const char *text)
{
    if (strlen(text) != 2) {
        fprintf(stderr, "camsim: a command is two letters, such as DD: %s\n", text);
        usage(2);
    }
    return text;
}

// Prints each line once, with a count when it came several times in a row.
void print_summary(const std::string &summary)
{
    std::string last;
    int repeats = 0;
    // Prints the run held in last and repeats. With repeats at 0, before the first line is read,
    // it prints nothing.
    auto flush = [&] {
        if (repeats == 1)
            fprintf(stderr, "  %s\n", last.c_str());
        else if (repeats > 1)
            fprintf(stderr, "  %s (%d times)\n", last.c_str(), repeats);
    };
    std::size_t pos = 0;
    while (pos < summary.size()) {
        std::size_t end = summary.find('\n', pos);
        if (end == std::string::npos)
            end = summary.size();
        std::string line = summary.substr(pos, end - pos);
        // Steps over the newline. When the last line has none, end is the size of the text, so pos
        // lands past it and the loop ends.
        pos = end + 1;
        if (line == last) {
            repeats++;
            continue;
        }
        // A run is printed only once a different line follows: for A, A, B this prints "A (2
        // times)" when B is met.
        flush();
        last = line;
        repeats = 1;
    }
    // The final run has no different line after it, so it is still waiting here.
    flush();
}

// A block that shows a byte lost, doubled or changed on its way, in frames
// of the size the host's own writer uses.
void send_pattern_blocks(camera_config &config, int size)
{
    config.payload = rig::pattern(static_cast<std::size_t>(size));
    config.frame_size = 1536;
}

} // namespace

// Parses the options, starts the camera, runs the program on its line, waits, stops the camera and
// reports. Status 2 means that camsim could not get as far as running the program; otherwise the
// status is derived from the program's own.
int main(int argc, char **argv)
{
    camera_config config;
    bool quiet = false, transcript = false, timing = false;
    // Given on the command line; under --chaos they take precedence over
    // what the seed draws.
    std::optional<int> pictures, battery;
    std::optional<double> fault_rate;
    std::optional<std::uint64_t> chaos_seed;
    int i = 1;
    // Only the first "--" ends the options; a later one is passed to the program like any other
    // argument.
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string opt = argv[i];
        // Takes the next word and moves i onto it, so the loop's own i++ then goes to the
        // following option. A "--" is not accepted as a value: "--pictures -- true" is reported as
        // lacking one.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc || strcmp(argv[i + 1], "--") == 0) {
                fprintf(stderr, "camsim: %s needs a value\n", opt.c_str());
                usage(2);
            }
            return argv[++i];
        };
        if (opt == "--pictures")
            pictures = number(value());
        else if (opt == "--battery")
            battery = number(value());
        else if (opt == "--chaos")
            chaos_seed = seed_number(value());
        else if (opt == "--fault-rate")
            fault_rate = rate(value());
        else if (opt == "--pace-us")
            config.byte_pace_us = static_cast<unsigned>(number(value()));
        else if (opt == "--block")
            send_pattern_blocks(config, number(value()));
        else if (opt == "--show-line")
            config.report_line = true;
        else if (opt == "--silent")
            config.silent = true;
        else if (opt == "--refuse-enquiries")
            config.nak_enquiries = -1;
        else if (opt == "--wrong-checksum")
            config.wrong_checksum.insert(command(value()));
        else if (opt == "--stop-after")
            config.stop_after.insert(command(value()));
        else if (opt == "--hang-up-after")
            config.hang_up_after.insert(command(value()));
        else if (opt == "--transcript")
            transcript = true;
        else if (opt == "--timing")
            timing = true;
        else if (opt == "--quiet")
            quiet = true;
        else if (opt == "--help" || opt == "-h")
            usage(0);
        else {
            fprintf(stderr, "camsim: unknown option %s\n", opt.c_str());
            usage(2);
        }
    }
    // Here i is at the "--" or, if there was none, at argc. One test thus catches both a missing
    // "--" and a "--" with nothing after it.
    if (i + 1 >= argc) {
        fprintf(stderr, "camsim: no program to run\n");
        usage(2);
    }
    // Must come before the three assignments below: they overwrite what the seed drew with what
    // was given, and otherwise keep the value already in config.
    if (chaos_seed)
        config = chaos_camera(*chaos_seed, config);
    config.pictures = pictures.value_or(config.pictures);
    config.battery = battery.value_or(config.battery);
    config.fault_rate = fault_rate.value_or(config.fault_rate);

    camera cam;
    try {
        cam = camera_start(config);
    } catch (const std::exception &e) {
        fprintf(stderr, "camsim: %s\n", e.what());
        return 2;
    }
    std::vector<std::string> args;
    for (int k = i + 1; k < argc; k++) {
        std::string a = argv[k];
        // Replaces the marker wherever it occurs, also inside a longer word or several times in
        // one; 5 is the length of "{tty}".
        for (auto at = a.find("{tty}"); at != std::string::npos; at = a.find("{tty}", at))
            a.replace(at, 5, cam.slave_path);
        args.push_back(a);
    }

    // As system(3) does: ^C and ^\ typed at the terminal are meant for the
    // program, and camsim must outlive them to give its report.
    struct sigaction ignore {
    }, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Done before the fork, so that there is no moment when a typed ^C would end camsim while the
    // program runs. The previous settings are saved for the child.
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        perror("camsim: fork");
        camera_stop(cam);
        return 2;
    }
    if (pid == 0) {
        // An ignored signal stays ignored across exec, so without this the program would be deaf
        // to ^C and ^\.
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        close(cam.slave);
        // Set after the fork, so it affects the program and not camsim itself.
        setenv("LD_PRELOAD", CAMSIM_MODEM_LIB, 1);
        // A program built with AddressSanitizer accepts the preload too.
        setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
        // These pointers reach into the strings of args, which must stay unchanged until execvp.
        // The list ends with a null pointer, as execvp requires.
        std::vector<char *> cargs;
        for (auto &a : args)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execvp(cargs[0], cargs.data());
        // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent; 127 is the shell's status for a command not found.
        perror(cargs[0]);
        _exit(127);
    }
    int status = 0;
    rusage usage_of_child{};
    // wait4 rather than waitpid, because it also returns the CPU time that --timing shows.
    wait4(pid, &status, 0, &usage_of_child);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    // Taken before camera_stop, so that the time needed to stop the camera is not counted as the
    // program's.
    double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    camera_record rec = camera_stop(cam);

    // Follows the shell's convention: exit status 3 stays 3, death by signal 3 becomes 131.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // --quiet drops only this summary; a transcript or timing asked for is still shown.
    if (!quiet) {
        fprintf(stderr, "camsim: what the simulated camera saw:\n");
        if (rec.summary.empty())
            fprintf(stderr, "  nothing\n");
        print_summary(rec.summary);
        fprintf(stderr, "camsim: %d picture(s) left; %s ", rec.pictures_left, args[0].c_str());
        if (WIFEXITED(status))
            fprintf(stderr, "exited with status %d\n", code);
        else
            fprintf(stderr, "was killed by signal %d (%s)\n", WTERMSIG(status),
                    strsignal(WTERMSIG(status)));
    }
    if (transcript)
        fprintf(stderr, "camsim: transcript:\n%s", rec.transcript.c_str());
    if (timing) {
        // Adds user and system time in milliseconds: 1 s and 250000 us make 1250 ms.
        double cpu_ms =
            double(usage_of_child.ru_utime.tv_sec + usage_of_child.ru_stime.tv_sec) * 1e3 +
            double(usage_of_child.ru_utime.tv_usec + usage_of_child.ru_stime.tv_usec) / 1e3;
        // The pacing figure is the bytes sent times the pace, the least time the line itself
        // accounts for: 100 bytes at 1042 us give 104.2 ms.
        fprintf(stderr, "exit status %d; wall %.1f ms, cpu %.1f ms; camera pacing %.1f ms\n", code,
                wall_ms, cpu_ms, double(rec.sent.size()) * config.byte_pace_us / 1e3);
    }
    return code;
}
