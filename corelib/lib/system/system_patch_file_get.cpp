#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <string_view>
#include <syslog.h>

#include "kit_text.hpp"
#include "qlibc.h"

namespace {

constexpr size_t kSlot = 64;

// Files that are staged, checked or flashed separately and never copied with the system files.
constexpr std::string_view kExcluded[] = {
    "hda1.tgz",      "indexdb.txz",  "qelthdpack_img.txz",
    "checksum.qelt", "Qeltrava.sig", "RedBoot.msys",
};

bool IsExcluded(std::string_view name)
{
    for (std::string_view e : kExcluded)
        if (name == e)
            return true;
    return false;
}

} // namespace

extern "C" int QLIBCSystemPatchFileGet(const char *szDir, char rgszPathInfo[][64], int cbArray,
                                       int *pCount)
{
    if (!szDir || !rgszPathInfo || cbArray == 0 || !pCount) {
        syslog(LOG_ERR, "%s:%d parameter cannot be NULL", __FILE__, __LINE__);
        return -1;
    }
    kit::UniqueDir dir(opendir(szDir));
    if (!dir) {
        syslog(LOG_ERR, "%s:%d failed to open %s directory", __FILE__, __LINE__, szDir);
        return -5;
    }
    int count = 0;
    *pCount = 0;
    for (;;) {
        errno = 0;
        const dirent *ent = readdir(dir.get());
        if (!ent)
            break;
        if (ent->d_type != DT_REG || IsExcluded(ent->d_name))
            continue;
        // A slot is used only when all of it lies within cbArray, whatever cbArray is.
        const long long need = static_cast<long long>(kSlot) * (count + 1);
        if (need > cbArray) {
            syslog(LOG_ERR, "%s:%d not enough space for rgszPathInfo[][]", __FILE__, __LINE__);
            return -7;
        }
        const size_t len = std::strlen(ent->d_name);
        if (len >= kSlot) {
            // A shortened name would name no file of the patch; the copy must not go on as if
            // the list were complete.
            syslog(LOG_ERR, "%s:%d file name too long: %s", __FILE__, __LINE__, ent->d_name);
            return -7;
        }
        std::memcpy(rgszPathInfo[count], ent->d_name, len + 1);
        *pCount = ++count;
    }
    if (errno != 0) {
        // A listing cut short by a read error is not the whole patch.
        syslog(LOG_ERR, "%s:%d failed to read %s directory", __FILE__, __LINE__, szDir);
        return -5;
    }
    return 0;
}
