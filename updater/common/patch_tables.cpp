// The run's patch tables and the boot-file template. main fills the tables from the templates;
// the later steps work on them.
#include "updater.h"

PATCH_INFO grgPatchInfo[UPDT_PATCH_TABLE_MAX] = {};
int32_t gnPatchInfo = 0;
PATCH_INFO grgEmmcPatchInfo[UPDT_PATCH_TABLE_MAX] = {};
int32_t gnEmmcPatchInfo = 0;

// The ramdisk is the entry whose names differ: the boot partition and the backups know it as
// rd.gz, the patch carries it as rd.bin, and it is installed under that name.
extern "C" const PATCH_INFO grgBootFilePatchInfo[3] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};
