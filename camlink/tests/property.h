// What the link's property tests share: calls run in a child process on a
// camera, so that the library's hook can end them, a shard's share of the
// seeds, and the report of a seed that broke the property.
#pragma once

#include "bytes.h"
#include "camlink.h"
#include "camsim.h"
#include "io.h"
#include "seeds.h"

#include <gtest/gtest.h>

#include <iostream>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <termios.h>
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

// What a run on a camera came to: the child's run and the camera's record.
struct camera_run {
    child_run child;
    camsim::camera_record camera;
};

// Runs body(fd) as in_child does, on the line to a camera as `config`
// has it, set up at `speed`, and then stops the camera.  When the child
// cannot be run, the camera is abandoned and a failure added, `what`
// first: nullopt.
template <typename Body>
std::optional<camera_run> on_camera(const camsim::camera_config &config, speed_t speed,
                                    const std::string &what, Body body)
{
    camsim::camera cam = camsim::camera_start(config);
    child_run c;
    try {
        c = in_child([&](int fd) {
            link_set_fd(cam.slave);
            if (tty_setup(cam.slave, speed) < 0)
                _exit(2);
            body(fd);
        });
    } catch (const std::exception &e) {
        camsim::camera_abandon(cam);
        ADD_FAILURE() << what << ": " << e.what();
        return std::nullopt;
    }
    return camera_run{c, camsim::camera_stop(cam)};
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

// The property tests' seeds: 0 to 95, in shards side by side, unless the
// test's variables say otherwise.
constexpr int shards = 8;
constexpr int seeds_a_shard = 12;

inline camkit_test::seed_range property_seeds(const char *count_name, const char *seed_name)
{
    return camkit_test::seeds_to_run(count_name, seed_name, 0, shards * seeds_a_shard);
}

// A camera that lies within the link's model, its faults in every
// exchange and transfer, drawn from the seed.
inline camsim::camera_config model_camera(std::uint64_t seed)
{
    camsim::camera_config c = camsim::chaos_camera(seed);
    c.chaos_focus = "";
    c.chaos_in_model = true;
    return c;
}

// The numbers a seed's plan is drawn from, each below n: its own part of
// the seed's stream, from `stream` on.
struct plan_draws {
    std::uint64_t seed, stream, next = 0;
    std::uint64_t operator()(std::uint64_t n)
    {
        return camsim::chaos_number(seed, stream + next++) % n;
    }
};

// A shard's test is named for it: shard0, shard1, ...
inline std::string shard_name(const ::testing::TestParamInfo<int> &info)
{
    return "shard" + std::to_string(info.param);
}

// Runs check on each seed of shard `shard`'s share of `range`, having said
// which they are.  Flushed first: a child that ends through the hook runs
// exit, which would write what is buffered again.
template <typename Check>
void run_share(const camkit_test::seed_range &range, int shard, Check check)
{
    std::cout << range.announce(shard, shards) << std::flush;
    for (std::uint64_t seed : range.share(shard, shards))
        check(seed);
}

// A seed that broke the property: what it was and what broke, what the
// library said and the camera did, and the line that runs it again.
inline void report_broken(const std::string &what, const std::string &broken,
                          const std::string &messages, const camsim::camera_record &r,
                          const std::string &again)
{
    ADD_FAILURE() << what << broken << "\nthe library said:\n"
                  << messages << "the camera:\n"
                  << r.summary << "transcript:\n"
                  << r.transcript << "again: " << again;
}
