// The four stream tools end to end, on camera files built from cjpeg output,
// and what the converters share, in process.
#include "built.h"
#include "camfixture.h"
#include "converter.h"
#include "process.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <array>

using namespace camkit_test;
using namespace rig;

namespace {

// Copies n bytes starting at offset from. There is no range check, so from + n must not exceed
// b.size(); the tests that slice converter output first pin its size with a fatal assertion.
bytes slice(const bytes &b, std::size_t from, std::size_t n)
{
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// One way to hand the same camera file to a tool: by file or by pipe, whole or in small pieces,
// with or without a 128-byte prefix in front. The prefix is part of the data, so prefixed goes to
// make_camfile, while opt goes to run.
struct input_way {
    const char *name;
    bool prefixed;
    run_options opt;
};

// The piece sizes are odd on purpose of coverage: 3 and 5 do not divide the 6-byte header or the
// 16-byte directory entries, so a field can be split between two reads and a reader that takes one
// short read for the whole field fails here.
const input_way input_ways[] = {
    {"file", false, {.input = input_kind::file}},
    {"pipe", false, {}},
    {"pipe in 3-byte pieces", false, {.piece = 3}},
    {"prefixed file", true, {.input = input_kind::file}},
    {"prefixed, pipe in 5-byte pieces", true, {.piece = 5}},
};

// ---- camtojpeg

TEST(Camtojpeg, AssemblesArea3IntoTheOriginalPicture)
{
    const sample &s = the_sample();
    // The three scan lengths vary with the encoded picture and the rest of the output is fixed at
    // 641 bytes, so every offset below is a constant plus the lengths of the scans already passed.
    const std::size_t L1 = s.parts.scan[0].size(), L2 = s.parts.scan[1].size(),
                      L3 = s.parts.scan[2].size();
    const bytes original_pixels = decode_jpeg(s.jpeg);

    for (const auto &way : input_ways) {
        SCOPED_TRACE(way.name);
        auto r = run({bin("camtojpeg")}, make_camfile(sample_areas(), way.prefixed), way.opt);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const bytes &j = r.out;
        // Fatal, because the slices below are taken without a range check. The constant adds up as
        // 619 bytes before the first scan, two 10-byte scan headers between the scans and the
        // 2-byte end marker.
        ASSERT_EQ(j.size(), 641 + L1 + L2 + L3);
        EXPECT_EQ(slice(j, 0, 4), (bytes{0xFF, 0xD8, 0xFF, 0xE0}));
        // Offset 25 is the 2-byte start marker, the 18-byte APP0 segment and 5 bytes of marker,
        // length and table id. The second table follows 64 + 5 bytes later, at 94.
        EXPECT_EQ(slice(j, 25, 64), s.parts.qtable[0]);
        EXPECT_EQ(slice(j, 94, 64), s.parts.qtable[1]);
        EXPECT_EQ(slice(j, 619, L1), s.parts.scan[0]);
        // Each later scan sits 10 bytes behind the end of the one before it, those being its own
        // SOS segment: 619 + L1 + 10 = 629 + L1, then 629 + L1 + L2 + 10 = 639 + L1 + L2.
        EXPECT_EQ(slice(j, 629 + L1, L2), s.parts.scan[1]);
        EXPECT_EQ(slice(j, 639 + L1 + L2, L3), s.parts.scan[2]);
        EXPECT_EQ(slice(j, j.size() - 2, 2), (bytes{0xFF, 0xD9}));
        // Comparing pixels as well catches tables or headers that are in place but do not belong
        // to the scans, which the byte comparisons above cannot show.
        EXPECT_EQ(decode_jpeg(j), original_pixels);
    }
}

TEST(Camtojpeg, FramingMatchesWhatCjpegWrites)
{
    // cjpeg writes SOF0 and the standard Huffman tables for the same
    // picture: the template must carry exactly those segments.
    auto r = run({bin("camtojpeg")}, make_camfile(sample_areas()));
    ASSERT_EQ(r.status, 0);
    std::vector<jpeg_segment> ours = jpeg_segments(r.out),
                              theirs = jpeg_segments(the_sample().jpeg);
    // Joins the payloads of all segments with one marker, in file order. The comparison therefore
    // does not depend on how the tables are divided: one segment with four tables equals four
    // segments with one only if the payload bytes run the same.
    auto pick = [](const std::vector<jpeg_segment> &segs, unsigned char marker) {
        bytes all;
        for (const auto &s : segs)
            if (s.marker == marker)
                all.insert(all.end(), s.payload.begin(), s.payload.end());
        return all;
    };
    for (unsigned char marker : {0xC0, 0xC4, 0xDA, 0xDB}) {
        SCOPED_TRACE(testing::Message() << "marker " << std::hex << int(marker));
        EXPECT_EQ(pick(ours, marker), pick(theirs, marker));
    }
    // APP0 is checked against fixed bytes instead of cjpeg's. The density is 0x012C, 300 in each
    // direction, and the unit byte 1 before it means dots per inch.
    bytes app0 = pick(ours, 0xE0);
    EXPECT_EQ(app0, (bytes{'J', 'F', 'I', 'F', 0, 1, 1, 1, 0x01, 0x2C, 0x01, 0x2C, 0, 0}));
}

// Area 4 holds a complete JPEG and takes precedence over area 3, although it comes later in the
// directory. It is passed through byte for byte, with no framing added.
TEST(Camtojpeg, CopiesArea4WhenPresent)
{
    const sample &s = the_sample();
    // Area 3 is garbage here: it must never be read.
    auto areas = sample_areas();
    areas[2].data = to_bytes("not a JFIF area");
    areas.push_back({4, s.jpeg, {}});
    auto r = run({bin("camtojpeg")}, make_camfile(areas), {.piece = 7});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, s.jpeg);

    // An area 4 that is present but empty still wins: the result is an empty output and status 0,
    // not a fall back to area 3.
    areas.back().data.clear();
    r = run({bin("camtojpeg")}, make_camfile(areas));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 0u);
}

