// Linked into a program that reads camera files in child processes (the
// example survey.cpp): state of the parent's that a child must leave
// alone.  A report opened at the start with its first line still in its
// stdio buffer, and an atexit handler that adds the last.  A child that
// ended with exit would run the handler and write the buffer again: the
// report in CONSUMER_REPORT must hold each line once.
#include <cstdio>
#include <cstdlib>

namespace {

FILE *report = nullptr;

void last_line()
{
    fputs("the parent's exit handler\n", report);
}

// Opens the report as the program starts (a constructor: C++11 has no
// [[maybe_unused]] for a variable set for its side effect).
struct report_opener {
    report_opener()
    {
        const char *path = getenv("CONSUMER_REPORT");
        report = path != nullptr ? fopen(path, "w") : nullptr;
        if (report == nullptr)
            return;
        fputs("report header\n", report); // buffered until the parent exits
        atexit(last_line);
    }
} opened;

} // namespace
