#include <cctype>
#include <cstdint>
#include <cstdio>

#include "kit.hpp"
#include "qlibc.h"

// Reads the number as "%u" would (leading blanks, an optional sign, decimal digits) but refuses
// what "%u" would wrap: a magnitude beyond 32 bits, or a negative one beyond 2^31 that negation
// turns positive ("-4294967295" into 1). Either way a corrupt file could name pid 1.
extern "C" int QLIBCProcReadPidFile(const char *szPath)
{
    if (!szPath)
        return -1;
    kit::UniqueFile file(fopen(szPath, "r"));
    if (!file)
        return -1;
    FILE *fp = file.get();
    int c;
    while ((c = getc(fp)) != EOF && isspace(c)) {
    }
    bool bNegative = false;
    if (c == '+' || c == '-') {
        bNegative = c == '-';
        c = getc(fp);
    }
    if (c == EOF || !isdigit(c))
        return 0;
    uint64_t magnitude = 0;
    for (; c != EOF && isdigit(c); c = getc(fp)) {
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        if (magnitude > UINT32_MAX)
            return -1; // what the 32-bit target's conversion gives, saturated
    }
    if (bNegative && magnitude > 0x80000000u)
        return -1;
    uint32_t value = static_cast<uint32_t>(magnitude);
    if (bNegative)
        value = 0u - value;
    return static_cast<int32_t>(value);
}
