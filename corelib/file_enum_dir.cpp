/*
 * Appends to the caller's list the names of a directory's entries that are directories or regular
 * files, optionally filtered by a pattern, and returns the list's item count.
 */
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "kit.hpp"
#include "kit_text.hpp"
#include "qlibc_internal.hpp"

namespace {

constexpr size_t kPathMax = 4096;

} // namespace

extern "C" int QLIBCFileEnumDir(const char *szDir, const char *szPattern, STR_LIST **ppList,
                                int flags)
{
    if (!szDir || !ppList || !*ppList || flags < 0) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    kit::UniqueDir dir(opendir(szDir));
    if (!dir) {
        QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
        return -1;
    }
    // With neither type bit set, both types are listed, so flags of 0 list directories and regular
    // files alike.
    int types = flags & (QLIB_FILE_TYPE_DIR | QLIB_FILE_TYPE_REG);
    if (types == 0)
        types = QLIB_FILE_TYPE_DIR | QLIB_FILE_TYPE_REG;

    while (struct dirent *pEntry = readdir(dir.get())) {
        const char *szName = pEntry->d_name;
        if (std::strcmp(szName, ".") == 0 || std::strcmp(szName, "..") == 0)
            continue;
        // A cut path would stat some other file and misclassify the entry.
        char szPath[kPathMax];
        if (!kit::JoinPath(szPath, szDir, szName))
            continue;
        struct stat st;
        // stat follows links, so a link to a directory counts as a directory; entries that vanish
        // or cannot be stat'ed are skipped.
        if (stat(szPath, &st) != 0)
            continue;
        const bool bWanted = (S_ISDIR(st.st_mode) && (types & QLIB_FILE_TYPE_DIR)) ||
                             (S_ISREG(st.st_mode) && (types & QLIB_FILE_TYPE_REG));
        if (!bWanted)
            continue;
        // The flags pass through unchanged, so their match-mode bits apply to the name.
        if (szPattern && !QLIBCFileLineMatch(szName, szPattern, flags))
            continue;
        // A short list reported as complete would hide entries; the list's code stays recorded.
        if (QLIBCListAppend(ppList, szName) < 0)
            return -1;
    }
    // The count covers the whole list, including any items it held before this call.
    return (*ppList)->nItem;
}
