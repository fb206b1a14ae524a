// Linked with --wrap=write (the target qeltsim_write_hook): every write(2) the program's own code
// makes passes the simulator's write path, which programs partition files into the flash at once.
#include <unistd.h>

#include "qeltsim.hpp"

extern "C" ssize_t __real_write(int fd, const void *buf, size_t n);

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n)
{
    return qeltsim::ProgramWrite(fd, buf, n, __real_write);
}
