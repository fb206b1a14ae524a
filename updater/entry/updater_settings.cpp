// The process-wide settings. Only main writes them, while it starts and applies its options.
#include "updater.h"

int32_t gbSupportEmmcBoot = 0;
int32_t gbNoInitrd = 0;
int32_t gbGroupUpdate = 0;
char gszVolume[32] = "";
char gszUpdaterDir[256] = "";
char gszLanguage[8] = "";
char gszArgv0[1024] = "";
