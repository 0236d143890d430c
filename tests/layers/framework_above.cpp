// Compiled with the include path of pellimore_framework: it builds on the core
// alone, the engine is not under it.
#include "framework/qdbform.h"
#include "core/datamodule.h"
#include "engine/lists/recipientsource.h"
