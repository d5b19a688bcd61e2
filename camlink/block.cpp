// Framed bulk transfer: STX, a 16-bit length, the data, a trailer (ETB: more
// frames follow, ETX: the last one) and a checksum byte, answered by ACK or
// NAK.  The reader asks for a frame again after any failure inside it; the
// writer gives up at the first frame that is not acknowledged.
//
// The camera answers each of the reader's questions (DC2, ACK, NAK) with
// one sending of a frame, in order, perhaps late: ACK with the next frame,
// NAK with the one it sent last.  Frames carry no number, so the reader
// keeps count of what the camera owes it, and tells a copy of the frame it
// accepted last from the next frame by their bytes.
#include "camlink.h"
#include "deadlines.h"
#include "quiet.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using camlink_deadlines::past;

constexpr int lead_byte_budget = 100;
// A dead line fails every read and write at once, so that the frame's time
// would pass in a storm of jumps: the reader gives up after this many.
constexpr int jump_limit = 100;
constexpr int write_frame_max = 1536;
// Length 0, ETX, and the checksum of those three bytes.
constexpr std::array<unsigned char, 5> closing_frame{link_stx, 0x00, 0x00, link_etx, 0xFC};
// STX and the two length bytes; the trailer and the checksum.
constexpr std::size_t frame_head = 3, frame_tail = 2, frame_most = frame_head + 65535 + frame_tail;
// Stray bytes a camera puts before or behind a sending, at the most.
constexpr std::size_t strays_most = 3;

// ---- The span: what the reader has read since it last knew where the
// camera stood (behind a frame it took, or a span it counted).

// Room for the frame a try reads and what the discard after it reads; a
// camera that goes on and on keeps its first and its last bytes, where a
// sending may begin and where one may end.
constexpr std::size_t span_head = frame_most + 2 * strays_most,
                      span_tail = frame_most + strays_most,
                      span_capacity = span_head + span_tail + 4096;
unsigned char span[span_capacity];
std::size_t span_length = 0;
bool span_gap = false; // bytes between span_head and the tail were lost

void span_reset()
{
    span_length = 0;
    span_gap = false;
}

void span_keep(const unsigned char *bytes, std::size_t n)
{
    while (n > 0) {
        if (span_length == span_capacity) {
            std::memmove(span + span_head, span + span_capacity - span_tail, span_tail);
            span_length = span_head + span_tail;
            span_gap = true;
        }
        std::size_t part = std::min(n, span_capacity - span_length);
        std::memcpy(span + span_length, bytes, part);
        span_length += part;
        bytes += part;
        n -= part;
    }
}

std::size_t length_at(std::size_t at)
{
    return std::size_t{span[at + 1]} << 8 | span[at + 2];
}

unsigned frame_checksum(std::uint32_t sum_of_length_data_and_trailer)
{
    return ~sum_of_length_data_and_trailer & 0xFFu;
}

// A frame of the span: at span[at], `length` data bytes.  `whole` when it
// begins with STX and ends in ETB or ETX, a frame to take; otherwise one the
// camera sent all the same, damaged at its start or its trailer.
struct span_frame {
    std::size_t at, length;
    bool whole;
};

// Whether span[at] begins a frame with its checksum right.  Without STX
// (`any_lead`: a damaged one) it must end in ETB or ETX.
bool frame_at(std::size_t at, bool any_lead, span_frame &f)
{
    if (at + frame_head + frame_tail > span_length)
        return false;
    bool stx = span[at] == link_stx;
    std::size_t length = length_at(at);
    if ((!stx && !any_lead) || at + frame_head + length + frame_tail > span_length)
        return false;
    unsigned trailer = span[at + frame_head + length];
    bool trailer_ok = trailer == link_etb || trailer == link_etx;
    if (!stx && !trailer_ok)
        return false;
    std::uint32_t sum = byte_sum(span + at + 1, static_cast<int>(length + 3));
    if (frame_checksum(sum) != span[at + frame_head + length + 1])
        return false;
    f = {at, length, stx && trailer_ok};
    return true;
}

// ---- What the camera still owes the reader, in the order it sends it:
// `copies` sendings of the frame accepted last (answers to NAKs sent
// before its ACK), then `asked` of the frame the reader waits for.  Up to
// `unsure` of them may have gone by already, unrecognised: bytes that were
// either a damaged sending or stray ones.
struct owed {
    int copies = 0, asked = 0, unsure = 0;
};

