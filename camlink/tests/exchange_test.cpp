// Each command against a camera that makes one fault in its exchange, and
// the command after it: the first returns the camera's answer, or -1 where
// the fault leaves it none, or ends through the hook; whatever the fault
// left on the line, the next is answered as usual.  One cell a test, so
// that their waits run side by side.
#include "link_fixture.h"

namespace {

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

constexpr std::array faults{
    fault_named<fault>{fault::wrong_checksum, "WrongChecksum"},
    fault_named<fault>{fault::stray_before, "StrayBeforeChecksum"},
    fault_named<fault>{fault::unasked, "UnaskedBehind"},
    fault_named<fault>{fault::enquiry_twice, "EnquiryTwice"},
    fault_named<fault>{fault::checksum_twice, "ChecksumTwice"},
    fault_named<fault>{fault::result_twice, "ResultTwice"},
    fault_named<fault>{fault::checksum_late, "ChecksumLate"},
    fault_named<fault>{fault::result_late, "ResultLate"},
    fault_named<fault>{fault::very_late, "VeryLate"},
};

// At the line's pace, bytes the fault put on the line are still coming
// when the link decides: the race the fault sets up is run both ways.
struct exchange_cell {
    fault_named<fault> f;
    std::size_t command;
    bool paced;
};

std::string cell_name(const exchange_cell &c)
{
    return std::string(c.f.name) + command_cases[c.command].letters + (c.paced ? "Paced" : "");
}

void PrintTo(const exchange_cell &c, std::ostream *os)
{
    *os << cell_name(c);
}

camera_config camera_for(const exchange_cell &c)
{
    const std::string letters = command_cases[c.command].letters;
    camera_config cam;
    switch (c.f.fault) {
    case fault::wrong_checksum: cam.wrong_checksum = {letters}; break;
    case fault::stray_before: cam.stray_byte = {letters}; break;
    case fault::unasked: cam.send_after = {{letters, {0x55, link_ack}}}; break;
    case fault::enquiry_twice: cam.twice = {enquiry_place(0)}; break;
    case fault::checksum_twice: cam.twice = {checksum_place(letters)}; break;
    case fault::result_twice: cam.twice = {result_place(letters)}; break;
    case fault::checksum_late: cam.late_ms = {{checksum_place(letters), late_answer_ms}}; break;
    case fault::result_late: cam.late_ms = {{result_place(letters), late_answer_ms}}; break;
    case fault::very_late: cam.late_ms = {{enquiry_place(0), very_late_answer_ms}}; break;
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
    if (c.f.fault == fault::wrong_checksum && k.kind != command_kind::picture_count)
        return -1;
    return k.answer(camera_for(c));
}

std::vector<exchange_cell> exchange_cells()
{
    std::vector<exchange_cell> cells;
    for (const auto &f : faults)
        for (std::size_t k = 0; k < command_cases.size(); k++) {
            bool result = command_cases[k].result;
            // A reply twice or late where a result is due: the bytes
            // behind a checksum stand where the result is due, and no
            // check covers a result.
            if ((f.fault == fault::checksum_twice && result) ||
                ((f.fault == fault::result_twice || f.fault == fault::result_late) && !result))
                continue;
            for (bool paced : {false, true})
                if (!paced || f.fault != fault::very_late)
                    cells.push_back({f, k, paced});
        }
    return cells;
}

class ExchangeFaults : public Link, public ::testing::WithParamInterface<exchange_cell> {};

TEST_P(ExchangeFaults, TheAnswerOrAFailureAndTheNextCommandAsUsual)
{
    const exchange_cell &c = GetParam();
    const command_case &k = command_cases[c.command];
    start(camera_for(c));
    if (c.f.fault == fault::very_late) {
        EXPECT_EXIT(k.call(k.value), ::testing::ExitedWithCode(101),
                    "^" + timeout + "link_fail\\(1\\)\n$");
        return;
    }
    CaptureStderr();
    int got = k.call(k.value);
    // kept: cam_quit's value is the byte where the checksum was due, which
    // a stray byte or the enquiry's second ACK may be
    bool judged = k.kind != command_kind::quit ||
                  (c.f.fault != fault::stray_before && c.f.fault != fault::enquiry_twice);
    if (judged) {
        EXPECT_EQ(got, expected(c));
    }
    std::string said = GetCapturedStderr();
    EXPECT_EQ(said, expected(c) == -1 ? "checksum error.\n" : "") << said;
    // The next command: what the fault left on the line is no answer to it.
    if (k.kind == command_kind::battery_level) {
        EXPECT_EQ(cam_picture_count(), 5);
    } else {
        EXPECT_EQ(cam_battery_level(), 100);
    }
    camera_record r = stop();
    EXPECT_EQ(r.deleted, k.kind == command_kind::delete_all && expected(c) != -1) << r.transcript;
}

INSTANTIATE_TEST_SUITE_P(Cells, ExchangeFaults, ::testing::ValuesIn(exchange_cells()),
                         [](const auto &info) { return cell_name(info.param); });

} // namespace
