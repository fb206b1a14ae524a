#include <cerrno>
#include <cstring>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include "servicecfg.hpp"

extern "C" int QELTServiceCfgRootObjectWrite(const char *szPath, json_object *pObj)
{
    if (!szPath) {
        SERVICECFG_BAD_ARGUMENT("((void *)0) != szPath");
        return -1;
    }
    // dirname("") is ".": the temporary file would land in whatever the working directory is.
    if (!*szPath) {
        SERVICECFG_BAD_ARGUMENT("0 != *szPath");
        return -1;
    }
    if (!pObj) {
        SERVICECFG_BAD_ARGUMENT("NULL != pObj");
        return -1;
    }
    kit::MallocPtr<char> copy(::strdup(szPath));
    const char *szDir = copy ? ::dirname(copy.get()) : nullptr;
    if (!szDir) {
        syslog(LOG_ERR, "%s:%d faild to get dir path [%s]", __FILE__, __LINE__, szPath);
        return -1;
    }
    if (QELTFSMkdirP(szDir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        syslog(LOG_ERR, "%s:%d QELTFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", __FILE__, __LINE__,
               szDir, QLIBCErrorGetCode(), QLIBCErrorGetFile(), QLIBCErrorGetLine());
        return -1;
    }

    // The new document goes through its own descriptor and reaches the disk before the rename,
    // so a power cut leaves the old file or the whole new one, never an empty or partial one.
    kit::TempFile temp(szPath);
    if (!temp) {
        QLIB_RECORD(QLIB_ERR_OPEN_FAILED);
        return -1;
    }
    if (json_object_to_fd(temp.fd(), pObj, JSON_C_TO_STRING_PRETTY) < 0 ||
        ::fsync(temp.fd()) != 0) {
        QLIB_RECORD(QLIB_ERR_WRITE_FAILED);
        return -1;
    }
    // Readers never see the file with mkstemp's 0600; the chmod below stays as the contract.
    (void)::fchmod(temp.fd(), 0644);
    if (temp.owner().close() != 0) {
        QLIB_RECORD(QLIB_ERR_WRITE_FAILED);
        return -1;
    }
    if (temp.commit() != 0) {
        QLIB_RECORD(QLIB_ERR_RENAME_FAILED);
        return -1;
    }
    if (::chmod(szPath, 0644) != 0) {
        syslog(LOG_ERR, "%s:%d Fail to chmod [%s]. errno=%m", __FILE__, __LINE__, szPath);
        return -1;
    }
    return 0;
}

extern "C" int QELTServiceCfgRootObjectSet(const char *szServ, json_object *pObj, int type)
{
    if (!szServ || !pObj) {
        QLIB_RECORD(QLIB_ERR_BAD_PARAMETERS);
        return -1;
    }
    char szPath[qelt::kServiceCfgPathSize];
    const int pathResult = qelt::ServiceCfgLayerPath(type, szServ, szPath, sizeof szPath);
    if (pathResult != 0) {
        // A cut path names another file: never write it.
        if (pathResult > 0)
            QLIB_RECORD(QLIB_ERR_VALUE_TOO_LONG);
        return -1;
    }
    return QELTServiceCfgRootObjectWrite(szPath, pObj);
}