// At least `least` and at most `most` sendings went by.  false when more
// went by than were asked for: the camera is not the one the model knows.
bool went_by(owed &o, int least, int most)
{
    if (least > o.copies + o.asked)
        return false;
    int of_copies = std::min(least, o.copies);
    o.copies -= of_copies;
    o.asked -= least - of_copies;
    o.unsure = static_cast<int>(
        std::min<std::int64_t>(std::int64_t{o.unsure} + (most - least), o.copies + o.asked));
    return true;
}

// A whole frame came: a copy of the frame accepted last, the frame waited
// for, or either.  A frame that differs from the one accepted last is not
// its copy.
enum class frame_is { copy, waited_for, either };

frame_is identify(const owed &o, bool same_as_last)
{
    if (!same_as_last || o.copies == 0)
        return frame_is::waited_for;
    return o.unsure < o.copies ? frame_is::copy : frame_is::either;
}

// The frame waited for was taken: the sendings of it still to come are
// copies now.  None of the earlier copies can still come behind it.
void took_frame(owed &o)
{
    int left = std::max(o.asked - 1, 0);
    o.unsure = std::clamp(o.unsure - o.copies, 0, left);
    o.copies = left;
    o.asked = 0;
}

// Whether the camera surely still owes a sending of the frame waited for:
// then asking for it again would only bring one more.
bool surely_coming(const owed &o)
{
    return o.asked - std::max(0, o.unsure - o.copies) >= 1;
}

// ---- The reader

struct reader {
    unsigned char *buf = nullptr;
    int capacity = 0;
    int stored = 0;
    int last_at = 0, last_length = -1; // the frame accepted last, in buf; -1: none yet
    unsigned last_trailer = 0;
    owed camera;
    int budget = lead_byte_budget;
    int jumps = 0;
    bool armed = true;        // a failure asks again; cleared by a wrong trailer
    bool after_frame = false; // the span begins right behind a frame
    timespec frame_deadline{};
};

// How a frame's reading ends, and how each step of it does.
enum class step { again, more, last, gave_up };

// Every -1 of either transfer.  A caught signal that has arrived (one that
// ended no wait) ends the run instead, wherever the transfer stands,
// through the one failure rule (which then calls link_fail): never a plain
// -1.
int failed()
{
    link_recovery = 0;
    if (link_signal_arrived() != 0) {
        errno = EINTR;
        link_io_failure("readtty");
    }
    return -1;
}

step give_up()
{
    failed();
    return step::gave_up;
}

void show_count(int count)
{
    if (link_verbose)
        fprintf(stderr, "%6d\b\b\b\b\b\b", count);
}

void end_count()
{
    if (link_verbose)
        fprintf(stderr, "\n");
}

// A byte, and bytes, of the frame under way, kept in the span.
unsigned take_byte()
{
    auto b = static_cast<unsigned char>(link_recv_byte());
    span_keep(&b, 1);
    return b;
}

void take(std::size_t n)
{
    int stored;
    if (camlink_deadlines::read_counted(link_fd, span + span_length, static_cast<int>(n), stored) <
        0) {
        span_length += static_cast<std::size_t>(stored);
        link_io_failure("readtty");
    }
    span_length += n;
}

enum class tried { whole, wrong_trailer, wrong_checksum, wrong_lead };

// One sending, read as a frame from its lead byte: the frame, if it is
// one, is span[0] on.
tried try_sending()
{
    if (take_byte() != link_stx)
        return tried::wrong_lead;
    take_byte();
    take_byte();
    std::size_t length = length_at(0);
    take(length);
    unsigned trailer = take_byte();
    unsigned check = take_byte();
    if (frame_checksum(byte_sum(span + 1, static_cast<int>(length + 3))) != check)
        return tried::wrong_checksum;
    link_recovery = 0;
    return trailer == link_etx || trailer == link_etb ? tried::whole : tried::wrong_trailer;
}

bool same_as_last(const reader &r, const span_frame &f)
{
    return r.last_length == static_cast<int>(f.length) &&
           r.last_trailer == span[f.at + frame_head + f.length] &&
           std::memcmp(r.buf + r.last_at, span + f.at + frame_head, f.length) == 0;
}

