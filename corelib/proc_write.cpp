#include <cerrno>
#include <climits>
#include <unistd.h>

#include "interrupted.hpp"
#include "kit.hpp"
#include "qlibc_internal.hpp"

extern "C" int QLIBCProcWrite(int fd, const void *pBuf, size_t cb)
{
    kit::ErrnoGuard keepErrno;
    if (fd < 0 || !pBuf || cb == 0) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // The result is an int, so a larger count is written in part, as any short write may be.
    const size_t cbCall = cb > INT_MAX ? size_t(INT_MAX) : cb;
    ssize_t r = qlibc::RetryInterrupted([&] { return write(fd, pBuf, cbCall); },
                                        [](ssize_t n) { return n == -1; });
    return static_cast<int>(r);
}
