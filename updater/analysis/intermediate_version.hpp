// The version an installed system must pass through before a patch can follow.
#pragma once

#include "updater.h"

namespace updt {

// "2.1", "4.3", "5.0", "5.2-5565" or "6.0-7321" by the installed version code and build, or
// NULL when the build needs no intermediate version.
const char *IntermediateVersion(const SYS_VERSION_INFO &sys);

} // namespace updt
