/*
 * Writes a not-built notice to stderr and exits with -1.
 */
#include <cstdio>

#include "updater.h"

int main()
{
    std::fputs("updater: the update road is not built yet\n", stderr);
    return -1;
}
