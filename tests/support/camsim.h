// A QV10 camera simulator on the master side of a pseudo-terminal.  The
// program under test gets the slave's path (or, in process, the slave
// descriptor).  The simulator answers enquiries and commands with their
// checksum and result bytes, can be told to misbehave, and records every
// byte the camera saw so tests can assert the exact traffic on the line.
#pragma once

#include "process.h"

#include <set>
#include <string>
#include <vector>

namespace qvtest {

struct camera_config {
    int pictures = 5;
    int battery = 100;
    bytes eb_result{0x01};
    bytes ds_result{0x01, 0x02};
    bytes su_result{0x00, 0x00, 0x01, 0x02};

    // Faults.  Commands are named by their two letters.
    bool silent = false;                     // never answers anything
    int nak_enquiries = 0;                   // answer this many ENQ with NAK; -1: every one
    // Answered with two wrong bytes where the checksum is due: the host
    // tolerates one stray byte and reads the next.
    std::set<std::string> wrong_checksum;
    std::set<std::string> stray_byte;        // a stray byte before the checksum byte
    std::set<std::string> stop_after;        // the camera falls silent after the letters
    std::set<std::string> hang_up_after;     // the camera hangs up after the letters
    int mp_wrong = 0;                        // answer "MP" with 0x00 this many times; -1: always

    unsigned byte_pace_us = 0; // pause before each byte the camera sends
};

struct camera {
    pid_t pid = -1;
    int slave = -1;         // held open for the run; the line for in-process tests
    std::string slave_path; // the line for programs under test
    std::string dir;        // where the simulator writes its record
};

camera camera_start(const camera_config &config);

struct camera_record {
    bytes seen;             // every byte the camera received, in order
    std::string transcript; // the exchanges, one event a line
    std::size_t bytes_sent = 0; // by the camera
};

// Closes the test's end of the line, lets the simulator drain what is left
// on it and returns its record.
camera_record camera_stop(camera &cam);

// The bytes of one complete command exchange as the camera sees them:
// ENQ, letters, arguments, ACK.
bytes exchange_bytes(const std::string &letters, const bytes &args = {});

} // namespace qvtest