// Takes the frame waited for into the buffer, if it fits.
bool store(reader &r, const span_frame &f)
{
    if (static_cast<int>(f.length) > r.capacity - r.stored)
        return false;
    std::memcpy(r.buf + r.stored, span + f.at + frame_head, f.length);
    r.last_at = r.stored;
    r.last_length = static_cast<int>(f.length);
    r.last_trailer = span[f.at + frame_head + f.length];
    r.stored += r.last_length;
    took_frame(r.camera);
    return true;
}

// The frame is taken: ACK, with the switch at 0.
step acknowledge(reader &r)
{
    link_recovery = 0;
    link_send_byte(link_ack);
    if (r.last_trailer == link_etx)
        return step::last;
    r.camera.asked = 1;
    return step::more;
}

// A whole frame, read from its lead byte or found in a span.  `took` is
// set once a frame of the span was taken: the camera sends the next one
// only once it is acknowledged, so whatever follows in the span can only
// be a copy of it.
step whole_frame(reader &r, const span_frame &f, bool &took)
{
    bool same = same_as_last(r, f);
    if (took)
        return same && went_by(r.camera, 1, 1) ? step::again : give_up();
    switch (identify(r.camera, same)) {
    case frame_is::copy: went_by(r.camera, 1, 1); return step::again;
    // Frames carry no number: the bytes cannot tell, and the reader does
    // not guess.
    case frame_is::either: return give_up();
    case frame_is::waited_for: break;
    }
    // One that does not fit gives the transfer up, the camera unanswered.
    if (!store(r, f))
        return give_up();
    took = true;
    return step::again;
}

// ---- What went by in a span

// A part of a span: a frame (`whole` when it is one to take), or a run of
// bytes without one.
struct span_part {
    std::size_t at, length;
    bool frame;
    bool whole;
};

constexpr std::size_t parts_most = 16;

struct span_parts {
    std::array<span_part, parts_most> part;
    std::size_t count = 0;
    bool frames = false;
};

void add_part(span_parts &p, std::size_t at, std::size_t length, bool frame, bool whole = false)
{
    if (length == 0 && !frame)
        return;
    if (p.count == parts_most) {
        // Too many to tell apart: the rest is one run.
        span_part &last = p.part[parts_most - 1];
        last = {last.at, at + length - last.at, false, false};
        return;
    }
    p.part[p.count++] = {at, length, frame, whole};
    p.frames = p.frames || frame;
}

// The sendings a span holds, in order.  Its frames are found where a
// sending may begin, behind the one before it and its stray bytes
// (damaged at its STX, a sending has none of its own), and where one may
// end: at the span's end, but for stray bytes behind it.  What lies
// between is runs.
span_parts parts_of_span(bool after_frame)
{
    span_parts p;
    const std::size_t forward_end = span_gap ? span_head : span_length;
    std::size_t pos = 0;
    for (bool behind = after_frame;; behind = true) {
        std::size_t room = behind ? strays_most : 0;
        span_frame f{};
        bool found = false;
        for (std::size_t at = pos; at <= pos + room + strays_most && !found; at++)
            found = at + frame_head + frame_tail <= forward_end &&
                    frame_at(at, at <= pos + room, f) &&
                    f.at + frame_head + f.length + frame_tail <= forward_end;
        if (!found)
            break;
        add_part(p, pos, f.at - pos, false);
        add_part(p, f.at, f.length, true, f.whole);
        pos = f.at + frame_head + f.length + frame_tail;
    }
    const std::size_t backward_from = span_gap ? std::max(pos, span_head) : pos;
    span_frame f{};
    bool found = false;
    for (std::size_t end = span_length; !found && end + strays_most >= span_length &&
                                        end >= backward_from + frame_head + frame_tail;
         end--)
        for (std::size_t at = backward_from; !found && at + frame_head + frame_tail <= end; at++)
            found = at + frame_head + length_at(at) + frame_tail == end && frame_at(at, true, f);
    if (found) {
        add_part(p, pos, f.at - pos, false);
        add_part(p, f.at, f.length, true, f.whole);
        pos = f.at + frame_head + f.length + frame_tail;
    }
    add_part(p, pos, span_length - pos, false);
    return p;
}

