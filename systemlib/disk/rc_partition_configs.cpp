#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "disk/partition_config_line.hpp"
#include "kit.hpp"
#include "qelt.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Splits a line of "sfdisk -l -uS -N<n>" into its first five columns. The line must go on
// after the fifth (the type name follows), so a line cut right after the id is refused.
bool SplitPartitionLine(std::string_view line, std::string_view (&rgField)[5])
{
    size_t pos = 0;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) {
            if (pos >= line.size() || !IsBlank(line[pos]))
                return false;
            while (pos < line.size() && IsBlank(line[pos]))
                ++pos;
        }
        size_t start = pos;
        while (pos < line.size() && !IsBlank(line[pos]))
            ++pos;
        rgField[i] = line.substr(start, pos - start);
    }
    return pos < line.size() && IsBlank(line[pos]);
}

// strtoull and friends need a terminated string; fields are at most a line long.
template <typename T, typename F> T Convert(std::string_view field, F convert, int base)
{
    char sz[256];
    size_t n = field.size() < sizeof(sz) - 1 ? field.size() : sizeof(sz) - 1;
    memcpy(sz, field.data(), n);
    sz[n] = '\0';
    return static_cast<T>(convert(sz, nullptr, base));
}

// strtoul as the 32-bit target reads it: a magnitude beyond 32 bits saturates at UINT32_MAX
// (a 64-bit strtoul would keep it and the cast would cut it); a smaller negative one wraps.
unsigned long StrToU32(const char *sz, char **ppEnd, int base)
{
    kit::ErrnoGuard errnoGuard;
    errno = 0;
    const unsigned long long value = strtoull(sz, ppEnd, base);
    if (errno == ERANGE)
        return UINT32_MAX;
    const char *p = sz;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    const bool bNegative = *p == '-';
    const unsigned long long magnitude = bNegative ? 0 - value : value;
    if (magnitude > UINT32_MAX)
        return UINT32_MAX;
    const auto low = static_cast<uint32_t>(magnitude);
    return bNegative ? static_cast<uint32_t>(0u - low) : low;
}

} // namespace

namespace qelt::disk {

bool ParsePartitionLine(std::string_view line, PartitionConfig *pConfig)
{
    std::string_view rgField[5];
    if (!SplitPartitionLine(line, rgField))
        return false;
    pConfig->startSector = Convert<uint64_t>(rgField[1], strtoull, 10);
    pConfig->partitionId = Convert<uint32_t>(rgField[4], StrToU32, 16);
    pConfig->sectorCount = Convert<int64_t>(rgField[3], strtoll, 10);
    return true;
}

} // namespace qelt::disk

extern "C" int64_t RCPartitionConfigs(int nPartition, const char *szDisk, uint64_t *pStartSector,
                                      uint32_t *pPartitionId)
{
    if (!szDisk || nPartition <= 0 || !pStartSector || !pPartitionId)
        return -1;
    if (strncmp(szDisk, "/dev/", 5) == 0)
        szDisk += 5;
    char szPartOpt[64];
    char szDevice[64];
    snprintf(szPartOpt, sizeof(szPartOpt), "-N%d", nPartition);
    snprintf(szDevice, sizeof(szDevice), "/dev/%s", szDisk);

    FILE *fp = QLIBCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", szPartOpt, szDevice, nullptr);
    if (!fp)
        return -1;
    char szLine[256];
    qelt::disk::PartitionConfig config;
    int64_t result = -1;
    if (QLIBCProcFgets(szLine, sizeof(szLine), fp) &&
        qelt::disk::ParsePartitionLine(std::string_view(szLine, strcspn(szLine, "\n")), &config)) {
        *pStartSector = config.startSector;
        *pPartitionId = config.partitionId;
        result = config.sectorCount;
    }
    QLIBCProcPclose(fp);
    return result;
}
