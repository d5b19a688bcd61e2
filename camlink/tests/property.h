// What the link's property tests share: a call run in a child process, so
// that the library's hook can end it.
#pragma once

#include "bytes.h"
#include "io.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// What a call in a child process came to: what it wrote to its pipe as
// it went, what the library said, and whether the library's hook ended it
// (link_fixture.h's link_fail exits with 101).
struct child_run {
    rig::bytes out;
    std::string messages;
    bool hook = false;
};

// Runs body(fd) in a child process, fd its pipe, its standard error
// captured.  The body ends the child (_exit 0) when it has written all it
// had to; any other end, but the hook's, throws.
template <typename Body> child_run in_child(Body body)
{
    int out_pipe[2], err_pipe[2];
    if (pipe(out_pipe) < 0 || pipe(err_pipe) < 0)
        throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        dup2(err_pipe[1], 2);
        body(out_pipe[1]);
        _exit(0);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    child_run r;
    r.out = rig::read_to_end(out_pipe[0]);
    r.messages = rig::text(rig::read_to_end(err_pipe[0]));
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.hook = WIFEXITED(status) && WEXITSTATUS(status) == 101;
    if (!r.hook && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        throw std::runtime_error("the call's process ended with status " + std::to_string(status) +
                                 ": " + r.messages);
    return r;
}

// Ints written one after another through a child's pipe, read back.
inline bool write_ints(int fd, std::initializer_list<int> values)
{
    for (int v : values)
        if (!rig::write_all(fd, rig::bytes(reinterpret_cast<const unsigned char *>(&v),
                                           reinterpret_cast<const unsigned char *>(&v) + sizeof v)))
            return false;
    return true;
}

inline int int_at(const rig::bytes &b, std::size_t index)
{
    int v;
    std::memcpy(&v, b.data() + index * sizeof v, sizeof v);
    return v;
}

inline std::size_t ints_in(const rig::bytes &b)
{
    return b.size() / sizeof(int);
}
