// The mount table as the file-system functions read it: the input is the table, and its
// mount points are also asked for, so matching, over-mounts and statfs failures all occur.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mntent.h>
#include <string>
#include <unistd.h>

#include "../../systemlib/fs_mount_table.hpp"
#include "qelt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string table = "/tmp/fs_mount_table_fuzz." + std::to_string(::getpid());
    std::FILE *fp = std::fopen(table.c_str(), "w");
    if (!fp)
        return 0;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);

    STR_LIST *pList = QLIBCListAlloc(0);
    if (qelt::FSPathEnumFrom(table.c_str(), nullptr, &pList) == 0) {
        // Ask for every listed mount point, and once more in reverse for the cursor's wrap.
        const int n = pList->nItem;
        for (int i = n - 1; i >= 0; --i) {
            const std::string item = QLIBCListGet(pList, i); // the append may move the block
            QLIBCListAppend(&pList, item.c_str());
        }
        FS_INFO **rgp = nullptr;
        const int nRecord = qelt::FSInfoGetAllFrom(table.c_str(), pList, &rgp);
        if (nRecord < 0 || !rgp)
            __builtin_trap();
        for (int i = 0; i < pList->nItem; ++i)
            FSInfoFree(rgp[i]);
        std::free(rgp);
    }
    QLIBCListFree(pList);
    std::remove(table.c_str());
    return 0;
}
