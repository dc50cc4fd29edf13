// The similarity cache shared by every tracker of the process: precomputed
// similarities of face pairs, loaded from a file by the tracker parameter
// "LoadSimilarityCache" and read by identity assignment.
//
// File, little-endian: int64 N (number of similarities), int64 W (width),
// then N float32 values.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/locks.h"

// Loads the file named `path`. The cache changes only when the whole file
// has been read: ZEVA_E_GENERAL when it cannot be opened, ZEVA_E_READ_WRITE
// when it is shorter than its header announces or N is negative; either
// way the previous cache stays.
int LoadSimilarityCache(const char* path);

// Empties the cache and gives its memory back (library shutdown).
void ReleaseSimilarityCache();

// Holds the cache for reading (loads wait meanwhile). The lock is a leaf.
class SimilarityCacheReader {
public:
    SimilarityCacheReader();
    ~SimilarityCacheReader();
    SimilarityCacheReader(const SimilarityCacheReader&) = delete;
    SimilarityCacheReader& operator=(const SimilarityCacheReader&) = delete;

    const std::vector<float>& values() const;
    int64_t width() const;
};
