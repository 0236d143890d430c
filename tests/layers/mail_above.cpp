// Compiled with the include path of pellimore_mail: the engine is above it.
#include "mail/compose/mergefields.h"
#include "store/maintenance.h"
#include "engine/lists/recipientsource.h"
