// A terminal's settings by what they mean to the line, whatever the C
// library's encoding of the speeds: some libraries keep the input speed in
// CIBAUD, others leave CIBAUD 0 (the input speed is then the output's).
#pragma once

#include <string>
#include <termios.h>

namespace rig {

// The bits of c_cflag that encode the speeds.
constexpr tcflag_t speed_bits = CBAUD | CBAUDEX | CIBAUD;

// c_cflag without its speed bits: character size, parity, stop bits and
// the other control modes.
tcflag_t control_modes(const termios &t);

// The input speed; an input speed of 0 means the output's.
speed_t input_speed(const termios &t);

// The speed a termios speed code stands for, in baud; -1 for one not
// known here.
int baud_rate(speed_t code);

// How a terminal's settings differ from the ones it had before, in words
// ("" when they mean the same line): modes, speeds and control characters.
std::string settings_changes(const termios &before, const termios &after);

// The speeds and the stop bits, which is all a pseudo-terminal keeps of
// what a program asks for: "19200 baud, 2 stop bits", "9600 baud (input
// 19200 baud), 1 stop bit"; a speed not known here is "an unusual speed".
std::string speed_and_stop_bits(const termios &t);

// Every setting that matters to a serial line, input speed first:
// "19200/19200 baud, CS7, odd parity, 2 stop bits, iflag 0x2502, oflag 0x5,
// lflag 0x803b, CREAD CLOCAL HUPCL CRTSCTS: 1 0 1 0, VMIN 4 VTIME 9".
std::string settings_in_words(const termios &t);

} // namespace rig
