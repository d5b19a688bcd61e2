// camsim's options: one table, each option's name, how its value is read,
// where it goes and its lines in the usage text, taken by one loop; then
// checked as a whole, since some would have no effect beside others.
#include "cli.h"
#include "protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <type_traits>
#include <utility>

using namespace camsim;

namespace {

// The usage text before the table's lines, and after them, in two parts
// around the figure of the program's grace after a signal (grace_ms).
const char usage_head[] =
    "usage: camsim [options] -- program [argument ...]\n"
    "\n"
    "Runs the program against a simulated QV10 camera.  \"{tty}\" in its arguments\n"
    "stands for the camera's line, a pseudo-terminal whose modem-control lines\n"
    "are emulated; TOLMICTTY names that line too, whatever it was set to, so\n"
    "that a program that finds its line there cannot reach a real camera.\n"
    "When the program has ended, camsim tells on standard error what the camera\n"
    "was asked and answered, and exits with the program's status.\n"
    "\n";
const char usage_before_grace[] =
    "\n"
    "An option that would have no effect (given twice, or beside one that makes\n"
    "it pointless) is refused, and so is a set-user-id or set-group-id program:\n"
    "the dynamic loader would not preload the modem-line emulation into it.\n"
    "So are a statically linked program, for which the dynamic loader does not\n"
    "run, one built for another architecture than camsim, and a script whose\n"
    "interpreter is one of those.\n"
    "Signals: a signal that ends a process (SIGTERM, SIGHUP, SIGUSR1, ...) sent\n"
    "to camsim is passed on to the program; camsim then stops the camera and\n"
    "dies of the same signal, without a report.  The program has ";
const char usage_after_grace[] =
    " seconds to\n"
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

// The reason and the usage line alone: the whole text would bury the
// reason.
[[noreturn]] void refuse(const std::string &why)
{
    fprintf(stderr, "camsim: %s\n%.*s(camsim --help lists the options)\n", why.c_str(),
            static_cast<int>(strchr(usage_head, '\n') + 1 - usage_head), usage_head);
    exit(2);
}

// How an option's value is read.
enum class takes {
    nothing, // a flag
    number,  // 0 to 1000000
    byte,    // a number the camera answers in one byte
    rate,    // 0 to 1
    seed,
    command, // its two letters
    place,   // of a reply: enquiry:N, XX:checksum or XX:result
    late,    // a place and a delay: PLACE:MS
    faults,  // frames with a fault: KIND:I[,J...]
};

// What a second option of the same name (and the same command or place)
// would do.
enum class again {
    hides_first,  // its value replaces the first one's
    adds_nothing, // a flag, or the same command or place again
    per_frame,    // more frames with a fault, each refused as taken if it has one
};

// A kind of value: what the usage text calls it, what a second one would
// do, and whether it names a command (a place names its command too, or
// an enquiry).
struct kind_info {
    takes kind;
    std::string_view shown;
    again second;
    bool names_command;
};

constexpr kind_info value_kinds[] = {
    {takes::nothing, "", again::adds_nothing, false},
    {takes::number, "N", again::hides_first, false},
    {takes::byte, "N", again::hides_first, false},
    {takes::rate, "R", again::hides_first, false},
    {takes::seed, "SEED", again::hides_first, false},
    {takes::command, "XX", again::adds_nothing, true},
    {takes::place, "PLACE", again::adds_nothing, true},
    {takes::late, "PLACE:MS", again::adds_nothing, true},
    {takes::faults, "KIND:I[,J...]", again::per_frame, false},
};

constexpr bool in_order_of_takes()
{
    for (std::size_t i = 0; i < std::size(value_kinds); i++)
        if (value_kinds[i].kind != static_cast<takes>(i))
            return false;
    return std::size(value_kinds) == static_cast<std::size_t>(takes::faults) + 1;
}
static_assert(in_order_of_takes(), "value_kinds has a row a kind, in the order of takes");

constexpr const kind_info &kind_of(takes k)
{
    return value_kinds[static_cast<std::size_t>(k)];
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

constexpr const auto &names_of(frame_fault)
{
    return frame_fault_names;
}
constexpr const auto &names_of(answer_fault)
{
    return answer_fault_names;
}

// KIND:I[,J...], KIND one of the fault's names; each frame index into
// `faults` in turn, refused when it has one already.
template <typename Fault>
void add_faults(std::map<int, Fault> &faults, const std::string &option, const char *text)
{
    const auto &names = names_of(Fault{});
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
        refuse(option + " takes " + std::string(kind_of(takes::faults).shown) + ", KIND one of " +
               kinds + ": " + word);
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
    const std::string letters = place_command(text);
    std::size_t colon = text.find(':');
    std::string index = colon == std::string::npos ? "" : text.substr(colon + 1);
    bool enquiry = letters.empty() && !index.empty() &&
                   index.find_first_not_of("0123456789") == std::string::npos;
    const command_info *c = find_command(letters);
    bool result = c != nullptr && text == result_place(letters);
    if (!enquiry && !result && (c == nullptr || text != checksum_place(letters)))
        refuse(option + " takes enquiry:N, XX:checksum or XX:result: " + text);
    if (result && c->result_bytes == 0)
        refuse(option + ": " + letters + " has no result bytes");
    // As the camera names it: enquiry:01 is enquiry:1.
    return enquiry ? enquiry_place(number(index.c_str())) : text;
}

// PLACE:MS
std::pair<std::string, unsigned> late_place(const std::string &option, const char *text)
{
    std::string word = text;
    std::size_t colon = word.rfind(':');
    if (colon == std::string::npos)
        refuse(option + " takes " + std::string(kind_of(takes::late).shown) + ": " + word);
    return {reply_place(option, word.substr(0, colon)),
            static_cast<unsigned>(number(word.substr(colon + 1).c_str()))};
}

// Where a value goes: a field of the camera or of the run, which a set or
// a map takes into itself; or a function of the camera, for an option
// that sets more than one field, or sets it otherwise.
template <typename T> T &field(invocation &run, T camera_config::*f)
{
    return run.camera.*f;
}
template <typename T> T &field(invocation &run, T invocation::*f)
{
    return run.*f;
}

template <typename T, typename V> void put(T &into, const V &v)
{
    into = static_cast<T>(v);
}
template <typename V> void put(std::set<V> &into, const V &v)
{
    into.insert(v);
}
template <typename K, typename V> void put(std::map<K, V> &into, const std::pair<K, V> &v)
{
    into.insert(v);
}

template <typename Target, typename V> void store(invocation &run, Target target, const V &v)
{
    if constexpr (std::is_member_object_pointer_v<Target>)
        put(field(run, target), v);
    else
        target(run.camera, v);
}

void nak_every_enquiry(camera_config &c, bool)
{
    c.nak_enquiries = -1;
}

// A block that shows a byte lost, doubled or changed on its way, in frames
// of the size the host's own writer uses.
void pattern_block(camera_config &c, int size)
{
    c.payload = rig::pattern(static_cast<std::size_t>(size));
    c.frame_size = 1536;
}

void send_unasked(camera_config &c, const std::string &letters)
{
    c.send_after[letters] = {0x55, ACK};
}

// --help: the usage text, which the table it stands in makes.
[[noreturn]] void show_usage(camera_config &, bool);

// Reads the value of an option of kind K into `target`, refusing a
// malformed one, and returns what a second of the option must differ in:
// a command's letters or a reply's place; empty for the other kinds.
template <takes K, auto target>
std::string take(invocation &run, const std::string &option, const char *text)
{
    if constexpr (K == takes::nothing)
        store(run, target, true);
    else if constexpr (K == takes::number)
        store(run, target, number(text));
    else if constexpr (K == takes::byte)
        store(run, target, byte_value(option, text));
    else if constexpr (K == takes::rate)
        store(run, target, rate(text));
    else if constexpr (K == takes::seed)
        store(run, target, seed_number(text));
    else if constexpr (K == takes::faults)
        add_faults(field(run, target), option, text);
    else if constexpr (K == takes::command) {
        std::string letters = command(text);
        store(run, target, letters);
        return letters;
    } else if constexpr (K == takes::place) {
        std::string place = reply_place(option, text);
        store(run, target, place);
        return place;
    } else {
        auto late = late_place(option, text);
        store(run, target, late);
        return late.first;
    }
    return "";
}

// A row of the table: an option, or a heading of the usage text (no name).
struct option_row {
    std::string_view name;
    takes value;
    std::string (*take)(invocation &, const std::string &option, const char *text);
    std::string_view help; // its lines in the usage text, '\n' between them
};

template <takes K, auto target>
constexpr option_row row(std::string_view name, std::string_view help)
{
    return {name, K, take<K, target>, help};
}

constexpr option_row heading(std::string_view text)
{
    return {"", takes::nothing, nullptr, text};
}

// The options, in the order of the usage text.
constexpr option_row options[] = {
    heading("The camera:"),
    row<takes::byte, &camera_config::pictures>("--pictures",
                                               "pictures stored, 0 to 255 (default 5)"),
    row<takes::byte, &camera_config::battery>("--battery",
                                              "battery level it reports, 0 to 255 (default 100)"),
    row<takes::number, &camera_config::byte_pace_us>(
        "--pace-us", "send a byte every N microseconds (1042: 9600 baud)"),
    row<takes::number, pattern_block>("--block",
                                      "answer DC2 with a block of N bytes, byte i being\n"
                                      "(31 i + i / 256) mod 256, in frames of 1536 bytes"),
    heading("Faults:"),
    row<takes::nothing, &camera_config::silent>("--silent", "never answer an enquiry"),
    row<takes::nothing, nak_every_enquiry>("--refuse-enquiries", "answer every enquiry with NAK"),
    row<takes::command, &camera_config::wrong_checksum>(
        "--wrong-checksum", "answer command XX (two letters, such as DD) with a\n"
                            "wrong checksum"),
    row<takes::command, &camera_config::stop_after>(
        "--stop-after", "fall silent once the letters of command XX arrive"),
    row<takes::command, &camera_config::hang_up_after>(
        "--hang-up-after", "hang up once the letters of command XX arrive"),
    // Under --chaos the seed draws the camera before the other options
    // are taken (parse_options).
    row<takes::seed, &camera_config::chaos_seed>(
        "--chaos", "a camera that lies: every reply may go wrong (NAK,\n"
                   "stray bytes, a wrong checksum, bytes of its own, the\n"
                   "reply twice or late, silence, a hang-up), and its\n"
                   "pictures, battery level and fault rate are drawn\n"
                   "from SEED; unless its faults are kept to one\n"
                   "command, so may the frames of a block and its\n"
                   "answers to the program's frames, in the ways below.\n"
                   "--pictures, --battery and --fault-rate given as\n"
                   "well take precedence"),
    row<takes::rate, &camera_config::fault_rate>(
        "--fault-rate", "how often a reply goes wrong under --chaos, 0 to 1"),
    row<takes::nothing, &camera_config::chaos_in_model>(
        "--in-model", "under --chaos, only the faults the link library's\n"
                      "camera model allows (camlink(3))"),
    row<takes::command, &camera_config::stray_byte>(
        "--stray-before", "answer command XX with a stray byte (55) before its\n"
                          "checksum"),
    row<takes::command, send_unasked>("--unasked",
                                      "send two bytes unasked (55, then ACK) behind the\n"
                                      "exchange of command XX"),
    row<takes::late, &camera_config::late_ms>(
        "--late", "send the reply at PLACE MS milliseconds late: PLACE\n"
                  "is enquiry:N (the reply to the Nth enquiry, from 0),\n"
                  "XX:checksum or XX:result (of command XX)"),
    row<takes::place, &camera_config::twice>("--twice", "send the reply at PLACE twice"),
    heading("Faults of block transfers (frames counted from 0, the empty one that closes\n"
            "a block included):"),
    row<takes::faults, &camera_config::frame_faults>(
        "--frame-fault", "send frames I, J, ... of the block the first time\n"
                         "with KIND: stray-before or stray-after (bytes of its\n"
                         "own before or after the frame), flipped-byte,\n"
                         "short-length or long-length (a length that says\n"
                         "fewer or more bytes than follow), bad-checksum,\n"
                         "bad-trailer (00, with the checksum right for it),\n"
                         "cut-short (half the data, then silence until the\n"
                         "program answers), flipped-stx (its STX changed),\n"
                         "late or very-late (right, but 400 ms or 5.6 s after\n"
                         "the program asked for it); one fault a frame"),
    row<takes::nothing, &camera_config::faults_every_sending>(
        "--every-sending", "make those faults every time, not only the first"),
    row<takes::nothing, &camera_config::hold_rest>(
        "--hold-rest", "with stray-before or short-length, hold the rest of\n"
                       "the frame until the program has answered what came\n"
                       "before it"),
    row<takes::number, &camera_config::wrong_leads>(
        "--wrong-leads", "answer DC2, then each NAK, with a wrong lead byte N\n"
                         "times before the frames"),
    row<takes::faults, &camera_config::answer_faults>(
        "--answer-fault", "answer frames I, J, ... that the program sends with\n"
                          "KIND: nak, other-byte (neither ACK nor NAK), silence,\n"
                          "stray-before or stray-after (bytes of its own, never\n"
                          "ACK, before or after the ACK), twice (ACK twice),\n"
                          "late or very-late (ACK 400 ms or 5.6 s late)"),
    heading("Report:"),
    row<takes::nothing, &invocation::transcript>("--transcript",
                                                 "also show every byte of every exchange"),
    row<takes::nothing, &invocation::timing>("--timing",
                                             "also show the program's wall and CPU time, and the\n"
                                             "time the camera's pacing took"),
    row<takes::nothing, &camera_config::report_line>(
        "--show-line", "also tell the line's speed and stop bits when they\n"
                       "change, as the camera finds them whenever it sends\n"
                       "and once the program has ended.  A pseudo-terminal\n"
                       "keeps 8 data bits and no parity whatever the program\n"
                       "asks for, so those cannot be told"),
    row<takes::nothing, &invocation::quiet>("--quiet", "show nothing"),
    row<takes::nothing, show_usage>("--help", "show this text"),
    row<takes::nothing, show_usage>("-h", ""), // kept: the short form, not listed
};

// The table's lines between the head and the tail: an option's name and
// value in the first column, its help in the second; a name too long for
// the column stands on a line of its own.
std::string usage_text()
{
    constexpr std::size_t column = 24;
    std::string text = usage_head;
    for (const option_row &o : options) {
        if (o.name.empty()) {
            text += std::string(o.help) + "\n";
            continue;
        }
        if (o.help.empty())
            continue;
        std::string first = "  " + std::string(o.name);
        if (o.value != takes::nothing)
            first += " " + std::string(kind_of(o.value).shown);
        text += first.size() + 2 <= column ? first + std::string(column - first.size(), ' ')
                                           : first + "\n" + std::string(column, ' ');
        for (char c : o.help) {
            text += c;
            if (c == '\n')
                text.append(column, ' ');
        }
        text += '\n';
    }
    return text + usage_before_grace + std::to_string(grace_ms / 1000) + usage_after_grace;
}

void show_usage(camera_config &, bool)
{
    fputs(usage_text().c_str(), stdout);
    exit(0);
}

// The row of the option of that name; nullptr for none.  A heading has no
// name, and is no option even for an empty one.  (Told by its name, not
// its null take: a sanitizer build cannot compare a function's address
// with null at compile time.)
constexpr const option_row *find_option(std::string_view word)
{
    for (const option_row &o : options)
        if (!o.name.empty() && o.name == word)
            return &o;
    return nullptr;
}

// The name of an option of the table, as the code looks it up among those
// given: a name the table lacks does not compile.
consteval std::string_view option(std::string_view name)
{
    if (find_option(name) == nullptr)
        throw "not an option of the table";
    return name;
}

// The command line taken: the run, and what was given, each option by its
// name and, where its value has a key, by its name and key too.
struct taken {
    invocation run;
    std::set<std::string, std::less<>> given;
};

// Takes the options into `base` in the order given, refusing a malformed
// or repeated one at once, and the program after "--".
taken take_options(int argc, char **argv, const camera_config &base)
{
    taken t;
    t.run.camera = base;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string word = argv[i];
        if (word.empty() || word[0] != '-')
            refuse("a program goes after --: camsim [options] -- " + word +
                   (i + 1 < argc ? " ..." : ""));
        const option_row *o = find_option(word);
        if (o == nullptr)
            refuse("unknown option " + word);
        const char *text = nullptr;
        if (o->value != takes::nothing) {
            if (i + 1 >= argc || strcmp(argv[i + 1], "--") == 0)
                refuse(word + " needs a value");
            text = argv[++i];
        }
        std::string key = o->take(t.run, word, text);
        std::string what = key.empty() ? word : word + " " + key;
        const again second = kind_of(o->value).second;
        if (!t.given.insert(what).second && second != again::per_frame)
            refuse(what + " given twice: the " +
                   (second == again::hides_first ? "first" : "second") + " would have no effect");
        if (!key.empty())
            t.given.insert(word);
    }
    if (i + 1 >= argc)
        refuse("no program to run");
    t.run.program.assign(argv + i + 1, argv + argc);
    return t;
}

void check_block_effects(const camera_config &c)
{
    if (c.faults_every_sending && c.frame_faults.empty())
        refuse("--every-sending has no effect without --frame-fault");
    const int frames = static_cast<int>(block_frames(c));
    bool held = false;
    for (auto [index, fault] : c.frame_faults) {
        held = held || fault == frame_fault::stray_before || fault == frame_fault::short_length;
        if (index >= frames)
            refuse("--frame-fault: the block has no frame " + std::to_string(index) + " (it has " +
                   std::to_string(frames) + ", counted from 0)");
    }
    if (c.hold_rest && !held)
        refuse("--hold-rest has no effect without --frame-fault stray-before or short-length");
}

// Options that the others would leave without effect, from the camera they
// made; `given` tells what the camera cannot: a value given that it could
// have had anyway, and which faults in commands were given.
void check_effects(const invocation &run, const std::set<std::string, std::less<>> &given)
{
    const camera_config &c = run.camera;
    auto was_given = [&](std::string_view name) { return given.count(name) != 0; };
    if (was_given(option("--fault-rate")) && !c.chaos)
        refuse("--fault-rate has no effect without --chaos");
    if (c.chaos_in_model && !c.chaos)
        refuse("--in-model has no effect without --chaos");
    // Faults in commands: those of the options whose value names a command,
    // and a lying camera's.
    std::string in_commands;
    bool commands_faulted = c.chaos;
    for (const option_row &o : options)
        if (kind_of(o.value).names_command) {
            in_commands += std::string(o.name) + ", ";
            commands_faulted = commands_faulted || was_given(o.name);
        }
    const bool refuses_every_enquiry = c.nak_enquiries < 0;
    const char *never_asked = c.silent                ? "--silent"
                              : refuses_every_enquiry ? "--refuse-enquiries"
                                                      : nullptr;
    if (c.silent && refuses_every_enquiry)
        refuse("--refuse-enquiries has no effect with --silent: no enquiry is answered");
    if (never_asked != nullptr && commands_faulted)
        refuse("faults in commands (" + in_commands + "--chaos) have no effect with " +
               never_asked + ": no command gets through");
    if (never_asked != nullptr && was_given(option("--pictures")))
        refuse(std::string("--pictures has no effect with ") + never_asked +
               ": the camera is never asked for its picture count");
    if (never_asked != nullptr && was_given(option("--battery")))
        refuse(std::string("--battery has no effect with ") + never_asked +
               ": the camera is never asked for its battery level");
    for (const auto &letters : c.stop_after)
        if (c.hang_up_after.count(letters))
            refuse("--stop-after " + letters + " has no effect with --hang-up-after " + letters);
    auto reached = [&](const std::string &what, const std::string &letters) {
        if (c.stop_after.count(letters) != 0 || c.hang_up_after.count(letters) != 0)
            refuse(what + " has no effect: the camera stops before its checksum");
    };
    for (const auto &letters : c.wrong_checksum)
        reached("--wrong-checksum " + letters, letters);
    for (const auto &letters : c.stray_byte)
        reached("--stray-before " + letters, letters);
    for (const auto &sent : c.send_after)
        reached("--unasked " + sent.first, sent.first);
    std::set<std::string> places = c.twice;
    for (const auto &late : c.late_ms)
        places.insert(late.first);
    for (const auto &place : places)
        if (std::string letters = place_command(place); !letters.empty())
            reached("--late or --twice " + place, letters);
    check_block_effects(c);
    const char *shows = run.transcript  ? "--transcript"
                        : run.timing    ? "--timing"
                        : c.report_line ? "--show-line"
                                        : nullptr;
    if (run.quiet && shows != nullptr)
        refuse(std::string(shows) + " has no effect with --quiet, which shows nothing");
}

} // namespace

invocation parse_options(int argc, char **argv)
{
    camera_config plain;
    // Cooked as a terminal is left, but without echo: bytes the camera
    // sends once the program has given the line back are not echoed to the
    // camera, whenever they come.
    plain.line = line_state::cooked_without_echo;
    taken t = take_options(argc, argv, plain);
    // Under --chaos the seed draws the camera, and the options are taken
    // again over it, so that the values given take precedence over those
    // drawn, wherever --chaos stands.  They were checked the first time.
    if (t.given.count(option("--chaos")) != 0)
        t = take_options(argc, argv, chaos_camera(t.run.camera.chaos_seed, plain));
    check_effects(t.run, t.given);
    return t.run;
}
