// mkcamfile [--prefixed] camfile [original.jpg]: writes the sample camera
// file (areas 1, 2 and 3, made from a generated picture encoded by cjpeg),
// optionally behind a MacBinary prefix, and the picture's own JPEG encoding
// when a second path is given.
#include "camfixture.h"
#include "io.h"

#include <cstdio>
#include <cstring>
#include <exception>

namespace {

bool save(const char *path, const rig::bytes &data)
{
    if (!rig::write_file(path, data)) {
        perror(path);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bool prefixed = argc > 1 && strcmp(argv[1], "--prefixed") == 0;
    int first = prefixed ? 2 : 1;
    if (argc - first < 1 || argc - first > 2) {
        fprintf(stderr, "usage: mkcamfile [--prefixed] camfile [original.jpg]\n");
        return 2;
    }
    try {
        if (!save(argv[first], camkit_test::make_camfile(camkit_test::sample_areas(), prefixed)))
            return 1;
        if (argc - first == 2 && !save(argv[first + 1], camkit_test::the_sample().jpeg))
            return 1;
    } catch (const std::exception &e) {
        fprintf(stderr, "mkcamfile: %s\n", e.what());
        return 1;
    }
    return 0;
}
