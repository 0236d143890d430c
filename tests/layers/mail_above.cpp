// Compiled with the include path of pellimore_mail: the engine is above it.
#include "mail/mergefields.h"
#include "store/maintenance.h"
#include "engine/lists/recipientsource.h"
