/* For tests: make id changes fail.  Preloaded with CAMKIT_FAIL_ID_CALL set to
 * "setreuid" or "setregid", that call fails with EPERM; the nth call only
 * when CAMKIT_FAIL_ID_AFTER=n-1 is set too (counting calls of that function). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

/* Decides for one call of `name` whether it fails. Without CAMKIT_FAIL_ID_CALL, or when it names
   the other function, calls pass and are not counted. */
static int should_fail(const char *name)
{
    static int calls;
    const char *which = getenv("CAMKIT_FAIL_ID_CALL");
    if (which == NULL || strcmp(which, name) != 0)
        return 0;
    const char *after = getenv("CAMKIT_FAIL_ID_AFTER");
    /* Compared before the increment: with 2, counts 0 and 1 pass, and the third call and those
       after it fail. Unset means 0, so the first call already fails. */
    return calls++ >= (after ? atoi(after) : 0);
}

/* Defines a function under the library's own name. RTLD_NEXT finds the next definition after this
   one, looked up once and kept per function; memcpy moves the pointer because ISO C has no
   conversion from void * to a function pointer. */
#define FORWARD(name, type)                                                                        \
    int name(type r, type e)                                                                       \
    {                                                                                              \
        static int (*real)(type, type);                                                            \
        if (should_fail(#name)) {                                                                  \
            errno = EPERM;                                                                         \
            return -1;                                                                             \
        }                                                                                          \
        if (real == NULL) {                                                                        \
            void *sym = dlsym(RTLD_NEXT, #name);                                                   \
            memcpy(&real, &sym, sizeof real);                                                      \
        }                                                                                          \
        return real(r, e);                                                                         \
    }

FORWARD(setreuid, uid_t)
FORWARD(setregid, gid_t)
