// camsim's options: parsed one by one, then checked as a whole, since some
// would have no effect beside others.
#include "cli.h"
#include "protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>

using namespace camsim;

namespace {

const char usage_text[] =
    "usage: camsim [options] -- program [argument ...]\n"
    "\n"
    "Runs the program against a simulated QV10 camera.  \"{tty}\" in its arguments\n"
    "stands for the camera's line, a pseudo-terminal whose modem-control lines\n"
    "are emulated; TOLMICTTY names that line too, whatever it was set to, so\n"
    "that a program that finds its line there cannot reach a real camera.\n"
    "When the program has ended, camsim tells on standard error what the camera\n"
    "was asked and answered, and exits with the program's status.\n"
    "\n"
    "The camera:\n"
    "  --pictures N          pictures stored, 0 to 255 (default 5)\n"
    "  --battery N           battery level it reports, 0 to 255 (default 100)\n"
    "  --pace-us N           send a byte every N microseconds (1042: 9600 baud)\n"
    "  --block N             answer DC2 with a block of N bytes, byte i being\n"
    "                        (31 i + i / 256) mod 256, in frames of 1536 bytes\n"
    "Faults:\n"
    "  --silent              never answer an enquiry\n"
    "  --refuse-enquiries    answer every enquiry with NAK\n"
    "  --wrong-checksum XX   answer command XX (two letters, such as DD) with a\n"
    "                        wrong checksum\n"
    "  --stop-after XX       fall silent once the letters of command XX arrive\n"
    "  --hang-up-after XX    hang up once the letters of command XX arrive\n"
    "  --chaos SEED          a camera that lies: every reply may go wrong (NAK,\n"
    "                        stray bytes, a wrong checksum, bytes of its own,\n"
    "                        silence, a hang-up), and its pictures, battery level\n"
    "                        and fault rate are drawn from SEED; unless its faults\n"
    "                        are kept to one command, so may the frames of a\n"
    "                        block and its answers to the program's frames, in\n"
    "                        the ways below.  --pictures, --battery and\n"
    "                        --fault-rate given as well take precedence\n"
    "  --fault-rate R        how often a reply goes wrong under --chaos, 0 to 1\n"
    "  --in-model            under --chaos, only the faults the link library's\n"
    "                        camera model allows (camlink(3))\n"
    "  --stray-before XX     answer command XX with a stray byte (55) before its\n"
    "                        checksum\n"
    "  --unasked XX          send two bytes unasked (55, then ACK) behind the\n"
    "                        exchange of command XX\n"
    "  --late PLACE:MS       send the reply at PLACE MS milliseconds late: PLACE\n"
    "                        is enquiry:N (the reply to the Nth enquiry, from 0),\n"
    "                        XX:checksum or XX:result (of command XX)\n"
    "  --twice PLACE         send the reply at PLACE twice\n"
    "Faults of block transfers (frames counted from 0, the empty one that closes\n"
    "a block included):\n"
    "  --frame-fault KIND:I[,J...]\n"
    "                        send frames I, J, ... of the block the first time\n"
    "                        with KIND: stray-before or stray-after (bytes of its\n"
    "                        own before or after the frame), flipped-byte,\n"
    "                        short-length or long-length (a length that says\n"
    "                        fewer or more bytes than follow), bad-checksum,\n"
    "                        bad-trailer (00, with the checksum right for it),\n"
    "                        cut-short (half the data, then silence until the\n"
    "                        program answers), flipped-stx (its STX changed),\n"
    "                        late or very-late (right, but 400 ms or 5.6 s after\n"
    "                        the program asked for it); one fault a frame\n"
    "  --every-sending       make those faults every time, not only the first\n"
    "  --hold-rest           with stray-before or short-length, hold the rest of\n"
    "                        the frame until the program has answered what came\n"
    "                        before it\n"
    "  --wrong-leads N       answer DC2, then each NAK, with a wrong lead byte N\n"
    "                        times before the frames\n"
    "  --answer-fault KIND:I[,J...]\n"
    "                        answer frames I, J, ... that the program sends with\n"
    "                        KIND: nak, other-byte (neither ACK nor NAK), silence,\n"
    "                        stray-before or stray-after (bytes of its own, never\n"
    "                        ACK, before or after the ACK), twice (ACK twice),\n"
    "                        late or very-late (ACK 400 ms or 5.6 s late)\n"
    "Report:\n"
    "  --transcript          also show every byte of every exchange\n"
    "  --timing              also show the program's wall and CPU time\n"
    "  --show-line           also tell the line's speed and stop bits when they\n"
    "                        change, as the camera finds them whenever it sends\n"
    "                        and once the program has ended.  A pseudo-terminal\n"
    "                        keeps 8 data bits and no parity whatever the program\n"
    "                        asks for, so those cannot be told\n"
    "  --quiet               show nothing\n"
    "  --help                show this text\n"
    "\n"
    "An option that would have no effect (given twice, or beside one that makes\n"
    "it pointless) is refused, and so is a set-user-id or set-group-id program:\n"
    "the dynamic loader would not preload the modem-line emulation into it.\n"
    "So are a statically linked program, for which the dynamic loader does not\n"
    "run, one built for another architecture than camsim, and a script whose\n"
    "interpreter is one of those.\n"
    "Signals: a signal that ends a process (SIGTERM, SIGHUP, SIGUSR1, ...) sent\n"
    "to camsim is passed on to the program; camsim then stops the camera and\n"
    "dies of the same signal, without a report.  The program has 12 seconds to\n"
    "end (time for a closing exchange that waits out the camera link's 5-second\n"
    "deadline twice); then camsim says so and kills it with SIGKILL.\n"
    "^C and ^\\ typed at the terminal reach the program themselves: camsim\n"
    "ignores them meanwhile, as system(3) does, tells what the camera saw, and\n"
    "then dies of the signal that ended the program, so that a loop around it\n"
    "stops.\n"
    "\n"
    "Replays: the camera decides everything from its options (the seed among\n"
    "them) and from the bytes the program sent, never from timing; the same\n"
    "command gives the same report.  What may still differ from one run to the\n"
    "next: the program's own messages and status where the camera hangs up (a\n"
    "read or a write may meet the hang-up first); under --show-line, settings\n"
    "the program changes without waiting for the camera's answer; bytes sent\n"
    "within half a second of the acknowledgement of a speed change (CB), which\n"
    "the camera loses while it switches; and the times --timing shows.\n"
    "\n"
    "Commands: MP picture count, RB battery level, DD delete all, QR close.\n";

[[noreturn]] void usage(int status)
{
    fputs(usage_text, status == 0 ? stdout : stderr);
    exit(status);
}

// The reason and the usage line alone: the whole text would bury the
// reason.
[[noreturn]] void refuse(const std::string &why)
{
    fprintf(stderr, "camsim: %s\n%.*s(camsim --help lists the options)\n", why.c_str(),
            static_cast<int>(strchr(usage_text, '\n') + 1 - usage_text), usage_text);
    exit(2);
}

double rate(const char *text)
{
    char *end;
    double v = strtod(text, &end);
    if (*text == '\0' || *end != '\0' || !(v >= 0 && v <= 1))
        refuse(std::string("not a rate from 0 to 1: ") + text);
    return v;
}

std::uint64_t seed_number(const char *text)
{
    char *end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0)
        refuse(std::string("not a seed (a number): ") + text);
    return v;
}

