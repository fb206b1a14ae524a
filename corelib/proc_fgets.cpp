#include <cerrno>
#include <cstdio>

#include "interrupted.hpp"
#include "kit.hpp"
#include "qlibc_internal.hpp"

extern "C" char *QLIBCProcFgets(char *szBuf, int cbBuf, FILE *fp)
{
    kit::ErrnoGuard keepErrno;
    if (!szBuf || cbBuf <= 0 || !fp) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // Bytes an interrupted call already took from the stream are not given back: a retry
    // continues from where the stream stands.
    char *szLine = qlibc::RetryInterrupted([&] { return fgets(szBuf, cbBuf, fp); },
                                           [](char *p) { return p == nullptr; });
    return szLine;
}
