// The command line is outside input: words separated by NUL bytes become argv. Every parse must
// end, leave each copied text terminated inside its buffer, and name a refusal only when it
// refuses, and set a hook only when it was named; the start path must never give an updater
// directory that does not fit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

#include "updater.h"

namespace {

template <size_t N> void CheckTerminated(const char (&buf)[N])
{
    if (memchr(buf, '\0', N) == nullptr)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    opterr = 0; // getopt's own diagnostics would flood the run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == '\0')
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    UPDATER_OPTIONS o;
    int result = ParseOptions(static_cast<int>(words.size()), argv.data(), size & 1, &o);
    CheckTerminated(o.szVolume);
    CheckTerminated(o.szLanguage);
    CheckTerminated(o.szVerifyRoot);
    CheckTerminated(o.szArgv0);
    if ((result == UPDT_OPTIONS_REFUSED) != (o.nRefusal != 0))
        abort();
    // A hook is set only by its exact argument, given apart ("-k pre") or joined ("-kpre").
    auto named = [&](const std::string &hook) {
        for (size_t i = 1; i < words.size(); ++i) {
            const std::string &w = words[i];
            if (w == hook ||
                (w.size() > hook.size() + 1 && w[0] == '-' &&
                 w.compare(w.size() - hook.size() - 1, std::string::npos, "k" + hook) == 0))
                return true;
        }
        return false;
    };
    if ((o.bHookPre && !named("pre")) || (o.bHookPost && !named("post")))
        abort();

    char dir[256];
    if (DeriveUpdaterDir(words[0].c_str(), o.szVolume, dir, sizeof(dir)) == 0) {
        CheckTerminated(dir);
        // Never an ancestor: the directory must be a prefix of a start path that has a '/'.
        if (strchr(words[0].c_str(), '/') && words[0].compare(0, strlen(dir), dir) != 0)
            abort();
    }
    return 0;
}
