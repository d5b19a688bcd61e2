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

// An option whose value is the next argument.
bool takes_value(const char *arg, std::size_t len)
{
    return (len == 2 && strchr("bBVDUoeTuIYmLiA", arg[1]) != nullptr) || strcmp(arg, "-Tdata") == 0;
}

// An option after which no link step runs.
bool stops_before_link(const char *arg, std::size_t len)
{
    return (len == 2 && strchr("cSEM", arg[1]) != nullptr) || strcmp(arg, "-MM") == 0;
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
        if (argc == 2)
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
    if (len >= 3 && arg[len - 2] == '.' && (arg[len - 1] == 'c' || arg[len - 1] == 'i')) {
        arg_marks[i] |= mark_cxx_input;
        added_words += 2;
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 1 || argv[0] == nullptr) {
        fprintf(stderr, "k++: empty argument vector: no program name to go by\n");
        return 1;
    }

    std::size_t name_len = strlen(argv[0]);
    library_level = ends_with(argv[0], name_len, "k++") ? 2 : 1;
    const char *slash = strrchr(argv[0], '/');
    program_name = slash ? slash + 1 : argv[0];

    if (argc == 1)
        error_exit("No input files specified.\n");

    if (slash) {
        auto dir_len = static_cast<std::size_t>(slash - argv[0]);
        std::size_t size = dir_len + sizeof "/ccdrv";
        auto path = static_cast<char *>(must_alloc(size));
        snprintf(path, size, "%.*s/%s", static_cast<int>(dir_len), argv[0], "ccdrv");
        driver_path = path;
    }

    arg_marks = static_cast<unsigned char *>(must_alloc(static_cast<std::size_t>(argc)));
    memset(arg_marks, 0, static_cast<std::size_t>(argc));
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        std::size_t len = strlen(arg);
        if (pending_option != nullptr)
            pending_option = nullptr; // this argument is its value
        else if (len <= 1)
            continue;
        else if (arg[0] == '-')
            scan_option(arg, len, i, argc);
        else
            scan_input(arg, len, i);
    }
    if (pending_option != nullptr)
        error_exit("argument to `%s' missing\n", pending_option);

    char **out = argv;
    if (added_words == 0 && library_level == 0) {
        argv[0] = const_cast<char *>(driver_path);
    } else {
        // The path, every argument, two words around each marked input,
        // three libraries and the terminator.
        std::size_t room = static_cast<std::size_t>(argc) + added_words + 4;
        // Newer clang-tidy's analyzer does not tie added_words to the marks
        // it counts, and sees the words below overrun the room.
        // NOLINTBEGIN(clang-analyzer-security.ArrayBound)
        out = static_cast<char **>(must_alloc(room * sizeof(char *)));
        std::size_t n = 0;
        out[n++] = const_cast<char *>(driver_path);
        for (int i = 1; i < argc; i++) {
            if (library_level != 0 && first_math_library == nullptr &&
                (arg_marks[i] & mark_math_library)) {
                first_math_library = argv[i]; // moves to the end
                continue;
            }
            if (arg_marks[i] & mark_cxx_input) {
                std::size_t len = strlen(argv[i]);
                out[n++] =
                    const_cast<char *>(argv[i][len - 1] == 'i' ? "-xc++-cpp-output" : "-xc++");
                out[n++] = argv[i];
                out[n++] = const_cast<char *>("-xnone");
            } else {
                out[n++] = argv[i];
            }
        }
        if (library_level == 2)
            out[n++] = const_cast<char *>("-lk++");
        if (library_level != 0)
            out[n++] = const_cast<char *>("-lstdc++");
        if (first_math_library != nullptr)
            out[n++] = const_cast<char *>(first_math_library);
        else if (library_level != 0)
            out[n++] = const_cast<char *>("-lm");
        out[n] = nullptr;
        // NOLINTEND(clang-analyzer-security.ArrayBound)
    }

    if (echo_command) {
        for (char **word = out; *word != nullptr; word++)
            fprintf(stderr, " %s", *word);
        fprintf(stderr, "\n");
        fflush(stderr);
    }
    execvp(driver_path, out); // NOLINT(clang-analyzer-core.NonNullParamChecker): never null
    report_exec_failure(driver_path);
}
