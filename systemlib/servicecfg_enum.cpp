#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "kit_text.hpp"
#include "servicecfg.hpp"

namespace {

// Moves an invalid base file into the error directory, logging what fails.
void MoveAside(const char *szPath, const char *szName)
{
    if (::mkdir(qelt::kServiceCfgErrorDir, 0755) != 0)
        syslog(LOG_ERR, "%s:%d Failed to mkdir [%s] errno=%d/%m", __FILE__, __LINE__,
               qelt::kServiceCfgErrorDir, errno);
    char szTarget[qelt::kServiceCfgEnumPathSize];
    if (!kit::JoinPath(szTarget, sizeof szTarget, qelt::kServiceCfgErrorDir, szName)) {
        syslog(LOG_ERR, "%s:%d Failed to move file [%s]: name too long", __FILE__, __LINE__,
               szPath);
        return;
    }
    if (::rename(szPath, szTarget) != 0)
        syslog(LOG_ERR, "%s:%d Failed to move file [%s] to [%s] errno=%d/%m", __FILE__, __LINE__,
               szPath, szTarget, errno);
}

} // namespace

extern "C" int QELTServiceCfgEnum(STR_LIST **ppList)
{
    // Without a list nothing could be answered, but invalid files would still be moved.
    if (!ppList || !*ppList) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    qlibc::ListOwner scratch(QLIBCListAlloc(1024));
    if (!scratch.get() ||
        QLIBCFileEnumDir(qelt::kServiceCfgBaseDir, nullptr, scratch.addr(), QLIB_FILE_TYPE_REG) < 0)
        return -1;

    for (int i = 0; i < scratch.get()->nItem; ++i) {
        const char *szName = QLIBCListGet(scratch.get(), i);
        const size_t cbName = szName ? std::strlen(szName) : 0;
        if (cbName < 4 || std::strcmp(szName + cbName - 4, ".cfg") != 0)
            continue;
        char szPath[qelt::kServiceCfgEnumPathSize];
        if (!kit::JoinPath(szPath, sizeof szPath, qelt::kServiceCfgBaseDir, szName)) {
            // A cut path names another file: never validate or move it.
            syslog(LOG_ERR, "%s:%d Skip service file [%s]: path too long", __FILE__, __LINE__,
                   szName);
            continue;
        }
        if (QELTServiceCfgValidate(szPath) == 0) {
            // A list missing a service would be taken for the whole store.
            if (QLIBCListAppend(ppList, szPath) < 0)
                return -1;
            continue;
        }
        // Only a file whose content is wrong leaves the directory; one that vanished or could
        // not be read is passed over.
        if (QLIBCErrorGetCode() != QLIB_ERR_BAD_FORMAT) {
            syslog(LOG_ERR, "%s:%d Skip service file [%s]: cannot be read [0x%04X]", __FILE__,
                   __LINE__, szPath, QLIBCErrorGetCode());
            continue;
        }
        MoveAside(szPath, szName);
    }
    return 0;
}
