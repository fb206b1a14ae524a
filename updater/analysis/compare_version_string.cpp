// Ordering of dotted version strings such as "6.1.rc".
#include <cstdint>
#include <cstring>
#include <strings.h>

#include "kit_text.hpp"
#include "updater.h"

namespace {

// A component's weight: its number, or for a zero the rank of a pre-release word.
int32_t Weight(const char *szComponent)
{
    const int32_t nValue = kit::ToInt32(szComponent);
    if (nValue != 0)
        return nValue;
    if (strcasecmp(szComponent, "alpha") == 0)
        return -30;
    if (strcasecmp(szComponent, "beta") == 0)
        return -20;
    if (strcasecmp(szComponent, "rc") == 0)
        return -10;
    return 0;
}

// Ends the component at its ".", returning where the "." was (NULL for none).
char *CutComponent(char *szComponent)
{
    char *pDot = std::strchr(szComponent, '.');
    if (pDot)
        *pDot = '\0';
    return pDot;
}

} // namespace

extern "C" int CompareVersionString(const char *szFirst, const char *szSecond)
{
    if (!szFirst || !szSecond)
        return 0;
    if (szFirst[0] == '\0')
        return szSecond[0] == '\0' ? 0 : -1;
    if (szSecond[0] == '\0')
        return 1;

    char szA[32], szB[32];
    kit::CopyField(szA, szFirst);
    kit::CopyField(szB, szSecond);
    char *pA = szA, *pB = szB;
    for (;;) {
        char *pDotA = CutComponent(pA);
        char *pDotB = CutComponent(pB);
        const int32_t nA = Weight(pA), nB = Weight(pB);
        if (nA != nB)
            return nA > nB ? 1 : -1;
        // The rules for a string that runs out first are not symmetric: "1.0" is above "1",
        // "1" below "1.0", while "1." (a trailing dot) equals "1.0".
        const bool bMoreA = pDotA && pDotA[1] != '\0';
        const bool bMoreB = pDotB && pDotB[1] != '\0';
        if (bMoreA) {
            if (!pDotB)
                return 1;
        } else {
            if (!bMoreB)
                return 0;
            if (!pDotA)
                return -1;
        }
        pA = pDotA + 1;
        pB = pDotB + 1;
    }
}
