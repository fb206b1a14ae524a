/* The system library: service store, file systems and volumes, boot device, system disk,
 * MTD flash, HA flags, hardware commands, and the platform seam.
 * C-compatible: every record has a fixed layout and no exception crosses these calls. */
#ifndef QELT_H
#define QELT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "qlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Platform seam ----------------------------------------------------------------------- */

/* ---- Service configuration store --------------------------------------------------------- */

/* ---- Service queries and config-info lists ----------------------------------------------- */

/* ---- Mounted file systems and free space ------------------------------------------------- */

/* ---- Volume paths, mount-point listing and directory creation ---------------------------- */

/* ---- Boot-device lock and mount ---------------------------------------------------------- */

/* ---- System device, partition query and HA state ----------------------------------------- */

/* ---- MTD flash devices and the FIS directory --------------------------------------------- */

/* ---- Hardware commands and automatic power-on -------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* QELT_H */
