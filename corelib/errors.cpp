/*
 * Records each thread's last error code, file and line; the getters read the calling thread's
 * record, which is zeros and null until one is set.
 */
#include "qlibc.h"

namespace {
thread_local LAST_ERROR tLastError = {0, nullptr, 0};
}

extern "C" void QLIBCErrorSet(int code, const char *szFile, int line)
{
    tLastError.code = code;
    tLastError.file = szFile;
    tLastError.line = line;
}

extern "C" int QLIBCErrorGetCode(void)
{
    return tLastError.code;
}

extern "C" const char *QLIBCErrorGetFile(void)
{
    return tLastError.file;
}

extern "C" int QLIBCErrorGetLine(void)
{
    return tLastError.line;
}
