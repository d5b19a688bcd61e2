// The line's quiet, inside the library.  The camera answers each byte of
// the host's that asks for something (ENQ, a command, DC2, ACK, NAK) once,
// in order, and may send a reply twice or with stray bytes around it; no
// byte carries a number.  So the link asks again only once the camera has
// stopped sending: it reads until the line has been quiet for a while,
// and before the last byte of a question it throws away what has come, so
// that nothing sent before the camera had the question is taken for its
// answer.  Defined in link.cpp, beside the failure rule they apply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace camlink_quiet {

// How long the line must be quiet before a command asks again, or before
// the writer's next question: the time 16 characters take at the line's
// speed, never less than 17 ms.
std::int64_t reply_interval_ns();
// How long the line must be quiet before the block reader answers a frame
// it refused: the time 128 characters take, never less than 100 ms.
std::int64_t frame_interval_ns();

// Where settle puts what it reads: the block reader counts what went by.
using keep_fn = void (*)(const unsigned char *bytes, std::size_t n);

// Reads what the camera sends, handing it to `keep` (null: thrown away),
// until the line has been quiet for `quiet_ns` since it was last heard, at
// once when that was long enough ago, or until `deadline` passes.  true
// once quiet (or once the line has failed: what follows on it reports
// that), false when the deadline came first.  A caught signal ends the run
// through the failure rule.
bool settle(std::int64_t quiet_ns, const timespec &deadline, keep_fn keep = nullptr);
// settle for a reply: the line quiet for reply_interval_ns(), within 5
// seconds; a line that never falls quiet so long is a camera that does not
// stop sending (false).
bool settle_reply();
// What has arrived already, thrown away without a wait.
void discard_pending();

} // namespace camlink_quiet
