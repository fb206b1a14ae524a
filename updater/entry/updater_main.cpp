// The updater's entry: every step is a module of updaterlib, so tests run the same code.
#include <sys/stat.h>

#include "updater.h"

int main(int argc, char **argv)
{
    // What the update makes (the staged archive and its list, the backups, the records) is read
    // by the next boot and the roll-back: no caller's umask may leave it writable by others, and
    // a stricter one is kept.
    umask(umask(022) | 022);
    UPDATE_RUN run = {};
    run.fdSavedDir = -1;
    run.bNoRollBack = 1;
    run.cPhase = UPDATE_PHASE_START;
    UpdaterStart(&run.bUsbBoot);

    switch (ParseOptions(argc, argv, gbSupportEmmcBoot, &run.opts)) {
    case UPDT_OPTIONS_HELP:
        PrintUsage();
        return 0;
    case UPDT_OPTIONS_REFUSED:
        return RefuseOptions(&run.opts);
    default:
        break;
    }
    ApplyOptions(&run.opts);
    CheckInstallEnvironment();

    int nExit = 0;
    if (RunSideMode(&run.opts, &nExit))
        return nExit;

    int nEntry = EnterUpdaterDir(&run, argv[0] ? argv[0] : "");
    if (nEntry < 0)
        nEntry = RunUpdateRoad(&run);
    return RunFailureTail(&run, nEntry);
}
