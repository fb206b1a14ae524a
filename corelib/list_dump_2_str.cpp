/*
 * Joins the list's items into the caller's buffer with szSep between neighbours and returns the
 * joined length, or -1 with a record on bad parameters or a result that would not fit.
 */
#include <cstdint>
#include <cstring>
#include <syslog.h>

#include "kit.hpp"
#include "list_block.hpp"
#include "qlibc_internal.hpp"

extern "C" int QLIBCListDump2Str(STR_LIST *pList, const char *szSep, char *szBuf, int cbBuf)
{
    if (!pList || !szSep || !szBuf || cbBuf <= 0) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        syslog(LOG_ERR, "%s:%d Parameter error", __FILE__, __LINE__);
        return -1;
    }
    // The zero fill supplies the terminator, so nothing is written after the last item.
    std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
    const size_t cchSep = std::strlen(szSep);
    char **items = qlibc::listblock::Items(pList);
    int64_t total = 0;
    for (int i = 0; i < pList->nItem; i++) {
        // A gap slot holds the list's shared empty string and adds only a separator.
        const size_t cchItem = std::strlen(items[i]);
        const size_t cchAdd = cchItem + (i > 0 ? cchSep : 0);
        // The buffer holds the items joined so far, terminated by the zero fill.
        if (static_cast<int64_t>(cchAdd) >= int64_t{cbBuf} - total) {
            // Example: cbBuf 6 with "ab", ", " and "cd" fails at the second item because 4 >= 6 -
            // 2, leaving "ab" terminated.
            QLIB_RECORD(QLIB_ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        if (i > 0) {
            std::memcpy(szBuf + total, szSep, cchSep);
            total += static_cast<int64_t>(cchSep);
        }
        std::memcpy(szBuf + total, items[i], cchItem);
        total += static_cast<int64_t>(cchItem);
    }
    return static_cast<int>(total);
}
