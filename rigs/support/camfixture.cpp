/*
 * Draws a synthetic picture, has cjpeg encode it, takes the JPEG apart and packs its pieces into a
 * camera file held in memory. Data runs from make_picture through encode_camera_jpeg and
 * split_camera_jpeg to make_area3; the_sample walks that path and keeps the result, and
 * make_camfile lays out the areas taken from it. A failing tool or a stream of another shape ends
 * in std::runtime_error. The lengths and counts written here are big-endian.
 */
#include "camfixture.h"

#include "process.h"
#include "tempdir.h"

#include <cmath>
#include <stdexcept>

namespace camkit_test {

using namespace rig;

namespace {

// Rounding happens only between 0 and 255, so the cast cannot wrap: 254.6 gives 255, and so does
// 300.
unsigned char clamp8(double v)
{
    return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v));
}

std::string tool_failure(const char *tool, const run_result &r)
{
    return std::string(tool) + " failed (status " + std::to_string(r.status) + "): " + r.err;
}

} // namespace

picture make_picture(int width, int height)
{
    picture p{width, height, bytes(static_cast<std::size_t>(width) * height * 3)};
    // The fixed seed makes the picture the same on each run.
    std::uint32_t noise = 12345;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            double fx = double(x) / width, fy = double(y) / height;
            double r, g, b;
            if (fy < 0.55) { // sky
                r = 90 + 80 * fy;
                g = 140 + 60 * fy;
                b = 235 - 30 * fy;
            } else { // a field with furrows
                double furrow = 20 * std::sin(fx * 60 + fy * 25);
                r = 70 + furrow;
                g = 150 + 40 * fy + furrow;
                b = 60;
            }
            // The vertical distance is scaled to units of the width, which keeps the sun round: at
            // 480x240 its radius is about 0.077 of the width, some 37 pixels.
            double dx = fx - 0.78, dy = (fy - 0.22) * height / width;
            if (dx * dx + dy * dy < 0.006) { // sun
                r = 255;
                g = 220;
                b = 90;
            }
            if (fx > 0.12 && fx < 0.38 && fy > 0.35 && fy < 0.8) { // a house
                // Bricks are 12 pixels by 6, and odd courses swap the two colours.
                bool brick = ((x / 12 + (y / 6) % 2) % 2) == 0;
                r = brick ? 180 : 150;
                g = brick ? 60 : 50;
                b = 40;
                if (fx > 0.2 && fx < 0.28 && fy > 0.6)
                    r = g = b = 40; // door
            }
            // Unsigned arithmetic wraps by definition. The upper bits give -4 to 4, added alike to
            // all three channels, so the grain changes brightness.
            noise = noise * 1103515245u + 12345u;
            double n = double((noise >> 16) % 9) - 4;
            auto *px = &p.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            px[0] = clamp8(r + n);
            px[1] = clamp8(g + n);
            px[2] = clamp8(b + n);
        }
    }
    return p;
}