// A scan length of zero is valid input. The scan headers and the end marker are still written,
// with nothing between them.
TEST(Camtojpeg, EmptyScansLeaveSegmentsBackToBack)
{
    jpeg_parts parts = the_sample().parts;
    parts.scan[1].clear();
    parts.scan[2].clear();
    auto r = run({bin("camtojpeg")}, make_camfile({{3, make_area3(parts), {}}}));
    ASSERT_EQ(r.status, 0);
    std::size_t L1 = parts.scan[0].size();
    ASSERT_EQ(r.out.size(), 641 + L1);
    // The 22 bytes after the first scan are the whole rest of the file: two 10-byte SOS segments,
    // for components 2 and 3, and the end marker.
    EXPECT_EQ(slice(r.out, 619 + L1, 22),
              (bytes{0xFF, 0xDA, 0, 8, 1, 2,    0x11, 0,    0x3F, 0,    0xFF,
                     0xDA, 0,    8, 1, 3, 0x11, 0,    0x3F, 0,    0xFF, 0xD9}));
}

TEST(Camtojpeg, ScanLengthsMayRunPastTheArea)
{
    // The directory's size for area 3 is not consulted: the scans are read
    // from whatever follows it.
    const sample &s = the_sample();
    bytes area3 = s.area3;
    // The last 100 bytes of the scans move into an area 7 placed directly behind area 3. The byte
    // stream is thus unbroken while the directory gives area 3 a size 100 too small, and only the
    // lengths in its head lead to the full picture.
    bytes tail(area3.end() - 100, area3.end());
    area3.resize(area3.size() - 100);
    auto r = run({bin("camtojpeg")}, make_camfile({{3, area3, {}}, {7, tail, {}}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(decode_jpeg(r.out), decode_jpeg(s.jpeg));
}

// One failing run and exactly what it must report. An '@' in err stands for the input file's path
// too, but only the first one is replaced.
struct failure_case {
    const char *name;
    std::vector<std::string> args; // after the program name; "@" is the input file
    bytes input;
    int status;
    std::string err;
    bool stdin_pipe = false;
};

// Runs the tool once for each case and compares status and message exactly. The input is supplied
// both as a file and on standard input, so a case whose args have no "@" exercises the standard
// input path with the same bytes.
void check_failures(const char *tool, const std::vector<failure_case> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = write_temp_file("input.cam", c.input);
        std::vector<std::string> argv{bin(tool)};
        for (const auto &a : c.args)
            argv.push_back(a == "@" ? file : a);
        std::string err = c.err;
        if (auto at = err.find('@'); at != std::string::npos)
            err.replace(at, 1, file);
        auto r = run(argv, c.input);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out.size(), 0u) << "nothing may be written before a failure is known";
    }
}

TEST(Camtojpeg, Failures)
{
    const sample &s = the_sample();
    // Area 3 starts with a two-byte scan count, high byte first, so changing byte 1 turns the
    // count 3 into 2 or 4 and leaves the rest valid.
    bytes two_scans = s.area3, four_scans = s.area3;
    two_scans[1] = 2;
    four_scans[1] = 4;
    bytes camfile = make_camfile(sample_areas());
    check_failures(
        "camtojpeg",
        {
            {"no area 3 or 4",
             {"@"},
             make_camfile({{1, s.area1, {}}, {2, s.thumbnail, {}}}),
             1,
             "JFIF area not found\n"},
            {"no areas at all", {}, make_camfile({}), 1, "JFIF area not found\n"},
            {"two scans",
             {"@"},
             make_camfile({{3, two_scans, {}}}),
             1,
             "JFIF area# != 3, not supported\n"},
            {"four scans",
             {},
             make_camfile({{3, four_scans, {}}}),
             1,
             "JFIF area# != 3, not supported\n"},
            {"scan count 0x0103 is not 3",
             {},
             [&] {
                 // The low byte stays 3 and the high byte becomes 1. A check of the low byte alone
                 // would accept this file.
                 bytes a = s.area3;
                 a[0] = 1;
                 return make_camfile({{3, a, {}}});
             }(),
             1,
             "JFIF area# != 3, not supported\n"},
            {"too many arguments", {"@", "@"}, camfile, 1, "too many arguments\n"},
            {"option word after the file", {"@", "-x"}, camfile, 1, "too many arguments\n"},
            {"missing file", {"/nonexistent/x.cam"}, {}, 1, "open: No such file or directory\n"},
            {"not a camera file", {"-v", "@"}, to_bytes("GIF89a"), 1, "@ is not cam file\n"},
            {"standard input not a camera file",
             {"-", "--"},
             to_bytes("GIF89a"),
             1,
             "standard input is not cam file\n"},
            {"head of area 3 cut short",
             {},
             make_camfile({{3, bytes(s.area3.begin(), s.area3.begin() + 5), {}}}),
             1,
             "read(reading JFIF header): unexpected end of file\n"},
        });
}

TEST(Camtojpeg, OptionWordsBeforeTheFileAreIgnored)
{
    // The real input is the named file, and standard input gets text that is no camera file. Had
    // "-" been taken to mean standard input, the run would end with "is not cam file".
    std::string file = write_temp_file("a.cam", make_camfile(sample_areas()));
    auto r = run({bin("camtojpeg"), "-x", "--", "-", file}, to_bytes("not read"));
    EXPECT_EQ(r.status, 0);
    // Area 3 has a 136-byte head: 2 bytes of count, three 2-byte lengths and two 64-byte tables.
    // Taking it off leaves the three scans, to which the 641 bytes of framing are added.
    EXPECT_EQ(r.out.size(), the_sample().area3.size() - 136 + 641);
}

// ---- camextract

TEST(Camextract, CopiesTheChosenArea)
{
    const sample &s = the_sample();
    // The digits 1 to 3 each choose an area wherever they stand in an option word, and the last
    // one over all words wins: "-13" gives 3, "-31" gives 1. Other characters change nothing, so
    // "-10" still gives 1 and "-x2y" gives 2.
    const struct {
        std::vector<std::string> options;
        const bytes &want;
    } cases[] = {
        {{"-3"}, s.area3},      {{"-13"}, s.area3},       {{"-1", "-3"}, s.area3},
        {{"-31"}, s.area1},     {{"-2"}, s.thumbnail},    {{"-x2y"}, s.thumbnail},
        {{"-", "-1"}, s.area1}, {{"-09", "-1"}, s.area1}, {{"-10"}, s.area1},
        {{"-30"}, s.area3},
    };
    for (const auto &way : input_ways) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << way.name << ": " << c.options.front());
            std::vector<std::string> argv{bin("camextract")};
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            auto r = run(argv, make_camfile(sample_areas(), way.prefixed), way.opt);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, c.want);
        }
    }
}