int number(const char *text)
{
    char *end;
    long v = strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v < 0 || v > 1000000)
        refuse(std::string("not a number: ") + text);
    return static_cast<int>(v);
}

// A value the camera answers in one byte.
int byte_value(const std::string &option, const char *text)
{
    int v = number(text);
    if (v > 255)
        refuse(option + " is answered in one byte, 0 to 255: " + text);
    return v;
}

std::string command(const char *text)
{
    if (strlen(text) != 2)
        refuse(std::string("a command is two letters, such as DD: ") + text);
    if (find_command(text) == nullptr)
        refuse(std::string("the camera knows no command ") + text);
    return text;
}

// KIND:I[,J...], KIND one of `names`; each frame index into `faults`,
// refused when it has one already.
template <typename Fault, std::size_t N>
void add_faults(std::map<int, Fault> &faults, const std::string &option, const char *text,
                const std::array<fault_named<Fault>, N> &names)
{
    std::string word = text;
    std::size_t colon = word.find(':');
    const fault_named<Fault> *kind = nullptr;
    for (const auto &n : names)
        if (word.substr(0, colon) == n.name)
            kind = &n;
    if (kind == nullptr || colon == std::string::npos || colon + 1 == word.size()) {
        std::string kinds;
        for (const auto &n : names)
            kinds += std::string(kinds.empty() ? "" : ", ") + n.name;
        refuse(option + " takes KIND:I[,J...], KIND one of " + kinds + ": " + word);
    }
    for (std::size_t pos = colon + 1, end; pos <= word.size(); pos = end + 1) {
        end = std::min(word.find(',', pos), word.size());
        int index = number(word.substr(pos, end - pos).c_str());
        if (!faults.emplace(index, kind->fault).second)
            refuse(option + ": frame " + std::to_string(index) +
                   " has a fault already (one a frame)");
    }
}