// Averages a box of source pixels for each target pixel. Neighbouring boxes share their bounds, so
// no source pixel is skipped or counted twice: from 480 to 52 columns, boxes are 9 or 10 wide. The
// target must not exceed the source in either direction, or a box could be empty and the division
// by zero.
picture scale_down(const picture &src, int width, int height)
{
    picture p{width, height, bytes(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; y++) {
        int y0 = y * src.height / height, y1 = (y + 1) * src.height / height;
        for (int x = 0; x < width; x++) {
            int x0 = x * src.width / width, x1 = (x + 1) * src.width / width;
            for (int c = 0; c < 3; c++) {
                unsigned sum = 0, n = 0;
                for (int sy = y0; sy < y1; sy++)
                    for (int sx = x0; sx < x1; sx++, n++)
                        sum += src.rgb[(static_cast<std::size_t>(sy) * src.width + sx) * 3 + c];
                p.rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                    static_cast<unsigned char>(sum / n);
            }
        }
    }
    return p;
}

bytes to_ppm(const picture &p)
{
    std::string head =
        "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
    bytes out = to_bytes(head);
    out.insert(out.end(), p.rgb.begin(), p.rgb.end());
    return out;
}

bytes encode_camera_jpeg(const picture &p, int quality)
{
    // One component to a line makes cjpeg write three separate scans, which split_camera_jpeg
    // requires.
    std::string scans = write_temp_file("scans.txt", to_bytes("0;\n1;\n2;\n"));
    auto r = run({"/usr/bin/cjpeg", "-quality", std::to_string(quality), "-sample", "3x2,1x1,1x1",
                  "-scans", scans},
                 to_ppm(p));
    if (r.status != 0)
        throw std::runtime_error(tool_failure("cjpeg", r));
    return r.out;
}

bytes decode_jpeg(const bytes &jpeg)
{
    auto r = run({"/usr/bin/djpeg", "-ppm"}, jpeg);
    if (r.status != 0)
        throw std::runtime_error(tool_failure("djpeg", r));
    return r.out;
}

// Returns only on reaching EOI, which is not itself listed; a stream that stops earlier throws.
std::vector<jpeg_segment> jpeg_segments(const bytes &jpeg)
{
    std::vector<jpeg_segment> segs;
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        throw std::runtime_error("no SOI");
    std::size_t pos = 2;
    while (pos + 2 <= jpeg.size()) {
        if (jpeg[pos] != 0xFF)
            throw std::runtime_error("marker expected at " + std::to_string(pos));
        unsigned char marker = jpeg[pos + 1];
        if (marker == 0xD9)
            return segs;
        if (pos + 4 > jpeg.size())
            break;
        // The length counts its own two bytes but not the marker: 67 means 65 bytes of payload,
        // with the next marker 69 bytes after this one.
        std::size_t len = (std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
        if (len < 2 || pos + 2 + len > jpeg.size())
            break;
        jpeg_segment seg{marker,
                         bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                               jpeg.begin() + static_cast<std::ptrdiff_t>(pos + 2 + len)),
                         {}};
        pos += 2 + len;
        if (marker == 0xDA) {
            // Entropy-coded data runs to the next marker that is neither a
            // stuffed zero nor a restart marker.
            std::size_t end = pos;
            // The mask matches D0 to D7. If no marker follows, the search stops at the last byte,
            // too late for another segment, and the stream is reported as truncated.
            while (end + 1 < jpeg.size() &&
                   !(jpeg[end] == 0xFF && jpeg[end + 1] != 0 && (jpeg[end + 1] & 0xF8) != 0xD0))
                end++;
            seg.entropy.assign(jpeg.begin() + static_cast<std::ptrdiff_t>(pos),
                               jpeg.begin() + static_cast<std::ptrdiff_t>(end));
            pos = end;
        }
        segs.push_back(std::move(seg));
    }
    throw std::runtime_error("truncated JPEG stream");
}

jpeg_parts split_camera_jpeg(const bytes &jpeg)
{
    jpeg_parts parts;
    for (const auto &s : jpeg_segments(jpeg)) {
        if (s.marker == 0xDB) {
            // One segment may carry several tables, each an identifying byte and 64 values; 130
            // bytes hold two.
            for (std::size_t i = 0; i + 65 <= s.payload.size(); i += 65) {
                unsigned pq_tq = s.payload[i];
                // The high half of this byte is the precision, so the test admits only 8-bit
                // tables numbered 0 or 1.
                if (pq_tq > 1)
                    throw std::runtime_error("unexpected quantisation table");
                parts.qtable[pq_tq].assign(s.payload.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                           s.payload.begin() + static_cast<std::ptrdiff_t>(i + 65));
            }
        } else if (s.marker == 0xDA) {
            // Six bytes are the component count, one component's two bytes and three closing
            // parameters. Components 1 to 3 go to scan[0] to scan[2].
            if (s.payload.size() != 6 || s.payload[0] != 1 || s.payload[1] < 1 || s.payload[1] > 3)
                throw std::runtime_error("scan is not a single-component scan");
            parts.scan[s.payload[1] - 1] = s.entropy;
        } else if (s.marker == 0xC2 || s.marker == 0xC1) {
            throw std::runtime_error("not a baseline stream");
        }
    }
    // make_area3 stores each length in two bytes, so 65535 is the most a scan may have.
    for (const auto &s : parts.scan)
        if (s.empty() || s.size() > 0xFFFF)
            throw std::runtime_error("scan missing or longer than 64 KiB");
    return parts;
}

// scan_count is merely written: three scans are packed whatever it says. With 64-byte tables,
// these start at offset 8 and the scans at 136.
bytes make_area3(const jpeg_parts &parts, unsigned scan_count)
{
    bytes a{static_cast<unsigned char>(scan_count >> 8), static_cast<unsigned char>(scan_count)};
    for (const auto &s : parts.scan) {
        a.push_back(static_cast<unsigned char>(s.size() >> 8));
        a.push_back(static_cast<unsigned char>(s.size()));
    }
    for (const auto &q : parts.qtable)
        a.insert(a.end(), q.begin(), q.end());
    for (const auto &s : parts.scan)
        a.insert(a.end(), s.begin(), s.end());
    return a;
}

// Both strings need at least four characters; exactly four of each are copied, without a
// terminator.
bytes macbinary_prefix(const char *type, const char *creator)
{
    bytes p(128, 0);
    p[1] = 10; // a file name, as a Macintosh would have written it
    const char name[] = "QV10 image";
    std::copy(name, name + 10, p.begin() + 2);
    std::copy(type, type + 4, p.begin() + 65);
    std::copy(creator, creator + 4, p.begin() + 69);
    return p;
}

// Each directory entry takes 16 bytes and holds no offset, so the data must follow in directory
// order. With three areas it starts at 6 + 3 * 16 = 54, or 182 behind the prefix.
bytes make_camfile(const std::vector<area> &areas, bool prefixed)
{
    bytes f = prefixed ? macbinary_prefix() : bytes{};
    f.insert(f.end(), {0x07, 0x20, 0x4D, 0x4D});
    f.push_back(static_cast<unsigned char>(areas.size() >> 8));
    f.push_back(static_cast<unsigned char>(areas.size()));
    for (const auto &a : areas) {
        // A given size changes the directory alone; the data is still written whole.
        std::uint32_t size = a.size.value_or(static_cast<std::uint32_t>(a.data.size()));
        f.push_back(static_cast<unsigned char>(a.id >> 8));
        f.push_back(static_cast<unsigned char>(a.id));
        for (int shift = 24; shift >= 0; shift -= 8)
            f.push_back(static_cast<unsigned char>(size >> shift));
        // Bytes 6 to 15 of an entry carry nothing the tools look at.
        for (int i = 0; i < 10; i++)
            f.push_back(static_cast<unsigned char>(0xA0 + i + a.id));
    }
    for (const auto &a : areas)
        f.insert(f.end(), a.data.begin(), a.data.end());
    return f;
}

const sample &the_sample()
{
    // Should a tool fail here, the exception leaves the static uninitialised and the next call
    // tries again.
    static const sample s = [] {
        sample s;
        s.image = make_picture(480, 240);
        s.jpeg = encode_camera_jpeg(s.image);
        s.parts = split_camera_jpeg(s.jpeg);
        s.area1 = to_bytes("QV10 area 1: opaque camera data.");
        // Bare pixels without a PPM header: 52 * 36 * 3 = 5616 bytes.
        s.thumbnail = scale_down(s.image, 52, 36).rgb;
        s.area3 = make_area3(s.parts);
        return s;
    }();
    return s;
}

// The areas are copies, so a caller may alter them without touching the shared sample. Their empty
// sizes make make_camfile record the real ones.
std::vector<area> sample_areas()
{
    const sample &s = the_sample();
    return {{1, s.area1, {}}, {2, s.thumbnail, {}}, {3, s.area3, {}}};
}

} // namespace camkit_test
