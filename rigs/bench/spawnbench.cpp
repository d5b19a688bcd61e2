// spawnbench RUNS ARGS-FILE PROGRAM...: starts each program RUNS times with
// the words of ARGS-FILE (one a line) as its arguments, waits for it, and
// prints the mean wall time of a run of each, in seconds, one a line.
// Command lines too long for a shell or for hyperfine's own argument.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: spawnbench runs args-file program...\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    std::vector<std::string> words;
    std::ifstream in(argv[2]);
    for (std::string w; std::getline(in, w);)
        words.push_back(w);
    for (int p = 3; p < argc; p++) {
        std::vector<char *> args{argv[p]};
        for (auto &w : words)
            args.push_back(w.data());
        args.push_back(nullptr);
        double total = 0;
        for (int r = -2; r < runs; r++) { // two warm-up runs
            auto start = std::chrono::steady_clock::now();
            pid_t pid = fork();
            if (pid == 0) {
                execv(argv[p], args.data());
                _exit(127);
            }
            int status;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "spawnbench: %s failed\n", argv[p]);
                return 1;
            }
            if (r >= 0)
                total +=
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        printf("%.6f\n", total / runs);
    }
    return 0;
}