// The cases also fix the order of the checks. In "option after the file" the word "-2" counts as a
// second file name, yet the missing area is what gets reported, so that check comes before the one
// for too many arguments.
TEST(Camextract, Failures)
{
    bytes camfile = make_camfile(sample_areas());
    check_failures(
        "camextract",
        {
            {"no option", {"@"}, camfile, 1, "areaid not specified\n"},
            {"area 4 cannot be chosen", {"-4", "@"}, camfile, 1, "areaid not specified\n"},
            {"option after the file", {"@", "-2"}, camfile, 1, "areaid not specified\n"},
            {"two files", {"-2", "@", "@"}, camfile, 1, "too many arguments\n"},
            {"area absent", {"-1"}, make_camfile({{2, {}, {}}}), 1, "area 1 not found\n"},
            {"not a camera file", {"-1"}, to_bytes("P6\n"), 1, "standard input is not cam file\n"},
        });
}

// ---- camtoppm

TEST(Camtoppm, WritesTheThumbnailAsPpm)
{
    const sample &s = the_sample();
    for (const auto &way : input_ways) {
        SCOPED_TRACE(way.name);
        auto r = run({bin("camtoppm"), "-anything"}, make_camfile(sample_areas(), way.prefixed),
                     way.opt);
        ASSERT_EQ(r.status, 0) << r.err;
        // The head is constant text, and the thumbnail follows as raw samples: 52 x 36 pixels of 3
        // bytes, 5616 in all.
        EXPECT_EQ(r.out, concat({to_bytes("P6\n52 36\n255\n"), s.thumbnail}));
        // netpbm reads it as a 52x36 image.
        auto info = run({"/usr/bin/pamfile"}, r.out);
        EXPECT_EQ(info.status, 0);
        EXPECT_NE(std::string(info.out.begin(), info.out.end()).find("PPM raw, 52 by 36"),
                  std::string::npos);
    }
}

