/* Preloaded into programs under test, to reach what a test cannot arrange
 * from outside:
 *   CAMKIT_FAIL_CALL=setreuid|setregid|setresuid|setresgid|tcsetattr|capset
 *       that call fails
 *       (EPERM, or EINVAL for tcsetattr); only from the nth call on when
 *       CAMKIT_FAIL_AFTER=n-1 is set too (counting the calls of that
 *       function)
 *   CAMKIT_REDIRECT=FROM=TO  an open of the path FROM opens TO instead, so
 *       that a built-in device path can be pointed at a pseudo-terminal
 *   CAMKIT_OPEN_LOG=path  append each path the program opens (as it named
 *       it) to this file, one a line */
#define _GNU_SOURCE
#include "preload.h"

#include <errno.h>
#include <linux/capability.h>
#include <stdlib.h>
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

/* An id change that fails with EPERM when asked to: `params` as declared,
 * `types` alone, `args` as passed on. */
#define FORWARD(name, params, types, args)                                                         \
    int name params                                                                                \
    {                                                                                              \
        static int(*real) types;                                                                   \
        if (should_fail(#name)) {                                                                  \
            errno = EPERM;                                                                         \
            return -1;                                                                             \
        }                                                                                          \
        PRELOAD_NEXT(real, #name);                                                                 \
        return real args;                                                                          \
    }

FORWARD(setreuid, (uid_t r, uid_t e), (uid_t, uid_t), (r, e))
FORWARD(setregid, (gid_t r, gid_t e), (gid_t, gid_t), (r, e))
FORWARD(setresuid, (uid_t r, uid_t e, uid_t s), (uid_t, uid_t, uid_t), (r, e, s))
FORWARD(setresgid, (gid_t r, gid_t e, gid_t s), (gid_t, gid_t, gid_t), (r, e, s))

int tcsetattr(int fd, int when, const struct termios *t)
{
    static int (*real)(int, int, const struct termios *);
    if (should_fail("tcsetattr")) {
        errno = EINVAL;
        return -1;
    }
    PRELOAD_NEXT(real, "tcsetattr");
    return real(fd, when, t);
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

static void log_open(const char *path)
{
    const char *log = getenv("CAMKIT_OPEN_LOG");
    if (log == NULL || *log == '\0')
        return;
    static preload_open_fn real_open;
    PRELOAD_NEXT(real_open, "open");
    int fd = real_open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    size_t n = strlen(path);
    if (write(fd, path, n) < 0 || write(fd, "\n", 1) < 0) {
        /* nothing to do: the test will miss the line */
    }
    close(fd);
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
    return real(redirected(path), flags, mode);
}

PRELOAD_OPEN(open, open_redirected)
PRELOAD_OPEN(open64, open_redirected)
