// Terminal settings compared by what they mean to the line.
#include "linesettings.h"

#include <gtest/gtest.h>

#include <bit>
#include <termios.h>

using namespace rig;

namespace {

// A speed as CIBAUD holds it: the kernel's code for it, as the C library
// writes it into CBAUD, moved up by the kernel's IBSHIFT.  (A speed_t is
// not that code everywhere: newer C libraries make B9600 9600.)
tcflag_t in_cibaud(speed_t speed)
{
    termios t{};
    cfsetospeed(&t, speed);
    return (t.c_cflag & CBAUD) << std::countr_zero(tcflag_t(CIBAUD));
}

// A raw line at 9600 baud, its input speed left to the output's.
termios line_at_9600()
{
    termios t{};
    t.c_cflag = CS8 | CREAD | CLOCAL;
    cfsetospeed(&t, B9600);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    return t;
}

TEST(LineSettings, ComparedByMeaningNotByEncoding)
{
    const termios base = line_at_9600();
    const struct {
        const char *name;
        void (*change)(termios &);
        const char *differs; // "" when the line is the same
    } cases[] = {
        {"the input speed kept in CIBAUD", [](termios &t) { t.c_cflag |= in_cibaud(B9600); }, ""},
        {"both speeds set through the C library",
         [](termios &t) {
             cfsetospeed(&t, B9600);
             cfsetispeed(&t, B9600);
         },
         ""},
        {"another output speed", [](termios &t) { cfsetospeed(&t, B19200); }, "output speed"},
        {"two stop bits", [](termios &t) { t.c_cflag |= CSTOPB; }, "c_cflag"},
        {"parity", [](termios &t) { t.c_cflag |= PARENB; }, "c_cflag"},
        {"echo", [](termios &t) { t.c_lflag |= ECHO; }, "c_lflag"},
        {"another VTIME", [](termios &t) { t.c_cc[VTIME] = 9; }, "c_cc[5]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        termios changed = base;
        c.change(changed);
        std::string changes = settings_changes(base, changed);
        if (*c.differs == '\0') {
            EXPECT_EQ(changes, "");
            EXPECT_EQ(settings_changes(changed, base), "");
            EXPECT_EQ(control_modes(changed), control_modes(base));
            EXPECT_EQ(input_speed(changed), speed_t(B9600));
        } else {
            EXPECT_EQ(changes.rfind(c.differs, 0), 0u) << changes;
        }
    }
}

TEST(LineSettings, ControlModesLeaveOutTheSpeeds)
{
    termios t = line_at_9600();
    t.c_cflag |= in_cibaud(B38400);
    EXPECT_EQ(control_modes(t), tcflag_t(CS8 | CREAD | CLOCAL));
    cfsetospeed(&t, B19200);
    EXPECT_EQ(control_modes(t), tcflag_t(CS8 | CREAD | CLOCAL));
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
}

// The two renderings of a line's settings: what camsim tells of a
// pseudo-terminal, and everything the serial-driver check compares.
TEST(LineSettings, InWords)
{
    termios odd{};
    odd.c_iflag = ICRNL | IXON | BRKINT | IMAXBEL;
    odd.c_oflag = OPOST | ONLCR;
    odd.c_lflag = ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN;
    odd.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CREAD | HUPCL;
    odd.c_cc[VMIN] = 4;
    odd.c_cc[VTIME] = 9;
    cfsetospeed(&odd, B19200);
    termios even = line_at_9600();
    even.c_cflag = (even.c_cflag & ~CSIZE) | CS6 | PARENB;
    termios unusual = line_at_9600();
    cfsetospeed(&unusual, B4000000);
    const struct {
        const char *name;
        termios t;
        std::string short_form, long_form;
    } cases[] = {
        {"a camera's line", line_at_9600(), "9600 baud, 1 stop bit",
         "9600/9600 baud, CS8, no parity, 1 stop bit, iflag 0x0, oflag 0x0, lflag 0x0, "
         "CREAD CLOCAL HUPCL CRTSCTS: 1 1 0 0, VMIN 1 VTIME 5"},
        {"a cooked line, odd parity", odd, "19200 baud, 2 stop bits",
         "19200/19200 baud, CS7, odd parity, 2 stop bits, iflag 0x2502, oflag 0x5, lflag 0x803b, "
         "CREAD CLOCAL HUPCL CRTSCTS: 1 0 1 0, VMIN 4 VTIME 9"},
        {"even parity, 6 bits", even, "9600 baud, 1 stop bit",
         "9600/9600 baud, CS6, even parity, 1 stop bit, iflag 0x0, oflag 0x0, lflag 0x0, "
         "CREAD CLOCAL HUPCL CRTSCTS: 1 1 0 0, VMIN 1 VTIME 5"},
        {"a speed not known here", unusual, "an unusual speed, 1 stop bit",
         "-1/-1 baud, CS8, no parity, 1 stop bit, iflag 0x0, oflag 0x0, lflag 0x0, "
         "CREAD CLOCAL HUPCL CRTSCTS: 1 1 0 0, VMIN 1 VTIME 5"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(speed_and_stop_bits(c.t), c.short_form) << c.name;
        EXPECT_EQ(settings_in_words(c.t), c.long_form) << c.name;
    }
}

} // namespace
