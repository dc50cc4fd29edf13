// Placeholder until the parameter store lands.
#include "frame/parameters.h"

int GetJpegQualityForContext(int) { return 90; }
