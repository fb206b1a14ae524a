#include "fuzz_files.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fuzz {

namespace {

void RemoveScratch()
{
    std::error_code ec;
    std::filesystem::remove_all(ScratchDir(), ec);
}

} // namespace

const std::string &ScratchDir()
{
    // Never destroyed: the exit handler that removes the directory still needs its name.
    static const std::string &dir = *new std::string([] {
        // Memory-backed where the machine has it: a file per input on a busy disk is what a
        // run spends its time on.
        const char *base = std::getenv("TMPDIR");
        if (!base || !*base)
            base = ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/updater-fuzz.XXXXXX";
        if (!mkdtemp(tmpl.data()))
            std::abort();
        std::atexit(RemoveScratch);
        return tmpl;
    }());
    return dir;
}

std::string WriteScratch(const std::string &name, const uint8_t *data, size_t size)
{
    const std::string path = ScratchDir() + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
        std::abort();
    return path;
}

} // namespace fuzz
