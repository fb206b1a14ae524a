// The updater's test build: the boot partition's remount pause is a wall-clock wait that
// changes no record and no order, so end-to-end runs skip it.
#include "updater.h"

namespace {
struct NoRemountPause {
    NoRemountPause() { gnBootRemountPause = 0; }
} noRemountPause;
} // namespace
