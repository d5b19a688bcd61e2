// Runs one tool's main on each fuzz input: the input is standard input (a
// memory file, so it has a definite end), standard output goes to /dev/null,
// and exit() jumps back here.  Any crash, sanitizer report or hang is a
// finding.
#include "camfile.h"
#include "io.h"

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

int CAMKIT_FUZZ_ENTRY(int argc, char **argv);

namespace {
std::jmp_buf fuzz_return;
bool in_tool = false;
} // namespace

extern "C" [[noreturn]] void __real_exit(int status);

// Every call of exit() in the program lands here (the linker's --wrap).
extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (in_tool)
        std::longjmp(fuzz_return, status + 1);
    __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0)
        abort();
    close(null);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    int fd = memfd_create("input", 0);
    if (fd < 0)
        abort();
    if (!rig::write_all(fd, {data, size}) || lseek(fd, 0, SEEK_SET) != 0)
        abort();
    if (fd != 0) { // the previous run may have closed 0, so fd can be 0
        if (dup2(fd, 0) < 0)
            abort();
        close(fd);
    }

    // A fresh process would start with no directory.
    free(cam_area_table);
    cam_area_table = nullptr;
    cam_area_count = 0;

    // camextract needs an area number; the other tools ignore option words.
    char name[] = CAMKIT_FUZZ_NAME, area[] = "-3";
    char *argv[] = {name, area, nullptr};
    in_tool = true;
    if (setjmp(fuzz_return) == 0)
        CAMKIT_FUZZ_ENTRY(2, argv);
    in_tool = false;
    close(0);
    return 0;
}
