#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "kit.hpp"
#include "kit_fixed_name.hpp"
#include "qlibc_internal.hpp"

extern "C" int QLIBCErrorLogSet(const char *szPath, const char *szText)
{
    if (!szPath || !szText) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    // fopen(szPath, "a+"), except that a log in /tmp and the like is never appended to through
    // a link, a FIFO or a file that another user planted there.
    kit::UniqueFd fd(kit::OpenFixedName(szPath, O_RDWR | O_CREAT | O_APPEND, 0666));
    kit::UniqueFile file(fd ? fdopen(fd.get(), "a+") : nullptr);
    if (file)
        fd.release(); // the stream closes the descriptor now
    if (!file) {
        QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
        return -1;
    }
    // Text and line end in one buffered write, so a line another process appends to the same
    // log cannot land between them. The text is an argument, never the format.
    if (fprintf(file.get(), "%s\n", szText) < 0) {
        QLIB_RECORD(QLIB_ERR_WRITE_FAILED);
        return -1;
    }
    // A full disk or an I/O error shows only when the buffer is flushed or the file closed, so
    // both are checked. fsync is not: it fails with EINVAL on /dev/null and the like.
    if (fflush(file.get()) != 0) {
        QLIB_RECORD(QLIB_ERR_WRITE_FAILED);
        return -1;
    }
    (void)fsync(fileno(file.get()));
    if (file.close() != 0) {
        QLIB_RECORD(QLIB_ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}
