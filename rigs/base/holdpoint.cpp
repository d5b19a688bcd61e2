#include "holdpoint.h"

#include "io.h"
#include "process.h"
#include "tempdir.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rig {

hold_point::hold_point() : fifo(temp_dir() + "/hold")
{
    if (mkfifo(fifo.c_str(), 0600) < 0)
        fail("mkfifo " + fifo);
}

hold_point::~hold_point()
{
    release();
}

bool hold_point::reached(int timeout_s)
{
    // An open for writing that does not wait succeeds only once a reader
    // has the FIFO open, and the held side's open counts as soon as it
    // waits.
    return writer >= 0 || poll_until(timeout_s, [this]() -> std::optional<bool> {
               writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
               if (writer >= 0)
                   return true;
               if (errno != ENXIO)
                   return false;
               return std::nullopt;
           });
}

void hold_point::release()
{
    if (writer >= 0)
        close(writer);
    writer = -1;
}

} // namespace rig
