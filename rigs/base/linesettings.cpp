/*
 * Turns termios structures into comparisons and report lines. control_modes and input_speed first
 * remove differences of encoding, so that two structures describing the same line compare equal;
 * baud_rate then supplies the numbers for the two functions that print speeds in baud. Nothing
 * here touches a terminal: callers pass in settings they already have.
 */
#include "linesettings.h"

#include <array>
#include <cstddef>
#include <cstdio>

namespace rig {

tcflag_t control_modes(const termios &t)
{
    return t.c_cflag & ~speed_bits;
}

speed_t input_speed(const termios &t)
{
    speed_t in = cfgetispeed(&t);
    // With input B0 and output B9600 this gives B9600, the same as when both are set to B9600.
    return in == B0 ? cfgetospeed(&t) : in;
}

int baud_rate(speed_t code)
{
    // A table, because a speed code need not equal its rate. B0 gives 0, which keeps it apart from
    // the -1 for an unknown code.
    constexpr struct {
        speed_t code;
        int baud;
    } speeds[] = {{B0, 0},         {B50, 50},         {B75, 75},         {B110, 110},
                  {B134, 134},     {B150, 150},       {B200, 200},       {B300, 300},
                  {B600, 600},     {B1200, 1200},     {B1800, 1800},     {B2400, 2400},
                  {B4800, 4800},   {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                  {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}};
    for (const auto &s : speeds)
        if (s.code == code)
            return s.baud;
    return -1;
}

namespace {

// "1 stop bit" or "2 stop bits".
const char *stop_bits(const termios &t)
{
    return (t.c_cflag & CSTOPB) != 0 ? "2 stop bits" : "1 stop bit";
}

} // namespace

std::string settings_changes(const termios &before, const termios &after)
{
    std::string changes;
    // Equal values add nothing, so the result stays empty when all agree. A VMIN at index 6 going
    // from 1 to 4 adds "c_cc[6] 1 became 4; ".
    auto compare = [&](const char *what, unsigned long was, unsigned long is) {
        if (was != is)
            changes += std::string(what) + " " + std::to_string(was) + " became " +
                       std::to_string(is) + "; ";
    };
    compare("c_iflag", before.c_iflag, after.c_iflag);
    compare("c_oflag", before.c_oflag, after.c_oflag);
    // Compared without the speed bits, or a speed change would show up here as well as below, and
    // a mere difference in encoding would count as a change.
    compare("c_cflag", control_modes(before), control_modes(after));
    compare("c_lflag", before.c_lflag, after.c_lflag);
    // Speeds are compared as termios codes, so the numbers in the text are codes, not baud.
    compare("output speed", cfgetospeed(&before), cfgetospeed(&after));
    compare("input speed", input_speed(before), input_speed(after));
    for (std::size_t i = 0; i < NCCS; i++)
        compare(("c_cc[" + std::to_string(i) + "]").c_str(), before.c_cc[i], after.c_cc[i]);
    return changes;
}

std::string speed_and_stop_bits(const termios &t)
{
    auto baud = [](speed_t code) {
        int rate = baud_rate(code);
        return rate < 0 ? std::string("an unusual speed") : std::to_string(rate) + " baud";
    };
    std::string s = baud(cfgetospeed(&t));
    // The input speed is named only when it differs; B0 has already been resolved to the output's,
    // so it adds no "(input ...)".
    if (input_speed(t) != cfgetospeed(&t))
        s += " (input " + baud(input_speed(t)) + ")";
    return s + ", " + stop_bits(t);
}

std::string settings_in_words(const termios &t)
{
    // Indexed by the character size bits shifted down by 4: where CSIZE is 0x30, CS7 is 0x20 and
    // picks entry 2.
    constexpr std::array<const char *, 4> sizes{"CS5", "CS6", "CS7", "CS8"};
    // PARODD counts only while PARENB is set; alone it still reads as "no" parity.
    const char *parity = (t.c_cflag & PARENB) == 0   ? "no"
                         : (t.c_cflag & PARODD) != 0 ? "odd"
                                                     : "even";
    char text[256];
    // Each flag is compared with 0 so that it prints as 0 or 1 whatever its bit position. A speed
    // missing from the table prints as -1 here, not in words.
    snprintf(text, sizeof text,
             "%d/%d baud, %s, %s parity, %s, iflag 0x%x, oflag 0x%x, lflag 0x%x, "
             "CREAD CLOCAL HUPCL CRTSCTS: %d %d %d %d, VMIN %d VTIME %d",
             baud_rate(input_speed(t)), baud_rate(cfgetospeed(&t)), sizes[(t.c_cflag & CSIZE) >> 4],
             parity, stop_bits(t), t.c_iflag, t.c_oflag, t.c_lflag, (t.c_cflag & CREAD) != 0,
             (t.c_cflag & CLOCAL) != 0, (t.c_cflag & HUPCL) != 0, (t.c_cflag & CRTSCTS) != 0,
             t.c_cc[VMIN], t.c_cc[VTIME]);
    return text;
}

} // namespace rig
