/*
 * Returns 1 only for a path that, after following links, is a regular file.
 */
#include <sys/stat.h>

#include "kit.hpp"
#include "qlibc.h"

extern "C" int QLIBCFileExist(const char *szPath)
{
    struct stat st;
    if (!szPath || stat(szPath, &st) != 0)
        return 0;
    return S_ISREG(st.st_mode) ? 1 : 0;
}
