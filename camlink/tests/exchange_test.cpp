// Each command against a camera that makes one fault in its exchange, and
// the command after it: the first returns the camera's answer, or -1 where
// the fault leaves it none, or ends through the hook; whatever the fault
// left on the line, the next is answered as usual.  One cell a test, so
// that their waits run side by side.
#include "link_fixture.h"

namespace {

struct command_case {
    const char *letters;
    int (*call)();
    int answer;  // with the camera's values: 5 pictures, battery 100, ...
    bool result; // result bytes follow the host's ACK
};

constexpr std::array command_cases{
    command_case{"QR", [] { return cam_quit(1); }, 0x5C, false},
    command_case{"QE", [] { return cam_quit(0); }, 0x69, false},
    command_case{"MP", [] { return cam_picture_count(); }, 5, true},
    command_case{"Eb", [] { return cam_cmd_eb(1); }, 1, true},
    command_case{"EB", [] { return cam_cmd_eb(0); }, 1, true},
    command_case{"DA", [] { return cam_cmd_da(0x34); }, 1, false},
    command_case{"DS", [] { return cam_cmd_ds(); }, 258, true},
    command_case{"SU", [] { return cam_cmd_su(); }, 258, true},
    command_case{"CB", [] { return cam_set_speed(2); }, 1, false},
    command_case{"PP", [] { return cam_cmd_pp(258); }, 1, false},
    command_case{"RB", [] { return cam_battery_level(); }, 100, true},
    command_case{"DV", [] { return cam_cmd_dv(7); }, 1, false},
    command_case{"DD", [] { return cam_delete_all(); }, link_ack, false},
};

// The faults, each made in the exchange of the command under test.
enum class fault {
    wrong_checksum, // two wrong bytes where the checksum is due
    stray_before,   // a stray byte before the checksum
    unasked,        // two bytes unasked behind the exchange, the second ACK
    enquiry_twice,  // the enquiry's ACK twice
    checksum_twice, // where no result is due behind it
    result_twice,
    checksum_late, // later than the link's quiet interval
    result_late,
    very_late, // the enquiry's ACK later than the read deadline
};

constexpr std::array<const char *, 9> fault_names{
    "WrongChecksum", "StrayBeforeChecksum", "UnaskedBehind", "EnquiryTwice", "ChecksumTwice",
    "ResultTwice",   "ChecksumLate",        "ResultLate",    "VeryLate"};

// At the line's pace, bytes the fault put on the line are still coming
// when the link decides: the race the fault sets up is run both ways.
struct exchange_cell {
    fault f;
    std::size_t command;
    bool paced;
};

std::string cell_name(const exchange_cell &c)
{
    return std::string(fault_names[std::size_t(c.f)]) + command_cases[c.command].letters +
           (c.paced ? "Paced" : "");
}

void PrintTo(const exchange_cell &c, std::ostream *os)
{
    *os << cell_name(c);
}

camera_config camera_for(const exchange_cell &c)
{
    const std::string letters = command_cases[c.command].letters;
    camera_config cam;
    switch (c.f) {
    case fault::wrong_checksum: cam.wrong_checksum = {letters}; break;
    case fault::stray_before: cam.stray_byte = {letters}; break;
    case fault::unasked: cam.send_after = {{letters, {0x55, link_ack}}}; break;
    case fault::enquiry_twice: cam.twice = {"enquiry:0"}; break;
    case fault::checksum_twice: cam.twice = {letters + ":checksum"}; break;
    case fault::result_twice: cam.twice = {letters + ":result"}; break;
    case fault::checksum_late: cam.late_ms = {{letters + ":checksum", late_answer_ms}}; break;
    case fault::result_late: cam.late_ms = {{letters + ":result", late_answer_ms}}; break;
    case fault::very_late: cam.late_ms = {{"enquiry:0", very_late_answer_ms}}; break;
    }
    cam.byte_pace_us = c.paced ? 1042 : 0;
    return cam;
}

// What the command under test returns.  A wrong checksum is no answer
// (but "MP" asks again, and after the hundredth wrong one reads its count
// all the same); a stray byte before the checksum is let through (but
// "MP" asks again, a hundred times, as for a wrong one).
int expected(const exchange_cell &c)
{
    const command_case &k = command_cases[c.command];
    if (c.f == fault::wrong_checksum && std::string(k.letters) != "MP")
        return -1;
    return k.answer;
}

std::vector<exchange_cell> exchange_cells()
{
    std::vector<exchange_cell> cells;
    for (std::size_t f = 0; f < fault_names.size(); f++)
        for (std::size_t k = 0; k < command_cases.size(); k++) {
            bool result = command_cases[k].result;
            // A reply twice or late where a result is due: the bytes
            // behind a checksum stand where the result is due, and no
            // check covers a result.
            if ((fault(f) == fault::checksum_twice && result) ||
                ((fault(f) == fault::result_twice || fault(f) == fault::result_late) && !result))
                continue;
            for (bool paced : {false, true})
                if (!paced || fault(f) != fault::very_late)
                    cells.push_back({fault(f), k, paced});
        }
    return cells;
}

class ExchangeFaults : public Link, public ::testing::WithParamInterface<exchange_cell> {};

TEST_P(ExchangeFaults, TheAnswerOrAFailureAndTheNextCommandAsUsual)
{
    const exchange_cell &c = GetParam();
    const command_case &k = command_cases[c.command];
    start(camera_for(c));
    if (c.f == fault::very_late) {
        EXPECT_EXIT(k.call(), ::testing::ExitedWithCode(101),
                    "^" + timeout + "link_fail\\(1\\)\n$");
        return;
    }
    CaptureStderr();
    int got = k.call();
    // cam_quit's value is the byte where the checksum was due, which a
    // stray byte or a second ACK may be: judged only for ending.
    bool quit = std::string(k.letters) == "QR" || std::string(k.letters) == "QE";
    if (!quit || expected(c) == -1) {
        EXPECT_EQ(got, expected(c));
    }
    std::string said = GetCapturedStderr();
    EXPECT_EQ(said, expected(c) == -1 ? "checksum error.\n" : "") << said;
    // The next command: what the fault left on the line is no answer to it.
    if (std::string(k.letters) == "RB") {
        EXPECT_EQ(cam_picture_count(), 5);
    } else {
        EXPECT_EQ(cam_battery_level(), 100);
    }
    camera_record r = stop();
    EXPECT_EQ(r.deleted, std::string(k.letters) == "DD" && expected(c) != -1) << r.transcript;
}

INSTANTIATE_TEST_SUITE_P(Cells, ExchangeFaults, ::testing::ValuesIn(exchange_cells()),
                         [](const auto &info) { return cell_name(info.param); });

} // namespace
