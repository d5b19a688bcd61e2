// camsim: run a program against the simulated camera.
//
//   camsim [options] -- program args...
//
// "{tty}" in the arguments stands for the camera's line (a pseudo-terminal
// whose modem lines are emulated).  Afterwards camsim prints, on standard
// error, the program's exit status, its wall and CPU time, the time the
// camera spent pacing its own bytes, and what the camera saw.
#include "camsim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qvtest;

namespace {

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: camsim [--pictures N] [--battery N] [--silent] [--nak-all]\n"
                    "              [--pace-us N] [--quiet] -- program args...\n");
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    camera_config config;
    bool quiet = false;
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
        std::string opt = argv[i];
        auto value = [&]() {
            if (i + 1 >= argc)
                usage();
            return atoi(argv[++i]);
        };
        if (opt == "--pictures")
            config.pictures = value();
        else if (opt == "--battery")
            config.battery = value();
        else if (opt == "--pace-us")
            config.byte_pace_us = static_cast<unsigned>(value());
        else if (opt == "--silent")
            config.silent = true;
        else if (opt == "--nak-all")
            config.nak_enquiries = -1;
        else if (opt == "--quiet")
            quiet = true;
        else
            usage();
    }
    if (i + 1 >= argc)
        usage();

    camera cam = camera_start(config);
    std::vector<std::string> args;
    for (int k = i + 1; k < argc; k++) {
        std::string a = argv[k];
        if (auto at = a.find("{tty}"); at != std::string::npos)
            a.replace(at, 5, cam.slave_path);
        args.push_back(a);
    }

    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(cam.slave);
        setenv("LD_PRELOAD", QV_MODEM_LIB, 1);
        std::vector<char *> cargs;
        for (auto &a : args)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execvp(cargs[0], cargs.data());
        perror(cargs[0]);
        _exit(127);
    }
    int status = 0;
    rusage usage_of_child{};
    wait4(pid, &status, 0, &usage_of_child);
    double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    camera_record rec = camera_stop(cam);

    double cpu_ms = (usage_of_child.ru_utime.tv_sec + usage_of_child.ru_stime.tv_sec) * 1e3 +
                    (usage_of_child.ru_utime.tv_usec + usage_of_child.ru_stime.tv_usec) / 1e3;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(stderr, "exit status %d; wall %.1f ms, cpu %.1f ms; camera pacing %.1f ms\n", code,
            wall_ms, cpu_ms, rec.bytes_sent * config.byte_pace_us / 1e3);
    if (!quiet)
        fprintf(stderr, "what the camera saw:\n%s", rec.transcript.c_str());
    return code;
}
