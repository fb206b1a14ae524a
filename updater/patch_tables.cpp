// The run's patch tables. main fills them from the templates; the later steps work on them.
#include "updater.h"

PATCH_INFO grgPatchInfo[UPDT_PATCH_TABLE_MAX] = {};
int32_t gnPatchInfo = 0;
PATCH_INFO grgEmmcPatchInfo[UPDT_PATCH_TABLE_MAX] = {};
int32_t gnEmmcPatchInfo = 0;
