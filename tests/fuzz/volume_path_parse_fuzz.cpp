// Volume paths come from the command line and from the mount table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "qelt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path(reinterpret_cast<const char *>(data), size);
    VOLUME_PATH_INFO info = {};
    QELTVolumePathParse(path.c_str(), &info);
    VOLUME_ROOT_INFO root;
    std::memset(&root, 0, sizeof root);
    if (QELTVolumePathRootGet(path.c_str(), &root) == 0 &&
        std::strlen(root.szRootPath) >= sizeof root.szRootPath)
        __builtin_trap();
    return 0;
}
