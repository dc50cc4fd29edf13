// BMP: the in-memory bitmap with the reader and writer of uncompressed BMP
// files, and its free helpers. The class and the helpers are exported for
// C++ hosts: their declarations live in zeva.hpp. The library itself uses
// the reader and writer only (the BMP bridge of the image class); the
// helpers nothing in the library calls are in bmp_helpers.cpp.
#pragma once

#include "zeva.hpp"
