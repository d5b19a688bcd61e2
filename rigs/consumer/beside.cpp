// An installed header, CONSUMER_HEADER, beside the system headers of
// system.h: before them, or after them with CONSUMER_SYSTEM_FIRST.  The
// program's ACK is <arpa/tftp.h>'s either way.
#ifdef CONSUMER_SYSTEM_FIRST
#include "system.h"
#endif
#include CONSUMER_HEADER
#ifndef CONSUMER_SYSTEM_FIRST
#include "system.h"
#endif

static_assert(ACK == 04, "ACK is not <arpa/tftp.h>'s");

int main() {}
