// The container reader, in process, over pipes that deliver the input all
// at once or a few bytes at a time.
#include "camfile.h"
#include "camfixture.h"
#include "process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unistd.h>

using namespace camkit_test;
using namespace rig;

// The reader's calloc, linked to this wrapper (--wrap=calloc): a test sets
// fail_calloc to have it fail as an exhausted memory would.
namespace {
bool fail_calloc = false;
} // namespace
// The linker's wrap option sends the reader's calloc calls to __wrap_calloc and resolves
// __real_calloc to the library's own, so both need C linkage to keep their names unmangled.
extern "C" void *__real_calloc(std::size_t count, std::size_t size);
extern "C" void *__wrap_calloc(std::size_t count, std::size_t size)
{
    if (fail_calloc) {
        // The reader reports the failure through perror, so the "Cannot allocate memory" text
        // matched below depends on errno being set here.
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(count, size);
}

namespace {

// Reads what is left on fd (up to `max` bytes).
bytes rest_of(int fd, std::size_t max = 1 << 20)
{
    bytes out;
    unsigned char buf[4096];
    ssize_t got;
    // Asking for no more than is still missing leaves the bytes after `max` on fd. Without a
    // smaller limit this blocks until the write end is closed.
    while (out.size() < max && (got = read(fd, buf, std::min(sizeof buf, max - out.size()))) > 0)
        out.insert(out.end(), buf, buf + got);
    return out;
}

// Runs each test once per input piece size, so that the reader must also cope with short reads,
// and clears the reader's process-wide directory after each.
class Reader : public ::testing::TestWithParam<std::size_t> {
protected:
    void TearDown() override
    {
        // cam_read_directory overwrites the table pointer without freeing the old table, so it is
        // released here. Later tests also rely on the null pointer.
        free(cam_area_table);
        cam_area_table = nullptr;
        cam_area_count = 0;
    }
    // Input piece size: 0 is all at once.
    int input(const bytes &data) { return feeding_pipe(data, GetParam(), 200, 1 << 20); }
};

// Ids are out of order on purpose: a lookup must go by id and add up the sizes in front. Id 2 lies
// behind 5 + 10 = 15 bytes, id 3 behind 5.
const std::vector<area> three_areas{
    {1, to_bytes("first"), {}}, {3, to_bytes("third area"), {}}, {2, to_bytes("second"), {}}};

TEST_P(Reader, LoadsDirectoryAndFindsEachArea)
{
    for (bool prefixed : {false, true}) {
        for (unsigned id : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "prefixed " << prefixed << " area " << id);
            int fd = input(make_camfile(three_areas, prefixed));
            ASSERT_EQ(cam_read_directory(fd), 1);
            ASSERT_EQ(cam_area_count, 3);
            EXPECT_EQ(cam_area_table[1].id, 3);
            EXPECT_EQ(cam_area_table[1].size, 10u);
            const cam_area_entry *e = cam_seek_area(fd, id);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(e->id, id);
            // The areas are stored as 1, 3, 2, so id 3 is at index 1 and id 2 at index 2.
            const area &want = id == 1 ? three_areas[0] : id == 3 ? three_areas[1] : three_areas[2];
            EXPECT_EQ(rest_of(fd, e->size), want.data);
            close(fd);
            // Each round loads a new directory, so the old table has to go first; the fixture's
            // own call afterwards finds a null pointer, which free accepts.
            TearDown();
        }
    }
}

TEST_P(Reader, FailedLookupConsumesNothing)
{
    int fd = input(make_camfile(three_areas));
    ASSERT_EQ(cam_read_directory(fd), 1);
    EXPECT_EQ(cam_seek_area(fd, 4), nullptr);
    // This lookup skips 5 bytes from where the input stands, so it finds the area only if the
    // failed one read nothing.
    const cam_area_entry *e = cam_seek_area(fd, 3);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(rest_of(fd, 10), to_bytes("third area"));
    close(fd);
}

TEST_P(Reader, FirstOfDuplicateIdsWins)
{
    int fd = input(make_camfile(
        {{5, to_bytes("aa"), {}}, {2, to_bytes("first"), {}}, {2, to_bytes("second"), {}}}));
    ASSERT_EQ(cam_read_directory(fd), 1);
    // The search stops at the first match, having skipped the 2 bytes of "aa"; the later duplicate
    // would start at offset 7.
    ASSERT_NE(cam_seek_area(fd, 2), nullptr);
    EXPECT_EQ(rest_of(fd, 5), to_bytes("first"));
    close(fd);
}

TEST_P(Reader, EmptyDirectoryIsValid)
{
    int fd = input(make_camfile({}));
    // With a count of 0 the reader still allocates one entry, so a null table can only mean a
    // failed allocation.
    ASSERT_EQ(cam_read_directory(fd), 1);
    EXPECT_EQ(cam_area_count, 0);
    EXPECT_EQ(cam_seek_area(fd, 1), nullptr);
    close(fd);
}

TEST_P(Reader, RecognisesWhatIsNotACameraFile)
{
    bytes plain = make_camfile(three_areas);
    bytes wrong_type = macbinary_prefix("JPEG", "QVTm");
    wrong_type.insert(wrong_type.end(), plain.begin(), plain.end());
    bytes wrong_creator = macbinary_prefix("CAMf", "8BIM");
    wrong_creator.insert(wrong_creator.end(), plain.begin(), plain.end());
    // Dropping the first byte of the plain file shifts its signature, so the bytes at offset 128
    // no longer match.
    bytes no_signature = macbinary_prefix();
    no_signature.insert(no_signature.end(), plain.begin() + 1, plain.end());

    const struct {
        const char *name;
        bytes data;
        // How many bytes the reader takes before it answers 0: 4 for the signature, then up to 128
        // more. The 13-byte text is used up, as its last 9 bytes are read as a possible prefix.
        std::size_t consumed;
    } cases[] = {
        {"empty", {}, 0},
        {"three bytes of signature", bytes(plain.begin(), plain.begin() + 3), 3},
        {"text", to_bytes("hello, world\n"), 13},
        {"prefix cut short", bytes(no_signature.begin(), no_signature.begin() + 100), 100},
        {"wrong type", wrong_type, 132},
        {"wrong creator", wrong_creator, 132},
        {"signature not at 128", no_signature, 132},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = input(c.data);
        EXPECT_EQ(cam_read_directory(fd), 0);
        EXPECT_EQ(cam_area_table, nullptr);
        EXPECT_EQ(rest_of(fd).size(), c.data.size() - c.consumed);
        close(fd);
    }
}

TEST_P(Reader, SkipAndCopyMoveExactCounts)
{
    const bytes data = pattern(5000);
    int fd = input(data);
    skip_bytes(fd, 0);
    skip_bytes(fd, -5);
    skip_bytes(fd, 1000);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Nobody reads the pipe until the copy is done, so the count must fit in the pipe's buffer.
    copy_bytes(fd, out[1], 3000);
    // rest_of sees the end of the pipe only once its write end is closed.
    close(out[1]);
    EXPECT_EQ(rest_of(out[0]), bytes(data.begin() + 1000, data.begin() + 4000));
    EXPECT_EQ(rest_of(fd), bytes(data.begin() + 4000, data.end()));
    close(out[0]);
    close(fd);
}

// Pieces of 3 and 7 bytes divide neither the 4-byte signature nor the 16-byte entries, so fields
// arrive split across reads.
INSTANTIATE_TEST_SUITE_P(Pieces, Reader, ::testing::Values(0, 1, 3, 7),
                         [](const auto &info) { return "piece" + std::to_string(info.param); });

// Truncated or unreadable input: a message and status 1, never a partial
// result.
TEST(ReaderDeathTest, EndsOnBrokenInput)
{
    bytes plain = make_camfile(three_areas);
    bytes overcounted = make_camfile({{1, {}, {}}});
    // Byte 5 is the low byte of the big-endian count, after the 4-byte signature: the file now
    // claims 200 entries but holds one.
    overcounted[5] = 200;
    // The cut of 12 bytes leaves 9 of the 21 data bytes, fewer than the 15 in front of area 2. The
    // huge size must stay positive in the 64-bit offset: as -1 it would skip nothing.
    const struct {
        const char *name;
        bytes data;
        unsigned id;
        const char *message;
    } cases[] = {
        {"inside the count", bytes(plain.begin(), plain.begin() + 5), 1,
         "^read: unexpected end of file\n$"},
        {"inside the directory", bytes(plain.begin(), plain.begin() + 6 + 16 + 9), 1,
         "^read\\(in seektoarea\\): unexpected end of file\n$"},
        {"count larger than the directory", overcounted, 1,
         "^read\\(in seektoarea\\): unexpected end of file\n$"},
        {"areas before the wanted one cut short", bytes(plain.begin(), plain.end() - 12), 2,
         "^read: unexpected end of file\n$"},
        {"huge size in front of the wanted area",
         make_camfile({{1, to_bytes("x"), 0xFFFFFFFFu}, {2, to_bytes("y"), {}}}), 2,
         "^read: unexpected end of file\n$"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The statement runs in a child process, so the reader's exit does not end the test run.
        // Reaching exit(0) means the broken input was accepted, and fails the case.
        EXPECT_EXIT(
            {
                int fd = feeding_pipe(c.data, 3);
                if (cam_read_directory(fd) == 1)
                    cam_seek_area(fd, c.id);
                exit(0);
            },
            ::testing::ExitedWithCode(1), c.message);
    }
}

// Calls out of the reader's order end the run, never give other bytes as
// an area's: a lookup after one that found an area (the input has moved
// on), and a second directory (among every failure's endings below).
TEST(ReaderDeathTest, RefusesALookupAfterAFoundArea)
{
    const struct {
        const char *name;
        unsigned found, then;
    } cases[] = {{"a later area", 3, 2}, {"the same area", 3, 3}, {"an id no area has", 1, 9}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                int fd = feeding_pipe(make_camfile(three_areas));
                if (cam_read_directory(fd) == 1 && cam_seek_area(fd, c.found) != nullptr)
                    cam_seek_area(fd, c.then);
                exit(0);
            },
            ::testing::ExitedWithCode(1), "^cam_seek_area: an area was found already\n$");
    }
}

