/*
 * Turns the command line into an UPDATER_OPTIONS record, then main either prints usage, refuses,
 * or copies the record into the process-wide settings. ParseOptions only fills the record and
 * stops at the first -h or refused option; RefuseOptions logs the refusal and records it as
 * progress; ApplyOptions runs after a successful parse and is the only step here that writes
 * globals.
 */
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include "kit_text.hpp"
#include "updater.h"

namespace {

// Letters followed by ':' take an argument: v, r, d, a, f, b, k and l; f and b reach only the
// default case, where they are refused.
constexpr const char *kOptString = "hgxspv:ir:d:a:f:b:k:l:";
// The only place the defaults are set: ApplyOptions carries them into the process-wide settings.
constexpr const char *kDefaultVolume = "/volume1";
constexpr const char *kDefaultLanguage = "enu";

// The misspelling and the leading blanks are part of the text the appliance's tools expect.
constexpr const char *kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to QeltUpgrade.tar, default to mv hda1.tgz to QeltUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

} // namespace

extern "C" int ParseOptions(int argc, char **argv, int32_t bSupportEmmcBoot, UPDATER_OPTIONS *pOpts)
{
    *pOpts = UPDATER_OPTIONS{};
    kit::CopyField(pOpts->szVolume, kDefaultVolume);
    kit::CopyField(pOpts->szLanguage, kDefaultLanguage);

    // 0 rather than 1 makes glibc forget the permutation state of an earlier parse as well.
    optind = 0;
    int opt;
    // -v, -r and -d all write szVolume, and so does -g with eMMC boot, so the last of them wins:
    // with eMMC boot "-v /volume2 -g" ends on /tmp, and "-g -v /volume2" on /volume2.
    while ((opt = getopt(argc, argv, kOptString)) != -1) {
        switch (opt) {
        case 'h':
            // -h returns even after other options, but a refused option earlier on the line
            // returns first.
            return UPDT_OPTIONS_HELP;
        case 'g':
            pOpts->bGroupUpdate = 1;
            if (bSupportEmmcBoot)
                kit::CopyField(pOpts->szVolume, "/tmp");
            break;
        case 'x':
            pOpts->bDecompress = 1;
            break;
        case 's':
            pOpts->bFinalPhaseS = 1;
            break;
        case 'p':
            pOpts->bPreCheck = 1;
            kit::CopyField(pOpts->szArgv0, argv[0] ? argv[0] : "");
            break;
        case 'v':
            kit::CopyField(pOpts->szVolume, optarg);
            break;
        case 'i':
            pOpts->bMigrationCopy = 1;
            break;
        case 'r':
            pOpts->bSmallUpdate = 1;
            kit::CopyField(pOpts->szVolume, optarg);
            break;
        case 'd':
            pOpts->bCheckOnDisk = 1;
            kit::CopyField(pOpts->szVolume, optarg);
            break;
        case 'a':
            pOpts->bVerifyPatch = 1;
            kit::CopyField(pOpts->szVerifyRoot, optarg);
            break;
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                pOpts->bHookPre = 1;
            } else if (strcmp(optarg, "post") == 0) {
                pOpts->bHookPost = 1;
            } else {
                pOpts->nRefusal = UPDT_REFUSED_HOOK;
                pOpts->cRefused = static_cast<char>(opt);
                return UPDT_OPTIONS_REFUSED;
            }
            break;
        case 'l':
            // An empty argument keeps the current language, the default unless an earlier -l set
            // another.
            if (optarg[0] != '\0')
                kit::CopyField(pOpts->szLanguage, optarg);
            break;
        default: // '?' (unknown option, missing argument) and the refused -f and -b
            pOpts->nRefusal = UPDT_REFUSED_OPTION;
            // For an unknown option or a missing argument getopt returns '?', so the refusal logs
            // '?' rather than the letter that was typed.
            pOpts->cRefused = static_cast<char>(opt);
            return UPDT_OPTIONS_REFUSED;
        }
    }
    return UPDT_OPTIONS_RUN;
}

extern "C" void PrintUsage(void)
{
    puts("updater: applies a system patch to this appliance");
    for (const char *szLine : kUsage)
        puts(szLine);
    fflush(stdout);
}

extern "C" int RefuseOptions(const UPDATER_OPTIONS *pOpts)
{
    if (pOpts->nRefusal == UPDT_REFUSED_HOOK)
        syslog(LOG_ERR, "%s:%d updater: invalid option for -k [pre/post]", __FILE__, __LINE__);
    else
        syslog(LOG_ERR, "%s:%d updater: invalid option [%c]", __FILE__, __LINE__, pOpts->cRefused);
    // The refusal is recorded as value -21 in the start phase; the -1 returned becomes main's exit
    // status, 255 in the exit-code table.
    SetUpdateProgress(UPDATE_PHASE_START, -21);
    return -1;
}

extern "C" void ApplyOptions(const UPDATER_OPTIONS *pOpts)
{
    gbGroupUpdate = pOpts->bGroupUpdate;
    kit::CopyField(gszVolume, pOpts->szVolume);
    kit::CopyField(gszLanguage, pOpts->szLanguage);
    if (pOpts->bPreCheck)
        kit::CopyField(gszArgv0, pOpts->szArgv0);
}
