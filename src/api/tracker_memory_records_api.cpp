// Direct access to the tracker's template records: IDs, face IDs,
// templates, records made from host templates and the kept face images.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "frame/export_guard.h"
#include "frame/overlap.h"
#include "tracker/tracker.h"
#include "tracker/tracker_table.h"

namespace {

// Resolves the handle, then holds mtxMemory in the given mode for the whole body. Calls that
// change memory pass writer.
template <class F>
int with_memory(ZEVA_TrackerHandle handle, auto_rwlocker::kind kind, F&& body) {
    TrackerHold hold(handle);
    if (!hold) return ZEVA_E_BAD_ARGUMENT;
    TTracker& t = *hold.get();
    auto_rwlocker mem(t.mtxMemory, kind);
    return body(t);
}

// Linear scan by faceID that returns the first match. The pointer stays usable only while the lock
// is held and memory is unchanged.
FaceStruct* record_of(TTracker& t, int64_t faceID) {
    for (FaceStruct& r : t.memory)
        if (r.faceID == faceID) return &r;
    return nullptr;
}

// Converts a byte size to a count of int64 entries. For example, 20 gives 2, while 7 or a negative
// value gives 0.
int64_t room(int64_t bytes) { return bytes >= 8 ? bytes / 8 : 0; }

// Appends a record of the host's template; ZEVA_E_MEMORY_FULL at the limit.
int append_record(TTracker& t, int64_t id, bool newIdentity, const ZEVA_FaceTemplate2& tmpl, int64_t* idOut,
                  int64_t* faceIDOut) {
    const int limit = t.params.get<int>("MemoryLimit");
    // Memory is full once it holds MemoryLimit records. For example, with limit 1000 and 1000
    // records the call returns ZEVA_E_MEMORY_FULL and nothing changes.
    if (int64_t(t.memory.size()) >= int64_t(limit)) return ZEVA_E_MEMORY_FULL;
    FaceStruct r;
    // Zeroing makes every field other than the IDs and the template start at 0, so the new record
    // has hasFaceImage 0.
    std::memset(&r, 0, sizeof r);
    {
        auto_rwlocker counters(t.mtxCounters, auto_rwlocker::writer);
        // The counters are guarded by their own lock. idCounter is pre-incremented, so a new
        // identity gets the counter plus one. faceCounter is post-incremented, so the record gets
        // the counter's previous value.
        r.ID = newIdentity ? ++t.idCounter : id;
        r.faceID = t.faceCounter++;
    }
    std::memcpy(&r.info.faceTemplate, &tmpl, sizeof tmpl);
    t.memory.push_back(r);
    // Null outputs are skipped, so callers may ask for either ID alone or for none.
    if (idOut) *idOut = r.ID;
    if (faceIDOut) *faceIDOut = r.faceID;
    return ZEVA_SUCCESS;
}

}  // namespace

