// Camera files built from real JPEG data: a generated picture is encoded by
// cjpeg into three non-interleaved baseline scans, and its quantisation
// tables and scans are packed as area 3 of a camera file, with a thumbnail
// as area 2.
#pragma once

#include "bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace camkit_test {

using rig::bytes;

struct picture {
    int width = 0;
    int height = 0;
    bytes rgb; // width * height * 3, rows from the top
};

picture make_picture(int width, int height);
picture scale_down(const picture &src, int width, int height);
bytes to_ppm(const picture &p);

// Encodes with cjpeg: sampling 3x2,1x1,1x1, one sequential scan per
// component, the standard Huffman tables.
bytes encode_camera_jpeg(const picture &p, int quality = 75);

// Decodes with djpeg to a PPM.
bytes decode_jpeg(const bytes &jpeg);

struct jpeg_segment {
    unsigned char marker;
    bytes payload; // after the length field
    bytes entropy; // for SOS: the entropy-coded data that follows
};
std::vector<jpeg_segment> jpeg_segments(const bytes &jpeg);

struct jpeg_parts {
    bytes qtable[2];
    bytes scan[3];
};
jpeg_parts split_camera_jpeg(const bytes &jpeg);

// scan_count, the three scan lengths, the two tables, the three scans.
bytes make_area3(const jpeg_parts &parts, unsigned scan_count = 3);

struct area {
    unsigned id;
    bytes data;
    std::optional<std::uint32_t> size; // the directory's size, if not data.size()
};

bytes macbinary_prefix(const char *type = "CAMf", const char *creator = "QVTm");
bytes make_camfile(const std::vector<area> &areas, bool prefixed = false);

// The project's standard sample, made once per process.
struct sample {
    picture image;    // 480x240
    bytes jpeg;       // cjpeg's encoding of it
    jpeg_parts parts; // its tables and scans
    bytes area1;      // opaque bytes
    bytes thumbnail;  // 52x36 P6 raster, area 2
    bytes area3;
};
const sample &the_sample();

// Areas 1, 2 and 3 of the sample.
std::vector<area> sample_areas();

} // namespace camkit_test
