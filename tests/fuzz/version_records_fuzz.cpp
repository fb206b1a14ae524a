// The version records read from an arbitrary VERSION file, as the patch's and as the installed
// system's.
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "fuzz_files.hpp"
#include "updater.h"

namespace {

void Check(bool ok)
{
    if (!ok)
        std::abort();
}

template <size_t N> void Terminated(const char (&field)[N])
{
    Check(std::memchr(field, '\0', N) != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Runs once per process, as a static's initialiser: it builds a system root whose etc.defaults
    // holds a qeltinfo.conf with one unique line, plus an empty patch directory.
    static const std::string root = [] {
        const std::string r = fuzz::ScratchDir() + "/root";
        mkdir(r.c_str(), 0755);
        mkdir((r + "/etc.defaults").c_str(), 0755);
        mkdir((fuzz::ScratchDir() + "/patch").c_str(), 0755);
        const char info[] = "unique=qelt_armada_x31\n";
        fuzz::WriteScratch("root/etc.defaults/qeltinfo.conf",
                           reinterpret_cast<const uint8_t *>(info), sizeof info - 1);
        return r;
    }();
    // The same bytes go to both VERSION files, so each run puts one input through the patch reader
    // and the system reader alike.
    fuzz::WriteScratch("patch/VERSION", data, size);
    fuzz::WriteScratch("root/etc.defaults/VERSION", data, size);

    PATCH_VERSION_INFO patch{};
    int code = 0;
    int r = GetPatchVersionInfo((fuzz::ScratchDir() + "/patch").c_str(), &patch, &code);
    // The patch reader may fail only with code 7 or 9, and a success must leave code at 0.
    Check((r == 0 && code == 0) || (r == -1 && (code == 7 || code == 9)));
    // A success must give a nonzero build number and a version code of at least 100.
    Check(r != 0 || (patch.nBuildNumber != 0 && patch.nVersionCode > 99));
    Terminated(patch.szUnique);
    Terminated(patch.szProductVersion);

    SYS_VERSION_INFO sys{};
    code = 0;
    r = GetSysVersionInfo(root.c_str(), &sys, &code);
    // The system reader's only failure code is 6.
    Check((r == 0 && code == 0) || (r == -1 && code == 6));
    Check(r != 0 || (sys.nBuildNumber != 0 && sys.nVersionCode > 99));
    Terminated(sys.szProductVersion);
    Terminated(sys.szOsName);
    return 0;
}
