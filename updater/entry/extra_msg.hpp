// The user-facing text of a refusal, under "extramsg" in the message file.
#pragma once

#include <syslog.h>

#include "updater.h"

namespace {

// What the user is told when the flash driver's buffer cannot be reserved.
constexpr const char *kRebootText = "Please reboot the system and upgrade immediately.";

// A failed write is only logged: the refusal it explains stands with its code all the same.
// szFile and nLine name the caller, whose step the line reports.
inline void WriteExtraMsg(const char *szText, const char *szFile, int nLine)
{
    if (QLIBCFileSetKeyValue("/tmp/update.message", "extramsg", szText, "%s=\"%s\"\n") != 1) {
        const char *szErrFile = QLIBCErrorGetFile();
        syslog(LOG_ERR, "%s:%d Failed to QLIBCFileSetKeyValue[0x%04X %s:%d]", szFile, nLine,
               static_cast<unsigned>(QLIBCErrorGetCode()), szErrFile ? szErrFile : "",
               QLIBCErrorGetLine());
    }
}

} // namespace