// When an id occurs twice in the directory, the first entry is the one used.
TEST(Camtoppm, FirstOfTwoThumbnailsWins)
{
    const sample &s = the_sample();
    auto r =
        run({bin("camtoppm")},
            make_camfile({{1, s.area1, {}}, {2, s.thumbnail, {}}, {2, to_bytes("second"), {}}}),
            {.piece = 9});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, concat({to_bytes("P6\n52 36\n255\n"), s.thumbnail}));
}

// A directory of more than 255 entries: the count has two bytes.
TEST(Converters, LongDirectory)
{
    const sample &s = the_sample();
    std::vector<area> areas;
    // These 300 entries and the two below make a count of 302, or 0x012E; its low byte alone would
    // give 46 and end the directory before areas 2 and 3. The ids also pass through 258 and 259,
    // whose low bytes are 2 and 3, so an id cut to one byte would match the wrong area first.
    for (unsigned id = 100; id < 400; id++)
        areas.push_back({id, to_bytes("x"), {}});
    areas.push_back({2, s.thumbnail, {}});
    areas.push_back({3, s.area3, {}});
    bytes file = make_camfile(areas);
    auto r = run({bin("camtoppm")}, file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, concat({to_bytes("P6\n52 36\n255\n"), s.thumbnail}));
    r = run({bin("camextract"), "-3"}, file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, s.area3);
}

