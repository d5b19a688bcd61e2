// Bytes as text, the test pattern and whole writes.
#include "bytes.h"
#include "io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace rig;

namespace {

TEST(Bytes, PrintableEscapesWhatDoesNotPrint)
{
    // The case with a NUL gives its length, 3, or the string would end at the "a". A backslash
    // comes out doubled, so that an escape in the output cannot be mistaken for literal text.
    const struct {
        std::string in, out;
    } cases[] = {
        {"command MP", "command MP"},        {"command \x06\x03", "command \\x06\\x03"},
        {std::string("a\0b", 3), "a\\x00b"}, {"tab\there, bell\a", "tab\\x09here, bell\\x07"},
        {"\x7F\x80\xFF", "\\x7F\\x80\\xFF"}, {"back\\slash", "back\\\\slash"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(printable(c.in), c.out);
    }
}

TEST(Bytes, HexAndLists)
{
    EXPECT_EQ(hex(0x0A), "0A");
    EXPECT_EQ(hex(0xFF), "FF");
    EXPECT_EQ(listed({0x01, 0xAB, 0x00}), "01 AB 00");
    EXPECT_EQ(listed({}), "");
    EXPECT_EQ(text(to_bytes("QR")), "QR");
    EXPECT_EQ(concat({{1}, {}, {2, 3}}), (bytes{1, 2, 3}));
}

TEST(Bytes, PatternDoesNotRepeatEvery256Bytes)
{
    bytes p = pattern(1024), q = pattern(1024, 5);
    EXPECT_EQ(p[1], 31);
    EXPECT_EQ(p[256], 1) << "31 * 256 + 1";
    // 513 * 31 + 2 is 15905, which is 33 in a byte: the 2 counts the whole blocks of 256 before
    // this index.
    EXPECT_EQ(p[513], static_cast<unsigned char>(513 * 31 + 2));
    for (std::size_t i = 0; i < 256; i++)
        EXPECT_NE(p[i], p[i + 256]) << i;
    for (std::size_t i = 0; i < q.size(); i++)
        EXPECT_EQ(q[i], static_cast<unsigned char>(p[i] + 5)) << i;
}

// More than a pipe holds, into a non-blocking pipe: every byte arrives,
// in order.
TEST(Io, WriteAllWaitsForRoom)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Only the write end is non-blocking; the reader's read still waits for data.
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    const bytes data = pattern(300000, 3);
    pid_t reader = fork();
    if (reader == 0) {
        // While the child kept its own copy of the write end, its read would never report the end
        // of the data.
        close(p[1]);
        bytes got;
        unsigned char buf[4096];
        usleep(100000); // the writer finds the pipe full
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
            got.insert(got.end(), buf, buf + n);
        // The verdict travels as the exit status, because a failed expectation in the child would
        // not reach the parent's test.
        _exit(got == data ? 0 : 1);
    }
    close(p[0]);
    EXPECT_TRUE(write_all(p[1], data));
    // This must come before waitpid: the reader ends only once the last write end is closed.
    close(p[1]);
    int status = 0;
    waitpid(reader, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Io, FilesWholeOrEmpty)
{
    char templ[] = "/tmp/rigbase_test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    std::string path = std::string(templ) + "/f";
    EXPECT_EQ(read_file(path), bytes{}) << "no file reads as nothing";
    const bytes data = pattern(70000);
    ASSERT_TRUE(write_file(path, data));
    EXPECT_EQ(read_file(path), data);
    EXPECT_FALSE(write_file(std::string(templ) + "/no/such/folder", data));
    // rmdir removes only an empty folder, so the file goes first.
    unlink(path.c_str());
    rmdir(templ);
}

} // namespace