// A place of a reply: enquiry:N, XX:checksum or XX:result.
std::string reply_place(const std::string &option, const std::string &text)
{
    std::size_t colon = text.find(':');
    std::string first = text.substr(0, colon),
                rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    bool enquiry = first == "enquiry" && !rest.empty() &&
                   rest.find_first_not_of("0123456789") == std::string::npos;
    const command_info *c = first.size() == 2 ? find_command(first) : nullptr;
    bool command_place = c != nullptr && (rest == "checksum" || rest == "result");
    if (!enquiry && !command_place)
        refuse(option + " takes enquiry:N, XX:checksum or XX:result: " + text);
    if (rest == "result" && c->result_bytes == 0)
        refuse(option + ": " + first + " has no result bytes");
    return text;
}

// PLACE:MS
std::pair<std::string, unsigned> late_place(const std::string &option, const char *text)
{
    std::string word = text;
    std::size_t colon = word.rfind(':');
    if (colon == std::string::npos)
        refuse(option + " takes PLACE:MS: " + word);
    return {reply_place(option, word.substr(0, colon)),
            static_cast<unsigned>(number(word.substr(colon + 1).c_str()))};
}

// The options as given, before they make a camera.
struct given {
    invocation run;
    std::optional<int> pictures, battery, pace_us, block;
    std::optional<double> fault_rate;
    std::optional<std::uint64_t> chaos_seed;
    bool silent = false, refuse_enquiries = false, in_model = false;
    std::set<std::string> wrong_checksum, stop_after, hang_up_after, stray_before, unasked, twice;
    std::map<std::string, unsigned> late;
    bool show_line = false;
    std::map<int, frame_fault> frame_faults;
    std::map<int, answer_fault> answer_faults;
    bool every_sending = false, hold_rest = false;
    std::optional<int> wrong_leads;
};

template <typename T> void once(std::optional<T> &option, const std::string &name, T value)
{
    if (option)
        refuse(name + " given twice: the first would have no effect");
    option = value;
}

void flag(bool &option, const std::string &name)
{
    if (option)
        refuse(name + " given twice: the second would have no effect");
    option = true;
}

void add_command(std::set<std::string> &commands, const std::string &name, const char *text)
{
    std::string letters = command(text);
    if (!commands.insert(letters).second)
        refuse(name + " " + letters + " given twice: the second would have no effect");
}