// How many sendings ended in a run.  A sending is a frame, at least its
// STX and length when it is cut short, or, in answer to DC2 or a NAK, a
// single byte other than STX; what a frame leaves behind it before the
// next sending is three stray bytes at most.  So a span that is one run
// holds a sending when it has more bytes than that, or begins right after
// the reader's question; a few bytes behind a frame hold none, but a frame
// cut short after its length.  Elsewhere none is sure, and a byte may be
// one.
struct sendings {
    int least, most;
};

sendings count_run(const span_parts &p, const span_part &run, bool after_frame)
{
    int most =
        span_gap ? INT_MAX / 2 : static_cast<int>(std::min<std::size_t>(run.length, INT_MAX / 2));
    if (p.frames || p.count != 1)
        return {0, most};
    if (!after_frame || span_gap || run.length > strays_most)
        return {1, most};
    return {0, run.length == frame_head && span[run.at] == link_stx ? 1 : 0};
}

// The sendings that ended in a part of a span: one for a frame.
sendings count_part(const span_parts &p, const span_part &part, bool after_frame)
{
    return part.frame ? sendings{1, 1} : count_run(p, part, after_frame);
}

// After a failure, a frame refused, or bytes that began no frame: reads
// the line until it is quiet, keeping what comes in the span, counts what
// went by and takes a whole frame found in it.  The camera answers every
// NAK with the frame it sent last, after what it is still sending, so
// that one asked for while bytes still came would come as a copy too
// many.  NAK is sent when the camera may owe no sending of the frame
// (`forced`: after a wait that failed, always).
step after_anomaly(reader &r, bool forced, bool wrong_lead)
{
    bool quiet =
        camlink_quiet::settle(camlink_quiet::frame_interval_ns(), r.frame_deadline, span_keep);
    // Nobody would read the repeat once the frame's time has passed.
    if (!quiet || past(r.frame_deadline))
        return give_up();
    span_parts p = parts_of_span(r.after_frame);
    bool took = false;
    int surely = 0;
    for (std::size_t i = 0; i < p.count; i++) {
        const span_part &part = p.part[i];
        const sendings n = count_part(p, part, r.after_frame);
        surely += n.least;
        step s = step::again;
        if (part.whole)
            s = whole_frame(r, {part.at, part.length, true}, took);
        else if (!went_by(r.camera, n.least, n.most))
            s = give_up();
        if (s != step::again)
            return s;
    }
    span_reset();
    r.after_frame = false;
    if (took)
        return acknowledge(r);
    if (forced || (surely > 0 && !surely_coming(r.camera))) {
        link_send_byte(link_nak);
        r.camera.asked++;
    }
    if (wrong_lead && --r.budget == 0)
        return give_up();
    return step::again;
}

// The frame a try read whole, from its lead byte.
step after_whole(reader &r)
{
    bool took = false;
    step s = whole_frame(r, {0, length_at(0), true}, took);
    span_reset();
    r.after_frame = true;
    if (s != step::again)
        return s;
    return took ? acknowledge(r) : step::again;
}

// A failure inside the frame came back to the jump point: the frame is
// asked for again, within the limit on such failures.
step resumed(reader &r)
{
    if (++r.jumps >= jump_limit)
        return give_up();
    return after_anomaly(r, true, false);
}

// One try at the frame: a sending read from its lead byte, and what comes
// of it.
step next_try(reader &r)
{
    // Whatever made the last try fail, the camera has had its time.
    if (past(r.frame_deadline))
        return give_up();
    link_recovery = r.armed ? 1 : 0;
    switch (try_sending()) {
    case tried::whole: return after_whole(r);
    case tried::wrong_checksum: return after_anomaly(r, false, false);
    case tried::wrong_lead: return after_anomaly(r, false, true);
    case tried::wrong_trailer:
        r.armed = false; // the wait that follows, unarmed, ends the run when it fails
        return after_anomaly(r, false, false);
    }
    return give_up();
}

// Tries until the frame is taken (more or last) or the call gives up.
step keep_trying(reader &r, step s)
{
    while (s == step::again)
        s = next_try(r);
    return s;
}

