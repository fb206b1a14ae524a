// What is mounted at a mount point, as the updater's steps ask it.
#pragma once

#include <memory>

#include "qelt.h"

namespace updt {

struct FsInfoFree {
    void operator()(FS_INFO *p) const noexcept { FSInfoFree(p); }
};
using FsInfoPtr = std::unique_ptr<FS_INFO, FsInfoFree>;

// The record of the file system mounted at szMountPoint, or none. A failed query counts as
// nothing mounted: the step that follows either works or reports its own failure.
inline FsInfoPtr MountedAt(const char *szMountPoint)
{
    FS_INFO *p = nullptr;
    (void)FSInfoGet(szMountPoint, &p);
    return FsInfoPtr(p);
}

} // namespace updt