// One option, and its value if it takes one; false for one not known.
bool take_option(given &g, const std::string &opt, const std::function<const char *()> &value)
{
    if (opt == "--pictures")
        once(g.pictures, opt, byte_value(opt, value()));
    else if (opt == "--battery")
        once(g.battery, opt, byte_value(opt, value()));
    else if (opt == "--chaos")
        once(g.chaos_seed, opt, seed_number(value()));
    else if (opt == "--fault-rate")
        once(g.fault_rate, opt, rate(value()));
    else if (opt == "--in-model")
        flag(g.in_model, opt);
    else if (opt == "--stray-before")
        add_command(g.stray_before, opt, value());
    else if (opt == "--unasked")
        add_command(g.unasked, opt, value());
    else if (opt == "--late") {
        auto [place, ms] = late_place(opt, value());
        if (!g.late.emplace(place, ms).second)
            refuse(opt + " " + place + " given twice: the second would have no effect");
    } else if (opt == "--twice") {
        std::string place = reply_place(opt, value());
        if (!g.twice.insert(place).second)
            refuse(opt + " " + place + " given twice: the second would have no effect");
    } else if (opt == "--pace-us")
        once(g.pace_us, opt, number(value()));
    else if (opt == "--block")
        once(g.block, opt, number(value()));
    else if (opt == "--show-line")
        flag(g.show_line, opt);
    else if (opt == "--silent")
        flag(g.silent, opt);
    else if (opt == "--refuse-enquiries")
        flag(g.refuse_enquiries, opt);
    else if (opt == "--wrong-checksum")
        add_command(g.wrong_checksum, opt, value());
    else if (opt == "--stop-after")
        add_command(g.stop_after, opt, value());
    else if (opt == "--hang-up-after")
        add_command(g.hang_up_after, opt, value());
    else if (opt == "--frame-fault")
        add_faults(g.frame_faults, opt, value(), frame_fault_names);
    else if (opt == "--answer-fault")
        add_faults(g.answer_faults, opt, value(), answer_fault_names);
    else if (opt == "--every-sending")
        flag(g.every_sending, opt);
    else if (opt == "--hold-rest")
        flag(g.hold_rest, opt);
    else if (opt == "--wrong-leads")
        once(g.wrong_leads, opt, number(value()));
    else if (opt == "--transcript")
        flag(g.run.transcript, opt);
    else if (opt == "--timing")
        flag(g.run.timing, opt);
    else if (opt == "--quiet")
        flag(g.run.quiet, opt);
    else
        return false;
    return true;
}

camera_config make_camera(const given &g);

// The frames of the block camsim sends for --block N (one, empty, without).
int frames_in_block(const given &g)
{
    return static_cast<int>(block_frames(make_camera(g)));
}

void check_block_effects(const given &g)
{
    if (g.every_sending && g.frame_faults.empty())
        refuse("--every-sending has no effect without --frame-fault");
    bool held = false;
    for (auto [index, fault] : g.frame_faults) {
        held = held || fault == frame_fault::stray_before || fault == frame_fault::short_length;
        if (index >= frames_in_block(g))
            refuse("--frame-fault: the block has no frame " + std::to_string(index) + " (it has " +
                   std::to_string(frames_in_block(g)) + ", counted from 0)");
    }
    if (g.hold_rest && !held)
        refuse("--hold-rest has no effect without --frame-fault stray-before or short-length");
}

