// k++: the C++ front end of the compiler suite.  It marks the inputs named
// like C ('.c') or preprocessed C ('.i') to be compiled as C++, adds the
// libraries a C++ link needs, and replaces itself with the C compiler
// driver ccdrv, which does the work.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

const char *program_name = "k++";
// Beside k++ when it was started with a directory, else found along PATH.
const char *driver_path = "ccdrv";
// 2: append -lk++, -lstdc++ and a math library; 1: -lstdc++ and a math
// library; 0: no link step will run, append nothing.
int library_level;
unsigned char *arg_marks;
constexpr unsigned char mark_cxx_input = 2;
constexpr unsigned char mark_math_library = 4;
std::size_t added_words;
const char *pending_option;
bool after_x_option;
bool echo_command;
const char *first_math_library;

[[noreturn]] __attribute__((format(printf, 1, 2))) void error_exit(const char *format, ...)
{
    fprintf(stderr, "%s: ", program_name);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap); // NOLINT(clang-analyzer-valist.Uninitialized): va_start above
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

void *must_alloc(std::size_t size)
{
    void *p = malloc(size);
    if (p == nullptr)
        error_exit("virtual memory exhausted");
    return p;
}

char *concat_three(const char *a, const char *b, const char *c)
{
    std::size_t size = strlen(a) + strlen(b) + strlen(c) + 1;
    auto s = static_cast<char *>(must_alloc(size));
    snprintf(s, size, "%s%s%s", a, b, c);
    return s;
}

[[noreturn]] void report_exec_failure(const char *path)
{
    error_exit("%s", concat_three(path, ": ", strerror(errno)));
}

bool ends_with(const char *s, std::size_t len, const char *tail)
{
    std::size_t n = strlen(tail);
    return len >= n && memcmp(s + len - n, tail, n) == 0;
}

// The second letters of the two-character options that take the next
// argument as their value, and of those after which no link step runs.
constexpr char value_options[] = "bBVDUoeTuIYmLiA";
constexpr char no_link_options[] = "cSEM";

// An option whose value is the next argument.
bool takes_value(const char *arg, std::size_t len)
{
    return (len == 2 && strchr(value_options, arg[1]) != nullptr) || strcmp(arg, "-Tdata") == 0;
}

// An option after which no link step runs.
bool stops_before_link(const char *arg, std::size_t len)
{
    return (len == 2 && strchr(no_link_options, arg[1]) != nullptr) || strcmp(arg, "-MM") == 0;
}

// An option word: the first rule that matches decides.  No two rules match
// the same word, and the level only ever goes down to 0.
void scan_option(const char *arg, std::size_t len, int i, int argc)
{
    if (strcmp(arg, "-nostdlib") == 0 || stops_before_link(arg, len))
        library_level = 0;
    else if (strcmp(arg, "-lm") == 0 || strcmp(arg, "-lmath") == 0)
        arg_marks[i] |= mark_math_library;
    else if (strcmp(arg, "-v") == 0) {
        echo_command = true;
        if (argc == 2) // kept: "-v" alone asks ccdrv for its version, so no libraries
            library_level = 0;
    } else if (strncmp(arg, "-x", 2) == 0)
        after_x_option = true;
    else if (takes_value(arg, len))
        pending_option = arg;
}

void scan_input(const char *arg, std::size_t len, int i)
{
    if (after_x_option) {
        after_x_option = false; // its language applies to this input
        return;
    }
    // kept: only the lower-case endings; 'foo.C' and 'foo.ii' pass unchanged
    if (len >= 3 && arg[len - 2] == '.' && (arg[len - 1] == 'c' || arg[len - 1] == 'i')) {
        arg_marks[i] |= mark_cxx_input;
        added_words += 2;
    }
}

// The level from the invoked name, and the name that prefixes every
// message.  Returns the last '/' of argv[0], or nullptr when it has none.
const char *take_invoked_name(const char *argv0)
{
    library_level = ends_with(argv0, strlen(argv0), "k++") ? 2 : 1;
    const char *slash = strrchr(argv0, '/');
    program_name = slash ? slash + 1 : argv0; // kept: empty for a name ending in '/'
    return slash;
}