// The picture size in the head does not come from the area's size, so an empty area 2 is no error
// and gives the 13-byte head by itself.
TEST(Camtoppm, EmptyThumbnailGivesTheHeadAlone)
{
    auto r = run({bin("camtoppm")}, make_camfile({{2, {}, {}}}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, to_bytes("P6\n52 36\n255\n"));
}

// In the "too many" case neither a nor b needs to exist: the arguments are counted before a file
// is opened, otherwise the message would be about the open.
TEST(Camtoppm, Failures)
{
    check_failures("camtoppm",
                   {
                       {"area absent", {"@"}, make_camfile({{3, {}, {}}}), 1, "area 2 not found\n"},
                       {"too many", {"a", "b"}, {}, 1, "too many arguments\n"},
                       {"no areas at all", {}, make_camfile({}), 1, "area 2 not found\n"},
                   });
}

// ---- all three converters

TEST(Converters, FailedWritesEndWithStatus1)
{
    bytes camfile = make_camfile(sample_areas());
    for (const auto &tool : converters()) {
        SCOPED_TRACE(tool);
        // Writing to /dev/full fails with ENOSPC. The option is there for camextract, which would
        // otherwise stop at its missing area; the other two ignore it.
        auto r = run({bin(tool), "-3"}, camfile, {.stdout_path = "/dev/full"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "write: No space left on device\n");
    }
}

TEST(Converters, UnreadableInput)
{
    for (const auto &tool : converters()) {
        SCOPED_TRACE(tool);
        // Descriptor 0 is closed in the tool, so its first read fails with EBADF. This must be
        // told apart from an input that is merely empty, which gives "is not cam file".
        auto r = run({bin(tool), "-2"}, {}, {.input = input_kind::closed});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "read: Bad file descriptor\n");
    }
}

// Input cut at every boundary of the format, and sizes that point far past
// the end: a clear message and status 1, never a crash, a hang or status 0
// with a short output.
TEST(Converters, TruncatedAndOversizedInput)
{
    const sample &s = the_sample();
    const bytes plain = make_camfile(sample_areas());
    // The file starts with 6 bytes, a 4-byte signature and the 2-byte entry count, then has 16
    // bytes for each entry. With three entries the data begins at 54, and the areas follow one
    // another without gaps in directory order.
    const std::size_t dir_end = 6 + 3 * 16, a2 = dir_end + s.area1.size(),
                      a3 = a2 + s.thumbnail.size();
    const std::string eof = "read: unexpected end of file\n";
    const std::string dir_eof = "read(in seektoarea): unexpected end of file\n";
    const std::string not_cam = "standard input is not cam file\n";
    struct cut {
        std::size_t at;
        std::string jpeg, ppm, extract3; // expected messages; "" means success
    };
    // The message shows which step ran out of input. Below 4 bytes the signature is incomplete, at
    // 4 and 5 the count is, and from 6 to dir_end - 1 a directory entry is. From a3 on camtoppm
    // succeeds, since its area is complete by then. For camtojpeg the 8 bytes of count and lengths
    // have their own message, so the text changes at a3 + 8.
    const cut cuts[] = {
        {0, not_cam, not_cam, not_cam},
        {3, not_cam, not_cam, not_cam},
        {4, eof, eof, eof},
        {5, eof, eof, eof},
        {6, dir_eof, dir_eof, dir_eof},
        {6 + 15, dir_eof, dir_eof, dir_eof},
        {dir_end - 1, dir_eof, dir_eof, dir_eof},
        {dir_end, eof, eof, eof},
        {a2 + 100, eof, eof, eof},
        {a3, "read(reading JFIF header): unexpected end of file\n", "", eof},
        {a3 + 7, "read(reading JFIF header): unexpected end of file\n", "", eof},
        {a3 + 8, eof, "", eof},
        {a3 + 135, eof, "", eof},
        {a3 + 136 + s.parts.scan[0].size() / 2, eof, "", eof},
        {plain.size() - 1, eof, "", eof},
    };
    for (bool prefixed : {false, true}) {
        for (const auto &c : cuts) {
            // The cut positions are counted from the start of the camera data, so a prefixed file
            // is cut 128 bytes later: position 6 becomes 134.
            std::size_t shift = prefixed ? 128 : 0;
            bytes in = make_camfile(sample_areas(), prefixed);
            in.resize(c.at + shift);
            if (prefixed && c.at < 4)
                continue; // a short prefix is its own case below
            const std::pair<std::vector<std::string>, std::string> runs[] = {
                {{bin("camtojpeg")}, c.jpeg},
                {{bin("camtoppm")}, c.ppm},
                {{bin("camextract"), "-3"}, c.extract3},
            };
            // The three side by side: each spends most of its time waiting
            // for its next piece.
            std::array<child, std::size(runs)> children;
            // All children are started before the first is waited for. The index ties each child
            // to its entry in runs, so both loops must use the same order.
            for (std::size_t i = 0; i < children.size(); i++)
                children[i] = spawn(runs[i].first, in, {.piece = 11});
            for (std::size_t i = 0; i < children.size(); i++) {
                const auto &[argv, want] = runs[i];
                SCOPED_TRACE(testing::Message()
                             << argv[0] << " cut at " << c.at << (prefixed ? " (prefixed)" : ""));
                auto r = finish(children[i]);
                // Checked apart from the status, so that a crash or a hang is named as such in the
                // report.
                EXPECT_EQ(r.signal, 0);
                EXPECT_FALSE(r.timed_out);
                EXPECT_EQ(r.err, want);
                EXPECT_EQ(r.status, want.empty() ? 0 : 1);
            }
        }
    }

    // Sizes and lengths that point far past the end of the input.
    bytes huge_scan = s.area3;
    // Bytes 2 and 3 of area 3 are the first scan's length, which becomes 0xFFFF, or 65535.
    huge_scan[2] = huge_scan[3] = 0xFF;
    const std::pair<const char *, bytes> oversized[] = {
        {"area 2 of 4 GiB", make_camfile({{2, s.thumbnail, 0xFFFFFFFFu}, {3, s.area3, {}}})},
        {"areas before 3 sum past 4 GiB",
         make_camfile({{1, {}, 0xFFFFFFFFu}, {2, {}, 0xFFFFFFFFu}, {3, s.area3, {}}})},

        {"scan 1 of 65535 bytes", make_camfile({{2, {}, 0x7FFFFFFFu}, {3, huge_scan, {}}})},
        {"short prefix", bytes(plain.begin(), plain.begin() + 50)},
    };
    // 65535 empty entries, the last one cut short: the whole count is read.
    bytes entries = make_camfile({});
    // Bytes 4 and 5 are the entry count. The resize fills with zeros, so the entries have id 0 and
    // size 0 and match no wanted area; with 65535 * 16 - 1 bytes the last entry lacks one byte,
    // and the error appears only if the search gets that far.
    entries[4] = entries[5] = 0xFF;
    entries.resize(entries.size() + 65535 * 16 - 1);
    for (const auto &tool : converters()) {
        SCOPED_TRACE(tool);
        auto r = run({bin(tool), "-2"}, entries);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "read(in seektoarea): unexpected end of file\n");
        EXPECT_TRUE(r.out.empty());
    }

    for (const auto &[name, in] : oversized) {
        for (const auto &tool : converters()) {
            SCOPED_TRACE(testing::Message() << tool << ": " << name);
            auto r = run({bin(tool), "-2"}, in);
            EXPECT_EQ(r.signal, 0);
            EXPECT_FALSE(r.timed_out);
            // Only the status and the presence of a message are checked here, because the step at
            // which the input runs out differs between the tools and the cases.
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_FALSE(r.err.empty());
        }
    }
}

