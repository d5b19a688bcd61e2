/*
 * Makes a root folder on first use and hands out numbered subfolders of it, with an exit handler
 * to remove the whole tree. Files written for a test go into such a subfolder. Copies meant for
 * other users go to a second folder directly under /tmp, with its own owner and exit handler.
 */
#include "tempdir.h"

#include "io.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rig {

namespace {

std::string temp_root;
pid_t temp_owner = 0;

// Only the process that made the folder removes it: forked children
// (death tests among them) may run exit handlers too.
void remove_temp_root()
{
    if (!temp_root.empty() && getpid() == temp_owner) {
        std::error_code ec;
        std::filesystem::remove_all(temp_root, ec);
    }
}

} // namespace

std::string make_temp_dir(const std::string &name)
{
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + name + ".XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        fail("mkdtemp");
    return buf.data();
}

std::string temp_dir()
{
    if (temp_root.empty()) {
        temp_root = make_temp_dir("camkit_test");
        temp_owner = getpid();
        atexit(remove_temp_root);
    }
    static int serial = 0;
    // A forked child inherits both the root and the serial, so the pid keeps its folders apart
    // from its parent's.
    std::string dir = temp_root + "/" + std::to_string(getpid()) + "." + std::to_string(serial++);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string shared_copy(const std::string &path)
{
    static std::string dir;
    static pid_t owner = 0;
    // A forked child makes a folder of its own, since the inherited one goes when the parent
    // exits.
    if (dir.empty() || owner != getpid()) {
        char templ[] = "/tmp/camkit_shared.XXXXXX";
        // mkdtemp makes the folder with mode 0700, closed to other users; 0755 lets them in.
        if (mkdtemp(templ) == nullptr || chmod(templ, 0755) < 0)
            fail("mkdtemp");
        dir = templ;
        owner = getpid();
        atexit([] {
            if (getpid() == owner) {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        });
    }
    std::string copy = dir + "/" + std::filesystem::path(path).filename().string();
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    return copy;
}

std::string write_temp_file(const std::string &name, const bytes &data)
{
    std::string path = temp_dir() + "/" + name;
    if (!write_file(path, data))
        fail("write " + path);
    return path;
}

} // namespace rig
