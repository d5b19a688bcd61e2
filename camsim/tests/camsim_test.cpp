// camsim as users run it: its options, and what it tells of a session.
#include "process.h"

#include <gtest/gtest.h>

using namespace camkit_test;

namespace {

std::string text(const bytes &b)
{
    return std::string(b.begin(), b.end());
}

TEST(Camsim, HelpListsTheOptions)
{
    auto r = run({bin("camsim"), "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char *option :
         {"--pictures", "--battery", "--pace-us", "--silent", "--refuse-enquiries",
          "--wrong-checksum", "--stop-after", "--hang-up-after", "--transcript", "--timing",
          "--quiet", "--block", "--show-line"})
        EXPECT_NE(text(r.out).find(option), std::string::npos) << option;

    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--frobnicate", "--", "true"},
          {"--pictures", "x", "--", "true"},
          {"--wrong-checksum", "DDD", "--", "true"},
          {"--pictures", "3"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> argv{bin("camsim")};
        argv.insert(argv.end(), args.begin(), args.end());
        r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage: camsim"), std::string::npos) << r.err;
    }
}

// The camera's side of a tolwipe session, in words, and tolwipe's status.
TEST(Camsim, TellsWhatTheCameraWasAsked)
{
    const std::string tolwipe = bin("tolwipe");
    const struct {
        std::vector<std::string> options;
        int status;
        std::string told;
    } cases[] = {
        {{"--pictures", "3"},
         0,
         "camsim: what the simulated camera saw:\n"
         "  asked for its picture count: answered 3\n"
         "  asked for its battery level: answered 100\n"
         "  told to delete every picture: deleted 3\n"
         "  told to close the session (2 times)\n"
         "camsim: 0 picture(s) left; " +
             tolwipe + " exited with status 0\n"},
        {{"--battery", "40"},
         3,
         "camsim: what the simulated camera saw:\n"
         "  asked for its picture count: answered 5\n"
         "  asked for its battery level: answered 40\n"
         "  told to close the session\n"
         "camsim: 5 picture(s) left; " +
             tolwipe + " exited with status 3\n"},
        {{"--wrong-checksum", "DD"},
         1,
         "camsim: what the simulated camera saw:\n"
         "  asked for its picture count: answered 5\n"
         "  asked for its battery level: answered 100\n"
         "  asked DD, answered with a wrong checksum: the host gave up on it\n"
         "  told to close the session\n"
         "camsim: 5 picture(s) left; " +
             tolwipe + " exited with status 1\n"},
        {{"--refuse-enquiries"},
         1,
         "camsim: what the simulated camera saw:\n"
         "  refused an enquiry (200 times)\n"
         "camsim: 5 picture(s) left; " +
             tolwipe + " exited with status 1\n"},
        {{"--hang-up-after", "RB"},
         1,
         "camsim: what the simulated camera saw:\n"
         "  asked for its picture count: answered 5\n"
         "  hung up when asked RB\n"
         "camsim: 5 picture(s) left; " +
             tolwipe + " exited with status 1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options.front());
        std::vector<std::string> argv{bin("camsim")};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--", tolwipe, "-f", "-D", "{tty}"});
        auto r = run(argv);
        EXPECT_EQ(r.status, c.status);
        ASSERT_GE(r.err.size(), c.told.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.told.size()), c.told) << r.err;
    }
}

TEST(Camsim, TranscriptShowsEveryByte)
{
    auto r = run({bin("camsim"), "--quiet", "--transcript", "--pictures", "0", "--", bin("tolwipe"),
                  "-D", "{tty}"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "camsim: transcript:\n"
                     "host ENQ, camera ACK; host MP; camera 62; host ACK; camera 00\n"
                     "host ENQ, camera ACK; host RB 05 FF FE E6; camera 83; host ACK; camera 64\n"
                     "host ENQ, camera ACK; host QR; camera 5C; host ACK\n"
                     "host ENQ, camera ACK; host QR; camera 5C; host ACK\n");
}

// What the serial-driver check asks of camsim, with its guest-side helper
// on a pseudo-terminal: a block of the known pattern at each speed, and
// the line's speed as the program sets it (a pty keeps 8 bits, no parity).
TEST(Camsim, PatternBlockAndTheLineSettings)
{
    auto r = run({bin("camsim"), "--block", "4000", "--show-line", "--", bin("lineprobe"), "link",
                  "{tty}", "4000", "2", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = text(r.out);
    for (const char *said : {"code 2: block of 4000 bytes, every byte as sent\n",
                             "code 1: block of 4000 bytes, every byte as sent\n", "closing: 92\n"})
        EXPECT_NE(out.find(said), std::string::npos) << said << " in:\n" << out;
    // Each block follows the speed's change by the second the host waits
    // for the camera; the set-up before the first exchange is too quick to
    // be sure to be seen in its place.
    std::size_t at = r.err.find("  line set to 19200 baud, 8 data bits, no parity, 1 stop bit\n"
                                "  sent a block of 4000 bytes\n"
                                "  told to change speed (byte 2E)\n"
                                "  line set to 9600 baud, 8 data bits, no parity, 1 stop bit\n"
                                "  sent a block of 4000 bytes\n");
    EXPECT_NE(at, std::string::npos) << r.err;
}

} // namespace
