// Writing an image to a partition and reading it back, in fixed chunks, with progress.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "flash/flash_engine.hpp"
#include "kit.hpp"
#include "kit_regular_file.hpp"

namespace {

// One read that an interrupting signal does not cut short.
ssize_t ReadOnce(int fd, void *buf, size_t n)
{
    ssize_t got;
    do
        got = ::read(fd, buf, n);
    while (got < 0 && errno == EINTR);
    return got;
}

// Reads until n bytes or the end: the count, or -1 on an error.
ssize_t ReadFully(int fd, uint8_t *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t got = ReadOnce(fd, buf + done, n - done);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

// The patch's image is read only when it is a regular file: a FIFO or a device put in its place
// after the plan would block the copy or feed it without end.
kit::UniqueFd OpenLogged(const char *szFunc, const char *szPath, int flags, bool bPatchFile)
{
    kit::UniqueFd fd(bPatchFile ? kit::OpenRegularFile(szPath, flags)
                                : ::open(szPath, flags | O_CLOEXEC));
    if (!fd)
        syslog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", __FILE__, __LINE__, szFunc, szPath,
               errno, std::strerror(errno));
    return fd;
}

kit::MallocPtr<uint8_t> AllocLogged(const char *szFunc, int cbChunk)
{
    kit::MallocPtr<uint8_t> p(static_cast<uint8_t *>(cbChunk > 0 ? std::malloc(cbChunk) : nullptr));
    if (!p) {
        if (cbChunk <= 0)
            errno = EINVAL;
        syslog(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", __FILE__, __LINE__, szFunc,
               static_cast<ssize_t>(cbChunk), errno, std::strerror(errno));
    }
    return p;
}

// The length test at the source's end.
int EndOfSource(const char *szFunc, const char *szSrc, int64_t llDone, int64_t llNeeded)
{
    if (llDone == llNeeded)
        return 0;
    syslog(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.",
           __FILE__, __LINE__, szFunc, szSrc, static_cast<long long>(llDone),
           static_cast<long long>(llNeeded), errno, std::strerror(errno));
    return -1;
}

} // namespace

extern "C" int UPDTCopyFile(const char *szSrc, const char *szDst, int64_t llNeeded, int cbChunk)
{
    if (!szSrc || !szDst || llNeeded == 0 || cbChunk == 0)
        return -1;
    kit::UniqueFd src = OpenLogged(__func__, szSrc, O_RDONLY, true);
    if (!src)
        return -1;
    // A device is written in place: never created, never truncated.
    kit::UniqueFd dst = OpenLogged(__func__, szDst, O_WRONLY, false);
    if (!dst)
        return -1;
    kit::MallocPtr<uint8_t> buf = AllocLogged(__func__, cbChunk);
    if (!buf)
        return -1;

    // The whole source is written, as far as the device takes it; only then does the length tell
    // whether it was the image planned.
    int64_t llDone = 0;
    for (;;) {
        errno = 0;
        ssize_t n = ReadOnce(src.get(), buf.get(), static_cast<size_t>(cbChunk));
        if (n < 0) {
            syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", __FILE__, __LINE__,
                   __func__, szSrc, errno, std::strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        ssize_t w = ::write(dst.get(), buf.get(), static_cast<size_t>(n));
        if (w != n) {
            syslog(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", __FILE__, __LINE__,
                   __func__, szDst, errno, std::strerror(errno));
            return -1;
        }
        llDone += n;
        gllProgressDone += static_cast<uint64_t>(n);
        updt::flash::WriteFlashProgress();
    }
    if (EndOfSource(__func__, szSrc, llDone, llNeeded) != 0)
        return -1;
    if (dst.close() != 0) {
        syslog(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", __FILE__, __LINE__, __func__,
               szDst, errno, std::strerror(errno));
        return -1;
    }
    return 0;
}

extern "C" int UPDTVerifyFile(const char *szSrc, const char *szDev, int64_t llNeeded, int cbChunk)
{
    if (!szSrc || !szDev || llNeeded == 0 || cbChunk == 0)
        return -1;
    kit::UniqueFd src = OpenLogged(__func__, szSrc, O_RDONLY, true);
    if (!src)
        return -1;
    kit::UniqueFd dev = OpenLogged(__func__, szDev, O_RDONLY, false);
    if (!dev)
        return -1;
    kit::MallocPtr<uint8_t> want = AllocLogged(__func__, cbChunk);
    if (!want)
        return -1;
    kit::MallocPtr<uint8_t> got = AllocLogged(__func__, cbChunk);
    if (!got)
        return -1;

    int64_t llDone = 0;
    for (;;) {
        errno = 0;
        ssize_t n = ReadOnce(src.get(), want.get(), static_cast<size_t>(cbChunk));
        if (n < 0) {
            syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", __FILE__, __LINE__,
                   __func__, szSrc, errno, std::strerror(errno));
            return -1;
        }
        if (n == 0)
            return EndOfSource(__func__, szSrc, llDone, llNeeded);
        if (ReadFully(dev.get(), got.get(), static_cast<size_t>(n)) != n) {
            syslog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", __FILE__, __LINE__,
                   __func__, szDev, errno, std::strerror(errno));
            return -1;
        }
        if (std::memcmp(want.get(), got.get(), static_cast<size_t>(n)) != 0) {
            syslog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%lld", __FILE__,
                   __LINE__, __func__, szSrc, szDev, static_cast<long long>(llDone));
            return -1;
        }
        llDone += n;
        gllProgressDone += static_cast<uint64_t>(n);
        updt::flash::WriteFlashProgress();
    }
}
