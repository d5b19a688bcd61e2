/* Preloaded into programs under test (or linked into one that the loader
 * would not preload it into: a set-group-id program), to reach what a test
 * cannot arrange from outside:
 *   CAMKIT_FAIL_CALL=setreuid|setregid|setresuid|setresgid|tcsetattr|capset
 *       that call fails
 *       (EPERM, or EINVAL for tcsetattr); only from the nth call on when
 *       CAMKIT_FAIL_AFTER=n-1 is set too (counting the calls of that
 *       function)
 *   CAMKIT_FAIL_CALL=malloc  linked in alone (testhooks_static): the
 *       program's own mallocs fail (ENOMEM), not the C library's
 *   CAMKIT_HOLD_CALL=open|read|getopt|tcsetattr|setreuid|setregid|setresuid|setresgid
 *   CAMKIT_HOLD_FIFO=path
 *       the program stands still in that call (after an open, a read or a
 *       getopt has been made, before any other) until the test lets it go
 *       through the hold point at path (hold.h); only at the nth call when
 *       CAMKIT_HOLD_AFTER=n-1 is set too.  (The C library's own reads, for
 *       its streams, do not count.)
 *   CAMKIT_REDIRECT=FROM=TO  an open of the path FROM opens TO instead, so
 *       that a built-in device path can be pointed at a pseudo-terminal
 *   CAMKIT_OPEN_LOG=path  append each path the program opens (as it named
 *       it) to this file, one a line
 *   CAMKIT_ID_LOG=path  append a line to this file for each id change, each
 *       open, each flock and tcsetattr (the claim of a line and its set-up)
 *       and the exit, with the group and user ids (real, effective, saved)
 *       then in force: "setregid: gids 20 1000 1000 uids 0 0 0",
 *       "open /dev/ttyS0: ...", "flock: ...", "exit: ..." */
#define _GNU_SOURCE
#include "hold.h"
#include "preload.h"

#include <errno.h>
#include <limits.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

static int should_fail(const char *name)
{
    static int calls;
    const char *which = getenv("CAMKIT_FAIL_CALL");
    if (which == NULL || strcmp(which, name) != 0)
        return 0;
    const char *after = getenv("CAMKIT_FAIL_AFTER");
    return calls++ >= (after ? atoi(after) : 0);
}

static void hold_at(const char *name)
{
    static int calls;
    const char *which = getenv("CAMKIT_HOLD_CALL");
    const char *fifo = getenv("CAMKIT_HOLD_FIFO");
    if (which == NULL || fifo == NULL || strcmp(which, name) != 0)
        return;
    const char *after = getenv("CAMKIT_HOLD_AFTER");
    if (calls++ == (after ? atoi(after) : 0))
        hold_until_released(fifo);
}

/* Appends `line` to the file that the environment variable `log_var`
 * names, if it names one: past any preloaded open, errno left as it was. */
static void append_to_log(const char *log_var, const char *line)
{
    const char *log = getenv(log_var);
    if (log == NULL || *log == '\0')
        return;
    int saved = errno;
    int fd =
        (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, strlen(line)) < 0) {
            /* nothing to do: the test will miss the line */
        }
        close(fd);
    }
    errno = saved;
}

/* A line of the id log: `event` and the ids in force. */
static void log_ids(const char *event, const char *detail)
{
    gid_t rg, eg, sg;
    uid_t ru, eu, su;
    int saved = errno;
    getresgid(&rg, &eg, &sg);
    getresuid(&ru, &eu, &su);
    errno = saved;
    char line[PATH_MAX + 128];
    snprintf(line, sizeof line, "%s%s%s: gids %u %u %u uids %u %u %u\n", event, detail ? " " : "",
             detail ? detail : "", rg, eg, sg, ru, eu, su);
    append_to_log("CAMKIT_ID_LOG", line);
}

__attribute__((destructor)) static void log_exit(void)
{
    log_ids("exit", NULL);
}

