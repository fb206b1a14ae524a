// Whether an internal data volume has room for the package archive.
#include <cstdint>
#include <cstdio>
#include <syslog.h>

#include "entry/extra_msg.hpp"
#include "kit.hpp"
#include "qlibc_internal.hpp"
#include "updater.h"

namespace {

// 0 when no internal volume is listed or one of them has more free KB than ullNeeded; -1 when
// none has, or the volumes cannot be listed.
int FindRoom(const char *szStep, uint64_t ullNeeded, int bWriteExtraMsg)
{
    qlibc::ListOwner pList(QLIBCListAlloc(1024));
    if (!pList.get())
        return -1;
    const FS_PATH_FILTER filter = {"/volume", 1};
    if (QELTFSPathEnum(&filter, pList.addr()) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to enumerate file system path, errno=%d \n", __FILE__,
               __LINE__, QLIBCErrorGetCode());
        return -1;
    }

    const int nListed = pList->nItem;
    int nExternal = 0;
    bool bRoom = false;
    for (int i = 0; i < nListed && !bRoom; ++i) {
        const char *szPath = QLIBCListGet(pList.get(), i);
        VOLUME_PATH_INFO info = {};
        if (!szPath || QELTVolumePathParse(szPath, &info) != 1 ||
            info.volType != VOLUME_TYPE_INTERNAL) {
            ++nExternal;
            continue;
        }
        bRoom = (QELTFSGetFsAvailSize(szPath) >> 10) > ullNeeded;
    }
    // Without an internal volume the archive goes elsewhere: nothing to test.
    if (nExternal == nListed)
        return 0;
    syslog(LOG_ERR, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]", __FILE__,
           __LINE__, szStep, nListed, nExternal);
    if (bRoom)
        return 0;
    char szText[256];
    std::snprintf(szText, sizeof szText,
                  "Insufficient capacity for update. Please make sure the volume has at least "
                  "%.2f MB available.",
                  static_cast<double>((ullNeeded >> 10) + 1));
    if (bWriteExtraMsg)
        WriteExtraMsg(szText, __FILE__, __LINE__);
    return -1;
}

} // namespace

extern "C" int CheckPackageSize(const char *szStep, int64_t llPackageExtractSize,
                                int bWriteExtraMsg)
{
    if (!szStep)
        szStep = "";
    // A record that claims a negative size needs no room; doubled as unsigned it would ask for
    // an absurd amount and refuse every volume.
    const uint64_t ullNeeded =
        llPackageExtractSize > 0 ? 2 * static_cast<uint64_t>(llPackageExtractSize) : 0;
    const int nResult = FindRoom(szStep, ullNeeded, bWriteExtraMsg);
    syslog(LOG_ERR, "%s:%d %s, err=%d", __FILE__, __LINE__, szStep, nResult);
    return nResult;
}
