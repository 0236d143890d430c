// Compiled with the include path of pellimore_engine: the windows' framework is
// beside it, not under it.
#include "engine/lists/recipientsource.h"
#include "mail/compose/mergefields.h"
#include "framework/qdbform.h"
