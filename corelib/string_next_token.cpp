/*
 * Splits a string in place, one token per call, writing a NUL over each delimiter found and moving
 * the cursor past it.
 */
#include <cstring>

#include "qlibc.h"

extern "C" char *QLIBCStringNextToken(char **ppCursor, const char *szDelims)
{
    if (!ppCursor || !*ppCursor || !szDelims)
        return nullptr;
    while (*ppCursor) {
        char *piece = *ppCursor;
        char *end = std::strpbrk(piece, szDelims);
        if (end) {
            *end = '\0';
            *ppCursor = end + 1;
        } else {
            *ppCursor = nullptr;
        }
        // Adjacent delimiters give empty pieces; these are skipped.
        if (*piece)
            return piece;
    }
    return nullptr;
}
