/* The updater's functions and records, shared by the program and its tests. */
#ifndef UPDATER_H
#define UPDATER_H

#include <stddef.h>
#include <stdint.h>

#include "qelt.h"
#include "qlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Entry, command line and side modes -------------------------------------------------- */

/* ---- Progress, message and update-log files ---------------------------------------------- */

/* ---- Version records ---------------------------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* UPDATER_H */
