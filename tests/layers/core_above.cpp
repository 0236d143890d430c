// Compiled with the include path of pellimore_core: the store is above it.
#include "core/errors.h"
#include "store/maintenance.h"
