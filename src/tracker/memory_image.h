// The tracker memory image: a tracker's template records with their face
// images, the names of its identities, the reassignments and pending merges
// between identities, the per-identity attribute means and its counters.
//
// Little-endian: "ZEVA", int32 version (6 written, 4 to 6 read), int64
// frame counter, int64 face counter, int32 N + N x (int32 ID, string name),
// int32 M + M records, int32 identity counter, int32 track counter, int32 R
// + R x (int32 from, int32 to), int32 S + S x (string name, int32 n, n x
// int32 ID), int32 P + P x (int32 ID, int32 count, float32 sum). A string is
// int32 L (length + 1), the text and a NUL. A record: int32 ID, int32 1040,
// the template, int64 frame number, int64 face ID, uint8 has-image; with an
// image: int32 layout (0), int32 0, int32 96, int32 96, int32 9216, the
// 96x96 grey pixels and the 70 feature points (560 bytes).
//
// Versions 4 and 5 have the same layout; their templates are recomputed
// from the stored face images after loading.
#pragma once

#include <cstdint>

#include "tracker/memory_image_io.h"
#include "tracker/tracker.h"

constexpr int32_t kTrackerMemoryVersion = 6;

// A parsed image, not yet in any tracker.
struct LoadedTrackerMemory {
    TrackerMemory content;
    int32_t version = 0;
    int64_t frameCounter = 0;
    int64_t faceCounter = 0;
    int64_t idCounter = 0;
    int64_t trackCounter = 0;
};

// Writes the image of `tracker`, whose mtxMemory and mtxCounters the caller
// holds. ZEVA_E_GENERAL, writing nothing, when an ID, counter or count does
// not fit the image's 32-bit fields; ZEVA_E_READ_WRITE when the sink fails.
int WriteTrackerMemory(const TTracker& tracker, zeva::ImageSink& sink);

// Runs body() with the locks an image operation holds on its tracker:
// mtxFeed and mtxMemory as writers, mtxCounters as reader.
template <class F>
int WithMemoryImageLocks(TTracker& tracker, F&& body) {
    auto_rwlocker feed(tracker.mtxFeed, auto_rwlocker::writer);
    auto_rwlocker mem(tracker.mtxMemory, auto_rwlocker::writer);
    auto_rwlocker counters(tracker.mtxCounters, auto_rwlocker::reader);
    return body();
}

// Length of the image as WriteTrackerMemory would write it now, counted by
// writing it into a streambuf_counter (caller holds the locks).
int MeasureTrackerMemory(const TTracker& tracker, int64_t& size);

// Parses an image. Every count and length is checked against the bytes
// that remain before anything is allocated for it. Statuses:
// ZEVA_E_MALFORMED_DATA (magic, template size, face-image layout),
// ZEVA_E_FILE_VERSION, ZEVA_E_READ_WRITE (cut short, bad string or count);
// ZEVA_E_MALFORMED_DATA also for a frame counter, face counter or face ID
// outside 0..2^62 (a record's face ID below it) and for an attribute mean
// with a negative count or a sum that is not finite.
// Afterwards the counters are at least what the IDs and face IDs need.
int ReadTrackerMemory(zeva::ImageSource& source, LoadedTrackerMemory& loaded);

// Creates a tracker holding `loaded` (templates recomputed for versions 4
// and 5) and puts it into the table.
int InstallLoadedTracker(LoadedTrackerMemory&& loaded, ZEVA_TrackerHandle* handle);

// Recomputes the template of every record that keeps a face image; a record
// whose computation fails keeps a zeroed template. The caller holds
// mtxMemory as writer.
void ConvertTrackerTemplates(TTracker& tracker);