// The program chooses how a failure ends the process: every failure of
// the reader, of each kind above, goes through cam_exit with status 1.  A
// hook that returns is followed by _exit(1): the reader cannot go on, and
// nothing of the program's exit (its atexit handlers) runs.
[[noreturn]] void exit_with_7(int status)
{
    _exit(status == 1 ? 7 : 8);
}
void returns(int /*status*/) {}
void says_handler_ran()
{
    fprintf(stderr, "the program's exit ran\n");
}

TEST(ReaderDeathTest, EveryFailureEndsThroughTheProgramsHook)
{
    const bytes file = make_camfile(three_areas);
    const struct {
        const char *name;
        void (*fail)(const bytes &);
        const char *message;
    } cases[] = {
        {"an input that ends early",
         [](const bytes &f) { cam_read_directory(feeding_pipe(bytes(f.begin(), f.begin() + 5))); },
         "^read: unexpected end of file\n"},
        {"a read error", [](const bytes &) { cam_read_directory(-1); },
         "^read: Bad file descriptor\n"},
        {"a read error while skipping", [](const bytes &) { skip_bytes(-1, 1); },
         "^read: Bad file descriptor\n"},
        {"a write error", [](const bytes &) { copy_bytes(feeding_pipe(to_bytes("abc")), -1, 3); },
         "^write: Bad file descriptor\n"},
        // A directory that cannot be allocated ends the run under the label
        // "calloc", which users' scripts match.
        {"a failed allocation",
         [](const bytes &f) {
             fail_calloc = true;
             cam_read_directory(feeding_pipe(f));
         },
         "^calloc: Cannot allocate memory\n"},
        // The first directory stays for the entries that point into it.
        {"a second directory",
         [](const bytes &f) {
             cam_read_directory(feeding_pipe(f));
             cam_read_directory(feeding_pipe(f));
         },
         "^cam_read_directory: a directory is loaded already\n"},
        {"a lookup after a found area",
         [](const bytes &f) {
             int fd = feeding_pipe(f);
             cam_read_directory(fd);
             cam_seek_area(fd, 3);
             cam_seek_area(fd, 2);
         },
         "^cam_seek_area: an area was found already\n"},
    };
    // Unset (null), it is exit: the program's exit runs, as it always did;
    // and so it does with the hook as a program finds it, one written
    // before the hook.
    const struct {
        const char *name;
        std::optional<void (*)(int)> hook; // none: left as it starts
        int status;
        std::string after; // the reader's message
    } hooks[] = {
        {"a hook that ends the process", exit_with_7, 7, ""},
        {"a hook that returns", returns, 1, ""},
        {"no hook", nullptr, 1, "the program's exit ran\n"},
        {"the hook as it starts", std::nullopt, 1, "the program's exit ran\n"},
    };
    for (const auto &c : cases) {
        for (const auto &h : hooks) {
            SCOPED_TRACE(std::string(c.name) + ", " + h.name);
            EXPECT_EXIT(
                {
                    atexit(says_handler_ran);
                    if (h.hook)
                        cam_exit = *h.hook;
                    c.fail(file);
                    exit(0);
                },
                ::testing::ExitedWithCode(h.status), c.message + h.after + "$");
        }
    }
}

// A program written before the hook: the reader's failures still run its
// exit (every failure above, with the hook as it starts).
TEST(ReaderDeathTest, ExitIsTheDefault)
{
    EXPECT_EQ(cam_exit, &exit);
}

} // namespace
