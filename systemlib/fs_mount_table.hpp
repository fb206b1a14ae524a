// Reading the mount table, shared by the file-system modules of this library. Internal: the
// public functions always read "/proc/mounts"; tests hand the table functions a fixture table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mntent.h>

#include "qelt.h"

namespace qelt {

inline constexpr const char *kMountTable = "/proc/mounts";
// Strings of one mount-table entry; glibc cuts a longer line, which then matches nothing.
inline constexpr int kMountEntryBuffer = 4096;

struct MountTableCloser {
    void operator()(FILE *fp) const noexcept { ::endmntent(fp); }
};
// A mount table opened with setmntent, closed on scope exit.
using MountTable = std::unique_ptr<FILE, MountTableCloser>;

// FS_TYPE code of one mount-table entry from its type name and the statfs magic, or -1 when
// neither is known. Decided from this entry alone.
int FsTypeOf(const char *szType, uint32_t magic);

// FS_INFO access of an entry's option string: 2 read-only, 1 read-write.
int FsAccessOf(const char *szOptions);

// FSInfoGetAll, FSInfoGet and QELTFSPathEnum reading the mount table szTable.
int FSInfoGetAllFrom(const char *szTable, STR_LIST *pList, FS_INFO ***rgpFSInfo);
int FSInfoGetFrom(const char *szTable, const char *szMountPoint, FS_INFO **ppFSInfo);
int FSPathEnumFrom(const char *szTable, const FS_PATH_FILTER *pFilter, STR_LIST **ppList);

} // namespace qelt