// One frame: from its request (DC2, or the ACK of the frame before) until
// it is taken or the call gives up.  The jump point is here, and this frame
// stays while every read and write of the frame runs below it; nothing of
// it changes after the jump point (what does lives in `r`, in memory).
step read_frame(reader &r)
{
    show_count(r.stored);
    r.frame_deadline = tty_deadline(block_frame_seconds);
    r.armed = true;
    span_reset();
    link_recovery = 1;
    if (setjmp(link_jump) != 0)
        return keep_trying(r, resumed(r));
    return keep_trying(r, step::again);
}

// Waits up to `deadline` for the camera's next bytes, kept in the span:
// false when none come (or the line fails).
bool await_bytes(const timespec &deadline)
{
    std::array<unsigned char, 256> buf;
    ssize_t got = camlink_deadlines::read_within(link_fd, buf.data(), buf.size(), deadline);
    if (got < 0 && errno == EINTR)
        link_io_failure("readtty");
    if (got <= 0)
        return false;
    span_keep(buf.data(), static_cast<std::size_t>(got));
    return true;
}

// The last frame is taken.  The copies of it the camera still owes (it was
// asked for again while the camera was late) are read and dropped, so that
// none is taken for the answer to what the program asks next; one that may
// be owed is waited for as long as the camera may be late.
void read_owed_copies(reader &r)
{
    span_reset();
    bool after_frame = true;
    constexpr std::int64_t late_ns = std::int64_t{block_late_seconds} * 1'000'000'000;
    // kept named: as temporaries they gave block.o, under the sanitizers, an
    // exception personality, a global name the archive must not carry.
    timespec until = camlink_deadlines::after(camlink_deadlines::now(), late_ns);
    while (r.camera.copies > 0 && await_bytes(until)) {
        until = camlink_deadlines::after(camlink_deadlines::now(), late_ns);
        camlink_quiet::settle(camlink_quiet::frame_interval_ns(), until, span_keep);
        until = camlink_deadlines::after(camlink_deadlines::now(), late_ns);
        const span_parts p = parts_of_span(after_frame);
        for (std::size_t i = 0; i < p.count; i++) {
            const span_part &part = p.part[i];
            const sendings n = count_part(p, part, after_frame);
            // Only copies can come now: anything else ends the wait.
            bool copy = !part.whole || same_as_last(r, {part.at, part.length, true});
            if (!copy || !went_by(r.camera, n.least, n.most))
                return;
        }
        span_reset();
        after_frame = false;
    }
}

} // namespace

int block_read(unsigned char *buf, int capacity)
{
    reader r;
    r.buf = buf;
    r.capacity = capacity;
    // Whatever the camera still sends of an earlier exchange must not be
    // read as the first frame.
    if (!camlink_quiet::settle_reply())
        return failed();
    link_send_byte(link_dc2);
    r.camera.asked = 1;
    step s;
    while ((s = read_frame(r)) == step::more)
        r.after_frame = true;
    if (s == step::gave_up)
        return -1; // give_up has taken a signal
    end_count();
    read_owed_copies(r);
    return r.stored;
}

int block_write(const unsigned char *data, int len)
{
    int sent = 0;
    // Before the last byte of each frame, what the camera sent behind its
    // answer to the frame before (a second ACK, stray bytes) is thrown
    // away: only an answer to this frame may be read as its answer.
    auto send_frame = [](const unsigned char *head, int n, unsigned char last) {
        for (int i = 0; i < n; i++)
            link_send_byte(head[i]);
        if (!camlink_quiet::settle_reply())
            return false;
        link_send_byte(last);
        return link_recv_byte() == link_ack;
    };
    while (sent < len) {
        show_count(sent);
        int n = len - sent < write_frame_max ? len - sent : write_frame_max;
        auto high = static_cast<unsigned char>(n >> 8), low = static_cast<unsigned char>(n);
        link_send_byte(link_stx);
        link_send_byte(high);
        link_send_byte(low);
        link_send(data + sent, n);
        const unsigned char trailer = link_etb;
        auto check = static_cast<unsigned char>(
            frame_checksum(high + low + byte_sum(data + sent, n) + link_etb));
        sent += n;
        if (!send_frame(&trailer, 1, check))
            return failed();
    }
    show_count(sent);
    if (!send_frame(closing_frame.data(), 4, closing_frame[4]))
        return failed();
    end_count();
    return sent;
}