extern "C" ZEVA_API int ZEVA_GetTrackerTemplateCount(ZEVA_TrackerHandle tracker, int64_t* count) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::reader, [&](TTracker& t) {
            if (!count) return ZEVA_E_BAD_ARGUMENT;
            *count = int64_t(t.memory.size());
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetTrackerIDReassingments(ZEVA_TrackerHandle tracker, char** text) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::reader, [&](TTracker& t) {
            if (!text) return ZEVA_E_BAD_ARGUMENT;
            // Builds text of the form [[a,b],[c,d]], in the iteration order of idReassignment, and
            // "[]" when the map is empty. The array comes from new[], so it must be released
            // through ZEVA_FreeTrackerIDReassingments.
            std::string s = "[";
            for (const auto& e : t.idReassignment) {
                if (s.size() > 1) s += ',';
                s += '[' + std::to_string(e.first) + ',' + std::to_string(e.second) + ']';
            }
            s += ']';
            char* out = new char[s.size() + 1];
            std::memcpy(out, s.c_str(), s.size() + 1);
            *text = out;
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_FreeTrackerIDReassingments(char** text) {
    return zeva::exported_call([&] {
        if (!text || !*text) return ZEVA_E_BAD_ARGUMENT;
        delete[] *text;
        *text = nullptr;
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_GetTrackerIDsCount(ZEVA_TrackerHandle tracker, int64_t* count) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::reader, [&](TTracker& t) {
            if (!count) return ZEVA_E_BAD_ARGUMENT;
            std::set<int64_t> ids;
            // Counts distinct IDs as stored in the records, without applying reassignment.
            for (const FaceStruct& r : t.memory) ids.insert(r.ID);
            *count = int64_t(ids.size());
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetTrackerAllIDs(ZEVA_TrackerHandle tracker, int64_t* IDs, int64_t size) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::reader, [&](TTracker& t) {
            if (!IDs) return ZEVA_E_BAD_ARGUMENT;
            std::set<int64_t> ids;
            for (const FaceStruct& r : t.memory) ids.insert(r.ID);
            int64_t n = 0;
            // IDs are written in ascending order and silently truncated to room(size). The call
            // reports success even when nothing fits.
            for (auto it = ids.begin(); it != ids.end() && n < room(size); ++it) IDs[n++] = *it;
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetTrackerFaceIDsCountForID(ZEVA_TrackerHandle tracker, int64_t ID, int64_t* count) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::reader, [&](TTracker& t) {
            if (!count) return ZEVA_E_BAD_ARGUMENT;
            *count = t.getIDMemoryAmount(ID);
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetTrackerFaceIDsForID(ZEVA_TrackerHandle tracker, int64_t ID, int64_t* faceIDs,
                                                    int64_t size) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::reader, [&](TTracker& t) {
            if (!faceIDs) return ZEVA_E_BAD_ARGUMENT;
            int64_t n = 0;
            for (const FaceStruct& r : t.memory)
                if (r.ID == ID && n < room(size)) faceIDs[n++] = r.faceID;
            return n ? ZEVA_SUCCESS : ZEVA_E_NO_SUCH_ID;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetTrackerIDByFaceID(ZEVA_TrackerHandle tracker, int64_t faceID, int64_t* ID) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::reader, [&](TTracker& t) {
            if (!ID) return ZEVA_E_BAD_ARGUMENT;
            const FaceStruct* r = record_of(t, faceID);
            if (!r) return ZEVA_E_NO_SUCH_FACE;
            *ID = r->ID;
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetTrackerFaceTemplate(ZEVA_TrackerHandle tracker, int64_t faceID,
                                                    ZEVA_FaceTemplate2* faceTemplate) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::reader, [&](TTracker& t) {
            if (!faceTemplate) return ZEVA_E_BAD_ARGUMENT;
            const FaceStruct* r = record_of(t, faceID);
            if (!r) return ZEVA_E_NO_SUCH_FACE;
            std::memcpy(faceTemplate, &r->info.faceTemplate, sizeof *faceTemplate);
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_TrackerCreateID(ZEVA_TrackerHandle tracker, const ZEVA_FaceTemplate2* faceTemplate,
                                             int64_t* ID, int64_t* faceID) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::writer, [&](TTracker& t) {
            if (!faceTemplate) return ZEVA_E_BAD_ARGUMENT;
            // Both IDs are written, one after the other.
            if (zeva::ObjectsOverlap(ID, faceID)) return ZEVA_E_BAD_ARGUMENT;
            return append_record(t, 0, true, *faceTemplate, ID, faceID);
        });
    });
}

extern "C" ZEVA_API int ZEVA_AddTrackerFaceTemplate(ZEVA_TrackerHandle tracker, int64_t ID,
                                                    const ZEVA_FaceTemplate2* faceTemplate, int64_t* faceID) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::writer, [&](TTracker& t) {
            if (!faceTemplate) return ZEVA_E_BAD_ARGUMENT;
            // Presence is checked for the ID as given, and the new record carries that exact ID.
            if (!t.getIDPresence(ID)) return ZEVA_E_NO_SUCH_ID;
            return append_record(t, ID, false, *faceTemplate, nullptr, faceID);
        });
    });
}

extern "C" ZEVA_API int ZEVA_DeleteTrackerFace(ZEVA_TrackerHandle tracker, int64_t faceID) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::writer, [&](TTracker& t) {
            FaceStruct* r = record_of(t, faceID);
            if (!r) return ZEVA_E_NO_SUCH_FACE;
            // Erasing shifts the later records down. The index comes from the record's offset in
            // the vector.
            t.memory.erase(t.memory.begin() + (r - t.memory.data()));
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetTrackerFaceImage(ZEVA_TrackerHandle tracker, int64_t faceID, ZEVA_ImageHandle* image) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::reader, [&](TTracker& t) {
            if (!image) return ZEVA_E_BAD_ARGUMENT;
            const FaceStruct* r = record_of(t, faceID);
            if (!r) return ZEVA_E_NO_SUCH_FACE;
            if (r->info.hasFaceImage != 1) return ZEVA_E_NO_FACE_IMAGE;
            // Face images are stored as 96 × 96 pixels with a row stride of 96. The pixel layout
            // comes from the record's faceImageMode.
            return ZEVA_LoadImageFromBuffer(image, r->info.faceImage, 96, 96, 96,
                                            ZEVA_PIXEL_LAYOUT(r->info.faceImageMode));
        });
    });
}

