/* What the libraries preloaded into programs under test share: reaching
 * the next definition of a function they stand in for, and standing in
 * for open and open64. */
#ifndef CAMSIM_PRELOAD_H
#define CAMSIM_PRELOAD_H

#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>

/* Points `fn` at the next definition of `name` (the C library's, or another
 * preloaded library's) the first time it is needed.  POSIX lets dlsym's
 * result be used as a function pointer. */
#define PRELOAD_NEXT(fn, name)                                                                     \
    do {                                                                                           \
        if ((fn) == NULL) {                                                                        \
            void *sym_ = dlsym(RTLD_NEXT, name);                                                   \
            memcpy(&(fn), &sym_, sizeof(fn));                                                      \
        }                                                                                          \
    } while (0)

typedef int (*preload_open_fn)(const char *path, int flags, ...);

/* Defines `name` (open or open64): the mode is read as open(2) reads it,
 * and `wrap(real, path, flags, mode)` does the open, `real` being the next
 * definition of `name`. */
#define PRELOAD_OPEN(name, wrap)                                                                   \
    int name(const char *path, int flags, ...)                                                     \
    {                                                                                              \
        static preload_open_fn real;                                                               \
        PRELOAD_NEXT(real, #name);                                                                 \
        mode_t mode = 0;                                                                           \
        if (flags & (O_CREAT | O_TMPFILE)) {                                                       \
            va_list ap;                                                                            \
            va_start(ap, flags);                                                                   \
            mode = va_arg(ap, mode_t);                                                             \
            va_end(ap);                                                                            \
        }                                                                                          \
        return wrap(real, path, flags, mode);                                                      \
    }

#endif