// ccdrv beside k++ when k++ was started with a directory; else the bare
// name, which the exec looks up along PATH.
void find_driver(const char *argv0, const char *slash)
{
    if (slash == nullptr)
        return;
    auto dir_len = static_cast<std::size_t>(slash - argv0);
    std::size_t size = dir_len + sizeof "/ccdrv";
    auto path = static_cast<char *>(must_alloc(size));
    snprintf(path, size, "%.*s/%s", static_cast<int>(dir_len), argv0, "ccdrv");
    driver_path = path;
}

// Marks the inputs to compile as C++ and the math libraries, and lowers
// the level; leaves pending_option set when the last option lacks its value.
void scan_arguments(int argc, char **argv)
{
    arg_marks = static_cast<unsigned char *>(must_alloc(static_cast<std::size_t>(argc)));
    memset(arg_marks, 0, static_cast<std::size_t>(argc));
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        std::size_t len = strlen(arg);
        if (pending_option != nullptr)
            pending_option = nullptr; // kept: this argument is its value, and -x's exemption stays
        else if (len <= 1)
            continue; // kept: leaves -x's exemption set, so "-x c foo.c" exempts foo.c
        else if (arg[0] == '-')
            scan_option(arg, len, i, argc);
        else
            scan_input(arg, len, i);
    }
}

// Puts one word into the outgoing vector and returns the next free slot.
char **put_word(char **at, const char *word)
{
    // Newer clang-tidy's analyzer does not tie added_words to the marks it
    // counts, and sees the words overrun the room.
    *at = const_cast<char *>(word); // NOLINT(clang-analyzer-security.ArrayBound)
    return at + 1;
}

// The arguments in order, each marked input between its language words,
// the first math library left out (it goes last).
char **put_arguments(char **at, int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (library_level != 0 && first_math_library == nullptr &&
            (arg_marks[i] & mark_math_library)) {
            first_math_library = argv[i]; // kept: only the first moves to the end
            continue;
        }
        if (arg_marks[i] & mark_cxx_input) {
            std::size_t len = strlen(argv[i]);
            at = put_word(at, argv[i][len - 1] == 'i' ? "-xc++-cpp-output" : "-xc++");
            at = put_word(at, argv[i]);
            at = put_word(at, "-xnone");
        } else {
            at = put_word(at, argv[i]);
        }
    }
    return at;
}

char **put_libraries(char **at)
{
    if (library_level == 2)
        at = put_word(at, "-lk++");
    if (library_level != 0)
        at = put_word(at, "-lstdc++");
    if (first_math_library != nullptr)
        at = put_word(at, first_math_library);
    else if (library_level != 0)
        at = put_word(at, "-lm");
    return at;
}

// The vector ccdrv is started with: the incoming one with its first word
// replaced when nothing is to be added or moved, else a new one.
char **build_command(int argc, char **argv)
{
    if (added_words == 0 && library_level == 0) {
        argv[0] = const_cast<char *>(driver_path);
        return argv;
    }
    // The path, every argument, two words around each marked input, three
    // libraries and the terminator.
    std::size_t room = static_cast<std::size_t>(argc) + added_words + 4;
    auto command = static_cast<char **>(must_alloc(room * sizeof(char *)));
    char **at = put_word(command, driver_path);
    at = put_arguments(at, argc, argv);
    at = put_libraries(at);
    put_word(at, nullptr);
    return command;
}

void echo(char *const *command)
{
    for (char *const *word = command; *word != nullptr; word++)
        fprintf(stderr, " %s", *word); // kept: the line begins with a space; scripts match it
    fprintf(stderr, "\n");
    fflush(stderr);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 1 || argv[0] == nullptr) {
        fprintf(stderr, "k++: empty argument vector: no program name to go by\n");
        return 1;
    }
    const char *slash = take_invoked_name(argv[0]);
    if (argc == 1) // kept: with error_exit's own "\n" an empty line follows; scripts match it
        error_exit("No input files specified.\n");
    find_driver(argv[0], slash);
    scan_arguments(argc, argv);
    if (pending_option != nullptr) // kept: an empty line follows this one too
        error_exit("argument to `%s' missing\n", pending_option);
    char **command = build_command(argc, argv);
    if (echo_command)
        echo(command);
    execvp(driver_path, command); // NOLINT(clang-analyzer-core.NonNullParamChecker): never null
    report_exec_failure(driver_path);
}
