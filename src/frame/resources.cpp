#include "frame/unit_hooks.h"

// The resource table is not built yet.
void FillResourceTable() {}
