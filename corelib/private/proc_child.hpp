// Steps shared by the library's forked children.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace qlibc {

// Descriptors 0, 1 and 2 on /dev/null; left as inherited when it cannot be opened.
inline void NullStdio()
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2)
        close(fd);
}

} // namespace qlibc
