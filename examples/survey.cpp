// survey FILE...: how many areas each QV10 camera file has.  The reader
// ends its process on a broken file, and reads one input a process: each
// file is read in a child process, so that the survey keeps control and
// goes on with the next file.  Status 1 when a file could not be read.
#include <camkit/camfile.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// In the child: the file's area count.  A broken file ends the child, with
// the reader's message.  The child ends with _exit, as the reader does
// once told to: exit would run the parent's atexit handlers and write
// what the parent had left in its stdio buffers a second time.
[[noreturn]] static void count_areas(const char *path)
{
    cam_exit = _exit;
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        perror(path);
        _exit(1);
    }
    if (cam_read_directory(fd) == 0) {
        fprintf(stderr, "%s: not a camera file\n", path);
        _exit(1);
    }
    printf("%s: %d areas\n", path, cam_area_count);
    fflush(stdout); // the child's own line: _exit writes no buffer
    _exit(0);
}

int main(int argc, char **argv)
{
    int failed = 0;
    for (int i = 1; i < argc; i++) {
        fflush(stdout); // the parent's lines first, and none left for the child to write
        pid_t child = fork();
        if (child < 0) {
            perror("fork");
            return 1;
        }
        if (child == 0)
            count_areas(argv[i]);
        int status;
        if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            printf("%s: not read\n", argv[i]);
            failed = 1;
        }
    }
    return failed;
}
