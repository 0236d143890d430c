// Compiled with the include path of pellimore_store: mail is above it.
#include "store/maintenance.h"
#include "core/errors.h"
#include "mail/compose/mergefields.h"
