#include "qelt.h"
