// The simulator's record: files in the camera's folder, written as things
// happen (the simulator may be killed at any moment), and read back into a
// camera_record once it has ended.  Both sides are here, file by file:
//   seen, sent, received  the bytes the camera received and sent, and the
//                         data of the frames it accepted
//   transcript, summary   the exchanges byte by byte, and in words
//   faults                one line a chaos fault: "kind own-bytes stage letters"
//   pictures, deleted     the pictures left, and how many "DD" deleted
//   own-bytes, own-bytes-before-level  see camera_record::own_bytes_before_level
#include "io.h"
#include "sim.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace camsim {

namespace sim {

namespace {

std::string folder;
int seen_fd = -1, sent_fd = -1, received_fd = -1, transcript_fd = -1, summary_fd = -1,
    faults_fd = -1;
std::string pending_note, pending_summary;
bool own_bytes = false, level_settled = false;

int open_record(const char *name, int flags = O_APPEND)
{
    int f = open(record_file(name).c_str(), O_WRONLY | O_CREAT | flags, 0644);
    if (f < 0)
        _exit(3);
    return f;
}

void append(int f, std::span<const unsigned char> b)
{
    if (!rig::write_all(f, b))
        _exit(3);
}

// Every line of the record prints: a byte that does not (letters the host
// garbled, say) is escaped.
void append_line(int f, const std::string &line)
{
    append(f, rig::to_bytes(rig::printable(line) + "\n"));
}

// A fact in a file of its own.
void set_fact(const char *name, const std::string &value)
{
    int f = open_record(name, O_TRUNC);
    append_line(f, value);
    close(f);
}

} // namespace

std::string record_file(const char *name)
{
    return folder + "/" + name;
}

void record_open(const std::string &dir)
{
    folder = dir;
    seen_fd = open_record("seen");
    sent_fd = open_record("sent");
    received_fd = open_record("received");
    transcript_fd = open_record("transcript");
    summary_fd = open_record("summary");
    faults_fd = open_record("faults");
    record_pictures(sim.cfg.pictures);
}

void record_seen(unsigned char b)
{
    append(seen_fd, std::span(&b, 1));
}

void record_sent(std::span<const unsigned char> b)
{
    append(sent_fd, b);
}

void record_received(std::span<const unsigned char> b)
{
    append(received_fd, b);
}

void note(const std::string &line)
{
    append_line(transcript_fd, line);
}

void say(const std::string &line)
{
    append_line(summary_fd, line);
}

void note_part(const std::string &part)
{
    pending_note += part;
}

void note_end(const std::string &last)
{
    note(pending_note + last);
    pending_note.clear();
    pending_summary.clear();
}

void unfinished(const std::string &words)
{
    pending_summary = words;
}

void record_line_closed()
{
    if (!pending_note.empty())
        note(pending_note + "; the line closed");
    if (!pending_summary.empty())
        say(pending_summary);
    pending_note.clear();
    pending_summary.clear();
}

void record_fault(const injected_fault &f)
{
    append_line(faults_fd, std::to_string(static_cast<int>(f.kind)) + " " +
                               std::to_string(f.own_bytes) + " " +
                               std::to_string(static_cast<int>(f.stage)) + " " + f.letters);
}

void record_pictures(int pictures)
{
    set_fact("pictures", std::to_string(pictures));
}

void record_deleted(int deleted)
{
    set_fact("deleted", std::to_string(deleted));
}

void record_own_bytes()
{
    if (!own_bytes)
        set_fact("own-bytes", "1");
    own_bytes = true;
}

// Whether the host may have taken a byte of the camera's own for the
// battery level: decided when the level goes out, or, if it never does,
// when the host goes on to "DD".
void settle_level_doubt()
{
    if (level_settled)
        return;
    level_settled = true;
    set_fact("own-bytes-before-level", own_bytes ? "1" : "0");
}

} // namespace sim

namespace {

// One line a fault, its fields parted by single spaces: "kind own-bytes
// stage letters", the letters empty for an enquiry.  The letters are the
// rest of the line, whatever they hold.
std::vector<injected_fault> read_faults(const std::string &text)
{
    std::vector<injected_fault> faults;
    for (std::size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos;
         pos = end + 1) {
        std::string line = text.substr(pos, end - pos);
        std::size_t fields[3] = {};
        std::size_t at = 0;
        for (auto &field : fields) {
            std::size_t space = std::min(line.find(' ', at), line.size());
            field = std::strtoull(line.c_str() + at, nullptr, 10);
            at = std::min(space + 1, line.size());
        }
        faults.push_back({static_cast<chaos_fault>(fields[0]), fields[1],
                          static_cast<reply_to>(fields[2]), line.substr(at)});
    }
    return faults;
}

// Never settled: the camera lost track of the host, which it does only
// once bytes of its own are on the line.
bool read_level_doubt(const std::string &dir)
{
    std::string settled = rig::read_text(dir + "/own-bytes-before-level");
    return settled.empty() ? std::filesystem::exists(dir + "/own-bytes") : settled == "1\n";
}

} // namespace

camera_record read_record(const std::string &dir)
{
    camera_record r;
    r.seen = rig::read_file(dir + "/seen");
    r.sent = rig::read_file(dir + "/sent");
    r.received = rig::read_file(dir + "/received");
    r.transcript = rig::read_text(dir + "/transcript");
    r.summary = rig::read_text(dir + "/summary");
    r.pictures_left = atoi(rig::read_text(dir + "/pictures").c_str());
    r.deleted = std::filesystem::exists(dir + "/deleted");
    r.own_bytes_before_level = read_level_doubt(dir);
    r.faults = read_faults(rig::read_text(dir + "/faults"));
    return r;
}

} // namespace camsim
