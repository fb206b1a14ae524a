// The mount table as the file-system functions read it. The input's first byte picks the
// listing's access mask and whether a prefix is given, the second the prefix's length; the
// prefix follows, then the table. The filtered listing must be exactly the table's entries that
// pass, in order; every listed mount point is then asked for (also once more in reverse, for
// the cursor's wrap), so matching, over-mounts and statfs failures all occur; a few also one by
// one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <string>
#include <vector>

#include "../../systemlib/fs_mount_table.hpp"
#include "fuzz_files.hpp"
#include "qelt.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// The mount points the listing keeps, read with glibc's own table reader.
std::vector<std::string> Expected(const std::string &table, const FS_PATH_FILTER &filter)
{
    std::vector<std::string> kept;
    FILE *fp = ::setmntent(table.c_str(), "r");
    Check(fp != nullptr);
    struct mntent entry;
    char buf[qelt::kMountEntryBuffer];
    while (::getmntent_r(fp, &entry, buf, sizeof buf)) {
        const std::string dir = entry.mnt_dir, opts = entry.mnt_opts;
        if (std::string(entry.mnt_type) == "aufs")
            continue;
        if (filter.szPrefix && dir.compare(0, std::strlen(filter.szPrefix), filter.szPrefix) != 0)
            continue;
        const bool ro = opts.compare(0, 2, "ro") == 0, rw = opts.compare(0, 2, "rw") == 0;
        if (filter.fsAccessMask &&
            !((ro && (filter.fsAccessMask & 2)) || (rw && (filter.fsAccessMask & 1))))
            continue;
        kept.push_back(dir);
    }
    ::endmntent(fp);
    return kept;
}

void CheckRecord(const FS_INFO *pInfo, const char *szItem)
{
    Check(std::strncmp(pInfo->szMountPath, szItem, sizeof pInfo->szMountPath - 1) == 0);
    Check(std::memchr(pInfo->szMountPath, '\0', sizeof pInfo->szMountPath) != nullptr);
    Check(std::memchr(pInfo->szDevice, '\0', sizeof pInfo->szDevice) != nullptr);
    Check(pInfo->fsAccess == 1 || pInfo->fsAccess == 2);
    Check(pInfo->fsType >= 0 && pInfo->fsType < FS_TYPE_COUNT);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const bool bPrefix = data[0] & 4;
    const size_t cbPrefix = std::min<size_t>(data[1], size - 2);
    const std::string prefix(reinterpret_cast<const char *>(data + 2), cbPrefix);
    const std::string table =
        fuzz::WriteScratch("mounts", data + 2 + cbPrefix, size - 2 - cbPrefix);
    const FS_PATH_FILTER filter{bPrefix ? prefix.c_str() : nullptr, data[0] & 3};

    STR_LIST *pList = QLIBCListAlloc(0);
    Check(pList != nullptr);
    Check(qelt::FSPathEnumFrom(table.c_str(), &filter, &pList) == 0);
    const std::vector<std::string> expected = Expected(table, filter);
    Check(pList->nItem == static_cast<int>(expected.size()));
    for (int i = 0; i < pList->nItem; ++i)
        Check(expected[static_cast<size_t>(i)] == QLIBCListGet(pList, i));

    for (int i = pList->nItem - 1; i >= 0; --i) {
        const std::string item = QLIBCListGet(pList, i); // the append may move the block
        Check(QLIBCListAppend(&pList, item.c_str()) >= 0);
    }
    FS_INFO **rgp = nullptr;
    const int nRecord = qelt::FSInfoGetAllFrom(table.c_str(), pList, &rgp);
    Check(nRecord >= 0 && rgp != nullptr);
    for (int i = 0; i < pList->nItem; ++i) {
        if (rgp[i])
            CheckRecord(rgp[i], QLIBCListGet(pList, i));
        FSInfoFree(rgp[i]);
    }
    std::free(rgp);

    // One by one: the first and last listed (each a whole pass over the table, so not all of
    // them), and the prefix itself as a mount point that may be listed or not.
    std::vector<std::string> points{prefix.c_str()};
    if (!expected.empty())
        points.insert(points.end(), {expected.front(), expected.back()});
    for (const std::string &point : points) {
        FS_INFO *pInfo = nullptr;
        const int r = qelt::FSInfoGetFrom(table.c_str(), point.c_str(), &pInfo);
        Check(r >= 0);
        Check((r == 0) == (pInfo == nullptr));
        if (pInfo)
            CheckRecord(pInfo, point.c_str());
        FSInfoFree(pInfo);
    }
    QLIBCListFree(pList);
    return 0;
}
