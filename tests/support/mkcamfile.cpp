// mkcamfile: writes the sample camera file (areas 1, 2 and 3 made from a
// generated picture encoded by cjpeg) to the named path, and the picture's
// own JPEG encoding beside it when a second path is given.
#include "camfixture.h"

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: mkcamfile camfile [original.jpg]\n");
        return 2;
    }
    try {
        qvtest::bytes cam = qvtest::make_camfile(qvtest::sample_areas());
        FILE *f = fopen(argv[1], "wb");
        if (f == nullptr || fwrite(cam.data(), 1, cam.size(), f) != cam.size() || fclose(f) != 0) {
            perror(argv[1]);
            return 1;
        }
        if (argc == 3) {
            const auto &jpeg = qvtest::the_sample().jpeg;
            f = fopen(argv[2], "wb");
            if (f == nullptr || fwrite(jpeg.data(), 1, jpeg.size(), f) != jpeg.size() ||
                fclose(f) != 0) {
                perror(argv[2]);
                return 1;
            }
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "mkcamfile: %s\n", e.what());
        return 1;
    }
    return 0;
}
