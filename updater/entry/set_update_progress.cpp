/*
 * Writes the two status files in /tmp, a phase-and-value progress record and a key="value" message
 * line, each through WriteFileLocked with waiting on the lock allowed.
 */
#include <cstdio>

#include "updater.h"

namespace {
constexpr const char *kProgressFile = "/tmp/update.progress";
constexpr const char *kMessageFile = "/tmp/update.message";
} // namespace

extern "C" int FormatProgressRecord(UPDATE_PHASE cPhase, int nValue, char *szRecord,
                                    size_t cbRecord)
{
    // Six blanks cover what a longer earlier record leaves behind: records are written in place.
    return snprintf(szRecord, cbRecord, "%c:%d:      ", cPhase, nValue > 100 ? 100 : nValue);
}

extern "C" int SetUpdateProgress(UPDATE_PHASE cPhase, int nValue)
{
    char szRecord[20];
    FormatProgressRecord(cPhase, nValue, szRecord, sizeof(szRecord));
    return WriteFileLocked(kProgressFile, szRecord, 1);
}

extern "C" int SetUpdateMessage(const char *szKey, const char *szValue)
{
    char szLine[1024];
    snprintf(szLine, sizeof(szLine), "%s=\"%s\"", szKey ? szKey : "", szValue ? szValue : "");
    return WriteFileLocked(kMessageFile, szLine, 1);
}
