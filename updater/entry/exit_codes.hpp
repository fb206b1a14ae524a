// What each exit code of a full update tells an operator. README.md's table of exit codes says
// the same, code for code and word for word; the demo reads its meanings from here.
#pragma once

namespace updt {

struct ExitCodeMeaning {
    int code;
    // The progress phase the run ended in, for a code that means one thing in the analysis ('A')
    // and another later; 0 where the code means the same in every phase.
    char phase;
    const char *meaning;
};

inline constexpr ExitCodeMeaning kExitCodes[] = {
    {0, 0, "full update done"},
    {255, 0, "an invalid option or option argument (-1)"},
    {1, 0, "the working directory \".\" cannot be opened"},
    {2, 0, "the return to the saved directory failed, in the failure tail"},
    {3, 0,
     "the patch is refused: others than root may change it, the updater directory cannot be "
     "entered, or its start path is too long"},
    {5, 0, "the root partition cannot be mounted at /tmpRoot (analysis)"},
    {6, 0, "the installed system's version record is invalid (analysis)"},
    {7, 0, "the patch's VERSION is invalid (analysis)"},
    {8, 0, "the installed system's version record has no \"unique\" (analysis)"},
    {9, 0, "the patch's VERSION has no \"unique\" (analysis)"},
    {10, 0, "the patch's build is not newer than the installed one (analysis)"},
    {12, 0, "the platform strings \"unique\" differ, or -r cannot compare them (analysis)"},
    {13, 0, "a major version below 2 (analysis)"},
    {15, 0, "backup of the boot files or of the flash partitions failed (flash update)"},
    {16, 'A', "not enough room on the system partition or the volumes (analysis)"},
    {16, 0, "the boot-file install failed (flash update)"},
    {18, 0, "the FIS directory cannot be read (flash update)"},
    {19, 0,
     "the boot-loader script cannot be started, or the boot-file table or the flash plan "
     "cannot be built (flash update)"},
    {20, 'A', "the upgrade path asks for an intermediate version first (analysis)"},
    {20, 0, "UPDTDoPatch, the patch of the flash partitions, failed (flash update)"},
    {21, 0,
     "the boot partition cannot be mounted (on the boot-device model: locked and mounted), the "
     "boot files fail verification, or no memory for the FIS list (flash update)"},
    {23, 0, "the kernel refused to reserve or release the flash driver's buffer"},
    {26, 0, "staging of the upgrade archives failed (post-action)"},
    {61, 0, "the System Migration copy failed on a dual-head system (post-action)"},
};

// The meaning of `code` for a run whose last progress record had `phase`; nullptr for a code the
// updater does not give. A row of that phase goes before the row for every phase.
constexpr const char *MeaningOfExitCode(int code, char phase)
{
    const char *any = nullptr;
    for (const ExitCodeMeaning &row : kExitCodes) {
        if (row.code != code)
            continue;
        if (row.phase == phase && phase != 0)
            return row.meaning;
        if (row.phase == 0 && !any)
            any = row.meaning;
    }
    return any;
}

} // namespace updt