// Options that the others would leave without effect.
void check_effects(const given &g)
{
    if (g.fault_rate && !g.chaos_seed)
        refuse("--fault-rate has no effect without --chaos");
    if (g.in_model && !g.chaos_seed)
        refuse("--in-model has no effect without --chaos");
    bool commands_faulted = !g.wrong_checksum.empty() || !g.stop_after.empty() ||
                            !g.hang_up_after.empty() || g.chaos_seed || !g.stray_before.empty() ||
                            !g.unasked.empty() || !g.late.empty() || !g.twice.empty();
    const char *never_asked = g.silent             ? "--silent"
                              : g.refuse_enquiries ? "--refuse-enquiries"
                                                   : nullptr;
    if (g.silent && g.refuse_enquiries)
        refuse("--refuse-enquiries has no effect with --silent: no enquiry is answered");
    if (never_asked != nullptr && commands_faulted)
        refuse(std::string("faults in commands (--wrong-checksum, --stop-after, "
                           "--hang-up-after, --stray-before, --unasked, --late, --twice, "
                           "--chaos) have no effect with ") +
               never_asked + ": no command gets through");
    if (never_asked != nullptr && g.pictures)
        refuse(std::string("--pictures has no effect with ") + never_asked +
               ": the camera is never asked for its picture count");
    if (never_asked != nullptr && g.battery)
        refuse(std::string("--battery has no effect with ") + never_asked +
               ": the camera is never asked for its battery level");
    for (const auto &letters : g.stop_after)
        if (g.hang_up_after.count(letters))
            refuse("--stop-after " + letters + " has no effect with --hang-up-after " + letters);
    auto stops = [&](const std::string &letters) {
        return g.stop_after.count(letters) != 0 || g.hang_up_after.count(letters) != 0;
    };
    for (const auto &[option, commands] :
         {std::pair{"--wrong-checksum", &g.wrong_checksum},
          std::pair{"--stray-before", &g.stray_before}, std::pair{"--unasked", &g.unasked}})
        for (const auto &letters : *commands)
            if (stops(letters))
                refuse(std::string(option) + " " + letters +
                       " has no effect: the camera stops before its checksum");
    std::set<std::string> places = g.twice;
    for (const auto &late : g.late)
        places.insert(late.first);
    for (const auto &place : places)
        if (place.rfind("enquiry:", 0) != 0 && stops(place.substr(0, 2)))
            refuse("--late or --twice " + place +
                   " has no effect: the camera stops before its checksum");
    check_block_effects(g);
    const char *shown = g.run.transcript ? "--transcript"
                        : g.run.timing   ? "--timing"
                        : g.show_line    ? "--show-line"
                                         : nullptr;
    if (g.run.quiet && shown != nullptr)
        refuse(std::string(shown) + " has no effect with --quiet, which shows nothing");
}

// The camera the options describe.  Under --chaos the seed draws the
// camera first; the values given take precedence.
camera_config make_camera(const given &g)
{
    camera_config c;
    // Cooked as a terminal is left, but without echo: bytes the camera
    // sends once the program has given the line back are not echoed to the
    // camera, whenever they come.
    c.line = line_state::cooked_without_echo;
    if (g.chaos_seed)
        c = chaos_camera(*g.chaos_seed, c);
    c.pictures = g.pictures.value_or(c.pictures);
    c.battery = g.battery.value_or(c.battery);
    c.fault_rate = g.fault_rate.value_or(c.fault_rate);
    c.byte_pace_us = static_cast<unsigned>(g.pace_us.value_or(0));
    if (g.block) {
        // A block that shows a byte lost, doubled or changed on its way, in
        // frames of the size the host's own writer uses.
        c.payload = rig::pattern(static_cast<std::size_t>(*g.block));
        c.frame_size = 1536;
    }
    c.report_line = g.show_line;
    c.silent = g.silent;
    c.nak_enquiries = g.refuse_enquiries ? -1 : 0;
    c.wrong_checksum = g.wrong_checksum;
    c.stop_after = g.stop_after;
    c.hang_up_after = g.hang_up_after;
    c.chaos_in_model = g.in_model;
    c.stray_byte = g.stray_before;
    for (const auto &letters : g.unasked)
        c.send_after[letters] = {0x55, ACK};
    c.late_ms = g.late;
    c.twice = g.twice;
    c.frame_faults = g.frame_faults;
    c.answer_faults = g.answer_faults;
    c.faults_every_sending = g.every_sending;
    c.hold_rest = g.hold_rest;
    c.wrong_leads = g.wrong_leads.value_or(0);
    return c;
}

} // namespace

invocation parse_options(int argc, char **argv)
{
    given g;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string opt = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc || strcmp(argv[i + 1], "--") == 0)
                refuse(opt + " needs a value");
            return argv[++i];
        };
        if (opt == "--help" || opt == "-h")
            usage(0);
        if (opt.empty() || opt[0] != '-')
            refuse("a program goes after --: camsim [options] -- " + opt +
                   (i + 1 < argc ? " ..." : ""));
        if (!take_option(g, opt, value))
            refuse("unknown option " + opt);
    }
    if (i + 1 >= argc)
        refuse("no program to run");
    check_effects(g);
    invocation run = g.run;
    run.camera = make_camera(g);
    run.program.assign(argv + i + 1, argv + argc);
    return run;
}
