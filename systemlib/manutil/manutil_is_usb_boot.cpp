/*
 * Reports whether the kernel's dynamic-module flag is set: 1 for any nonzero integer read from the
 * proc file, and 0 otherwise, including when the file cannot be opened or read.
 */
#include <cstdio>
#include <syslog.h>

#include "kit.hpp"
#include "qelt.h"

namespace {
constexpr char kDynModule[] = "/proc/sys/kernel/qelt_dyn_module";
}

extern "C" int QELTManutilIsUsbBoot(void)
{
    kit::UniqueFile file(fopen(kDynModule, "r"));
    if (!file) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", __FILE__, __LINE__, kDynModule);
        return 0;
    }
    int value = 0;
    if (fscanf(file.get(), "%d", &value) == EOF) {
        syslog(LOG_ERR, "%s:%d fgets failed for SZF_SYS_HAS_DYN_MODULE", __FILE__, __LINE__);
        return 0;
    }
    return value != 0 ? 1 : 0;
}