/* An id change that can be held and fails with EPERM when asked to:
 * `params` as declared, `types` alone, `args` as passed on. */
#define FORWARD(name, params, types, args)                                                         \
    int name params                                                                                \
    {                                                                                              \
        static int(*real) types;                                                                   \
        hold_at(#name);                                                                            \
        if (should_fail(#name)) {                                                                  \
            errno = EPERM;                                                                         \
            return -1;                                                                             \
        }                                                                                          \
        PRELOAD_NEXT(real, #name);                                                                 \
        int result = real args;                                                                    \
        log_ids(#name, NULL);                                                                      \
        return result;                                                                             \
    }

FORWARD(setreuid, (uid_t r, uid_t e), (uid_t, uid_t), (r, e))
FORWARD(setregid, (gid_t r, gid_t e), (gid_t, gid_t), (r, e))
FORWARD(setresuid, (uid_t r, uid_t e, uid_t s), (uid_t, uid_t, uid_t), (r, e, s))
FORWARD(setresgid, (gid_t r, gid_t e, gid_t s), (gid_t, gid_t, gid_t), (r, e, s))

int tcsetattr(int fd, int when, const struct termios *t)
{
    static int (*real)(int, int, const struct termios *);
    hold_at("tcsetattr");
    if (should_fail("tcsetattr")) {
        errno = EINVAL;
        return -1;
    }
    PRELOAD_NEXT(real, "tcsetattr");
    log_ids("tcsetattr", NULL);
    return real(fd, when, t);
}

int flock(int fd, int operation)
{
    static int (*real)(int, int);
    PRELOAD_NEXT(real, "flock");
    log_ids("flock", NULL);
    return real(fd, operation);
}

int capset(cap_user_header_t header, const cap_user_data_t data)
{
    static int (*real)(cap_user_header_t, const cap_user_data_t);
    if (should_fail("capset")) {
        errno = EPERM;
        return -1;
    }
    PRELOAD_NEXT(real, "capset");
    return real(header, data);
}

ssize_t read(int fd, void *buf, size_t n)
{
    static ssize_t (*real)(int, void *, size_t);
    PRELOAD_NEXT(real, "read");
    ssize_t r = real(fd, buf, n);
    int saved = errno;
    hold_at("read");
    errno = saved;
    return r;
}

#ifdef CAMKIT_WRAP_MALLOC
/* The program is linked with --wrap=malloc: its own calls come here, and
 * the C library's and the loader's do not. */
void *__real_malloc(size_t size);

void *__wrap_malloc(size_t size)
{
    if (should_fail("malloc")) {
        errno = ENOMEM;
        return NULL;
    }
    return __real_malloc(size);
}
#endif

int getopt(int argc, char *const argv[], const char *optstring)
{
    static int (*real)(int, char *const[], const char *);
    PRELOAD_NEXT(real, "getopt");
    int r = real(argc, argv, optstring);
    hold_at("getopt");
    return r;
}

static void log_open(const char *path)
{
    char line[PATH_MAX + 2];
    snprintf(line, sizeof line, "%s\n", path);
    append_to_log("CAMKIT_OPEN_LOG", line);
}

/* The path to open instead of `path`: itself unless redirected. */
static const char *redirected(const char *path)
{
    const char *rule = getenv("CAMKIT_REDIRECT");
    const char *eq = rule ? strchr(rule, '=') : NULL;
    if (eq == NULL || strlen(path) != (size_t)(eq - rule) || memcmp(path, rule, strlen(path)) != 0)
        return path;
    return eq + 1;
}

static int open_redirected(preload_open_fn real, const char *path, int flags, mode_t mode)
{
    log_open(path);
    int fd = real(redirected(path), flags, mode);
    int saved = errno;
    log_ids("open", path);
    hold_at("open");
    errno = saved;
    return fd;
}

PRELOAD_OPEN(open, open_redirected)
PRELOAD_OPEN(open64, open_redirected)
