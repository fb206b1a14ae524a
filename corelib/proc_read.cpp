#include <cerrno>
#include <climits>
#include <unistd.h>

#include "interrupted.hpp"
#include "kit.hpp"
#include "qlibc_internal.hpp"

extern "C" int QLIBCProcRead(int fd, void *pBuf, size_t cb)
{
    kit::ErrnoGuard keepErrno;
    if (fd < 0 || !pBuf || cb == 0) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // The result is an int, so a larger count is read in part, as any short read may be.
    const size_t cbCall = cb > INT_MAX ? size_t(INT_MAX) : cb;
    ssize_t r = qlibc::RetryInterrupted([&] { return read(fd, pBuf, cbCall); },
                                        [](ssize_t n) { return n == -1; });
    return static_cast<int>(r);
}
