// host PLUGIN...: loads each plugin (reader_plugin.cpp) into this one
// process with RTLD_GLOBAL, as a program with plugins may, and has each
// read a camera file of its own.  Each must have its own reader: with the
// archives' names shared, the second plugin's read finds the first one's
// directory loaded, and the reader ends the process.
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    // A camera file of two empty areas, 1 and 2: the signature, the count
    // and two 16-byte entries.
    unsigned char file[6 + 2 * 16] = {0x07, 0x20, 0x4D, 0x4D, 0x00, 0x02};
    file[6 + 1] = 1;
    file[6 + 16 + 1] = 2;
    for (int i = 1; i < argc; i++) {
        void *plugin = dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL);
        void *entry = plugin != nullptr ? dlsym(plugin, "consumer_read_areas") : nullptr;
        int fds[2];
        if (entry == nullptr || pipe(fds) < 0 ||
            write(fds[1], file, sizeof file) != static_cast<ssize_t>(sizeof file)) {
            fprintf(stderr, "host: %s: %s\n", argv[i], plugin == nullptr ? dlerror() : "no entry");
            return 2;
        }
        close(fds[1]);
        int (*read_areas)(int) = nullptr;
        static_assert(sizeof read_areas == sizeof entry, "a function's address is a pointer's");
        std::memcpy(&read_areas, &entry, sizeof entry);
        int areas = read_areas(fds[0]);
        printf("plugin %d: %d areas\n", i, areas);
        fflush(stdout); // before the next plugin's messages
        close(fds[0]);
    }
    return 0;
}