extern "C" ZEVA_API int ZEVA_SetTrackerFaceImage(ZEVA_TrackerHandle tracker, int64_t faceID, ZEVA_ImageHandle image) {
    return zeva::exported_call([&] {
        TrackerHold hold(tracker);
        if (!hold) return ZEVA_E_BAD_ARGUMENT;
        TTracker& t = *hold.get();
        int w = 0, h = 0;
        // A size that cannot be read counts as 0 and is refused by the check below.
        if (ZEVA_GetImageWidth(image, &w) != ZEVA_SUCCESS) w = 0;
        if (ZEVA_GetImageHeight(image, &h) != ZEVA_SUCCESS) h = 0;
        if (w != 96 || h != 96) return ZEVA_E_BAD_ARGUMENT;
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
        FaceStruct* r = record_of(t, faceID);
        if (!r) return ZEVA_E_NO_SUCH_FACE;
        // The image may have changed since its size was read: the copy goes
        // through a buffer sized now and is checked again before it lands.
        std::vector<uint8_t> pixels(size_t(96) * 96);
        if (ZEVA_GetImageWidth(image, &w) != ZEVA_SUCCESS || ZEVA_GetImageHeight(image, &h) != ZEVA_SUCCESS ||
            w != 96 || h != 96)
            return ZEVA_E_BAD_ARGUMENT;
        // Pixels are saved as 8-bit grey, one byte each, which fills exactly the 96 × 96 buffer.
        const int status = ZEVA_SaveImageToBuffer(image, pixels.data(), ZEVA_LAYOUT_GREY8);
        if (status != ZEVA_SUCCESS) return status;
        std::memcpy(r->info.faceImage, pixels.data(), pixels.size());
        r->info.hasFaceImage = 1;
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_DeleteTrackerFaceImage(ZEVA_TrackerHandle tracker, int64_t faceID) {
    return zeva::exported_call([&] {
        return with_memory(tracker, auto_rwlocker::writer, [&](TTracker& t) {
            FaceStruct* r = record_of(t, faceID);
            if (!r) return ZEVA_E_NO_SUCH_FACE;
            // Only the flag is cleared, and the pixel bytes stay in the record.
            // ZEVA_GetTrackerFaceImage then returns ZEVA_E_NO_FACE_IMAGE.
            r->info.hasFaceImage = 0;
            return ZEVA_SUCCESS;
        });
    });
}
