// TSPoint: a point or a displacement in float picture coordinates (a
// public type: zeva.hpp).
#pragma once

#include "zeva.hpp"
