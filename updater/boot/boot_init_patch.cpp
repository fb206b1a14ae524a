// The plan of the boot-file patch: which boot files this patch replaces and the room they take.
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "updater.h"

namespace {

constexpr const char *kBootMount = "/tmp/bootmnt";

uint32_t Occupied(const struct stat &st)
{
    return static_cast<uint32_t>(st.st_blocks * 512);
}

} // namespace

extern "C" int QELTBootInitPatch(PATCH_INFO *rgPatchInfo, int nPatchInfo)
{
    if (!rgPatchInfo && nPatchInfo > 0)
        return -1;
    for (int i = 0; i < nPatchInfo; ++i) {
        PATCH_INFO &entry = rgPatchInfo[i];
        struct stat st;
        // Whatever stands at the name is planned as present: stat waits on nothing, not even a
        // FIFO, and the install refuses at its copy what cannot be read to an end, so that the
        // boot files are then restored.
        if (access(entry.szFile, F_OK) == 0) {
            if (stat(entry.szFile, &st) != 0) {
                syslog(LOG_ERR, "%s(%d): failed to stat file %s", __func__, __LINE__, entry.szFile);
                return -1;
            }
            entry.fNeedUpdate = 1;
            entry.datalen = Occupied(st);
            continue;
        }
        entry.fNeedUpdate = 0;
        if (entry.fRequired) {
            syslog(LOG_ERR, "%s:%d Lake of %s for upgrade", __FILE__, __LINE__, entry.szFile);
            return -1;
        }
        // An optional file the patch does not carry stays as installed, and so does its room.
        const std::string installed = std::string(kBootMount) + "/" + entry.szFile;
        if (stat(installed.c_str(), &st) == 0) {
            entry.datalen = Occupied(st);
        } else if (errno == ENOENT) {
            entry.datalen = 0;
        } else {
            syslog(LOG_ERR, "%s:%d Failed to stat file %s", __FILE__, __LINE__, installed.c_str());
            return -1;
        }
    }
    return 0;
}
