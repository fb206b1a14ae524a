// What the updater's test build adds to the program: no remount pause (a wall-clock wait that
// changes no record and no order) and a trace of every progress record, so end-to-end tests can
// pin the sequence that the progress file, rewritten in place, cannot show.
#include <cstdio>
#include <cstdlib>

#include "updater.h"

extern "C" int __real_SetUpdateProgress(UPDATE_PHASE cPhase, int nValue);

// Linked with --wrap=SetUpdateProgress: each record, as the user interface would read it, is
// appended to the file named by UPDATER_SIM_PROGRESS_TRACE when that is set.
extern "C" int __wrap_SetUpdateProgress(UPDATE_PHASE cPhase, int nValue)
{
    if (const char *szTrace = std::getenv("UPDATER_SIM_PROGRESS_TRACE")) {
        if (FILE *fp = std::fopen(szTrace, "ae")) {
            std::fprintf(fp, "%c%d\n", cPhase, nValue > 100 ? 100 : nValue);
            std::fclose(fp);
        }
    }
    return __real_SetUpdateProgress(cPhase, nValue);
}

namespace {
struct NoRemountPause {
    NoRemountPause() { gnBootRemountPause = 0; }
} noRemountPause;
} // namespace
