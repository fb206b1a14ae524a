#include <cerrno>
#include <syslog.h>

#include "updater.h"

extern "C" int RunUpdateRoad(UPDATE_RUN *pRun)
{
    // The road (analysis, flash update, post-action) is not in this tree yet. Until it is, a
    // full update fails at its start, before anything is reserved or written, with the code
    // of an unimplemented call, so no caller can take it for a done update.
    syslog(LOG_ERR, "%s:%d the full update is not available in this build", __FILE__, __LINE__);
    pRun->nCode = ENOSYS;
    pRun->cPhase = UPDATE_PHASE_START;
    return UPDT_TAIL_RELEASE;
}