// ---- dropheader

TEST(Dropheader, DropsExactly128Bytes)
{
    const bytes data = pattern(128 + 1000);
    // The sizes lie close around the 128-byte limit: 127 and 128 must both give an empty output,
    // and 129 exactly one byte. An input shorter than the prefix is not an error.
    const std::size_t sizes[] = {0, 1, 100, 127, 128, 129, 128 + 256, data.size()};
    const std::pair<const char *, run_options> ways[] = {
        {"file", {.input = input_kind::file}},
        {"pipe", {}},
        {"pipe in 5-byte pieces", {.piece = 5}},
        {"pipe in 1-byte pieces", {.piece = 1, .pause_us = 50}},
    };
    for (const auto &[way, opt] : ways) {
        for (std::size_t n : sizes) {
            SCOPED_TRACE(testing::Message() << way << ", " << n << " bytes");
            bytes in(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            auto r = run({bin("dropheader"), "ignored", "-x"}, in, opt);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, n > 128 ? slice(in, 128, n - 128) : bytes{});
            EXPECT_EQ(r.err, "");
        }
    }
}

TEST(Dropheader, FailuresEndWithStatus1Silently)
{
    auto r = run({bin("dropheader")}, {}, {.input = input_kind::closed});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // Of 300 bytes 172 remain after the prefix, so a write does take place and fails.
    r = run({bin("dropheader")}, bytes(300, 'x'), {.stdout_path = "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    // Nothing to write: /dev/full is never touched.
    r = run({bin("dropheader")}, bytes(128, 'x'), {.stdout_path = "/dev/full"});
    EXPECT_EQ(r.status, 0);
}

// ---- What the converters share

// The converters end with the result of closing their input: 0, or 255
// when the close fails.
TEST(ConverterDeathTest, FinishEndsWithTheCloseResult)
{
    // cam_finish does not return, so each call runs in a child process of the death test. The
    // pattern "^$" also requires that nothing is written to standard error.
    EXPECT_EXIT(cam_finish(feeding_pipe(to_bytes("x"))), ::testing::ExitedWithCode(0), "^$");
    // Closing descriptor -1 fails with EBADF. An exit status keeps only its low 8 bits, which is
    // how a close result of -1 shows up as 255.
    EXPECT_EXIT(cam_finish(-1), ::testing::ExitedWithCode(255), "^$");
}

} // namespace
