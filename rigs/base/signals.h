// The signals a careful program outlives with its cleanup done, as this
// system shows them: found by trying each one, never from a list of the
// product's.
#pragma once

#include <string>
#include <vector>

namespace rig {

// Every signal from 1 to SIGRTMAX whose default action ends a process (a
// child that raises it is killed by it), that a program can catch (not
// SIGKILL, nor those the C library keeps for itself), and that does not
// report a fault of the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP, SIGSYS).  In increasing order.
const std::vector<int> &signals_that_end_a_process();

// "SIGINT (2)", "SIGRTMIN+3 (37)": for a test's trace.
std::string signal_name(int signo);

} // namespace rig
