/*
 * Appends mount points from a mount table to a caller's list, in the table's order. Entries of
 * type aufs are skipped, as are entries that fail an optional mount-point prefix or
 * read-only/read-write filter.
 */
#include <cstring>
#include <syslog.h>

#include "fs_mount_table.hpp"
#include "qelt.h"

namespace qelt {

int FSPathEnumFrom(const char *szTable, const FS_PATH_FILTER *pFilter, STR_LIST **ppList)
{
    // The list must already exist, because items are only appended to it.
    if (!ppList || !*ppList) {
        syslog(LOG_DEBUG, "%s:%d bad parameter", __FILE__, __LINE__);
        return -1;
    }
    MountTable table(::setmntent(szTable, "r"));
    if (!table) {
        syslog(LOG_DEBUG, "%s:%d Failed to open /proc/mounts, errno=%m", __FILE__, __LINE__);
        return -1;
    }
    const char *szPrefix = pFilter ? pFilter->szPrefix : nullptr;
    const size_t cbPrefix = szPrefix ? std::strlen(szPrefix) : 0;
    const int mask = pFilter ? pFilter->fsAccessMask : 0;

    struct mntent entry;
    char buf[kMountEntryBuffer];
    while (::getmntent_r(table.get(), &entry, buf, sizeof buf)) {
        if (std::strcmp(entry.mnt_type, "aufs") == 0)
            continue;
        // This is a plain leading match, so "/volume" also keeps "/volumeUSB1".
        if (szPrefix && std::strncmp(entry.mnt_dir, szPrefix, cbPrefix) != 0)
            continue;
        if (mask != 0) {
            // With a mask set, an entry whose options begin with neither "ro" nor "rw" is dropped.
            const bool bKeep = (std::strncmp(entry.mnt_opts, "ro", 2) == 0 && (mask & 2)) ||
                               (std::strncmp(entry.mnt_opts, "rw", 2) == 0 && (mask & 1));
            if (!bKeep)
                continue;
        }
        // A list cut short would let a capacity check pass without looking at every volume.
        if (QLIBCListAppend(ppList, entry.mnt_dir) < 0)
            return -1;
    }
    return 0;
}

} // namespace qelt

extern "C" int QELTFSPathEnum(const FS_PATH_FILTER *pFilter, STR_LIST **ppList)
{
    return qelt::FSPathEnumFrom(qelt::kMountTable, pFilter, ppList);
}
