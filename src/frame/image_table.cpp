#include "frame/unit_hooks.h"

// The image table is not built yet.
void ImageTable_Reset() {}
void ImageTable_FreeAll() {}
