// The tracker family of the interface: lifecycle, parameters and copying.
#include <climits>
#include <cstring>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "detection/layers_holder.h"
#include "frame/export_guard.h"
#include "frame/overlap.h"
#include "frame/param_text.h"
#include "frame/parameters.h"
#include "tracker/face_geometry.h"
#include "tracker/streambuf_counter.h"
#include "tracker/tracker.h"
#include "tracker/tracker_table.h"
#include "zeva.h"

namespace {

// Runs body(tracker) with the tracker held; ZEVA_E_BAD_ARGUMENT for a handle
// that names no tracker.
template <class F>
int with_tracker(ZEVA_TrackerHandle handle, F&& body) {
    TrackerHold hold(handle);
    if (!hold) return ZEVA_E_BAD_ARGUMENT;
    return body(*hold.get());
}

// "GetAllIDs": each distinct identity ID of the template records followed
// by ";", in ascending order.
void write_all_ids(TTracker& t, std::ostream& out) {
    std::set<int64_t> ids;
    {
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
        for (const FaceStruct& face : t.memory) ids.insert(face.ID);
    }
    // Digits alone: a stream's own conversion would group them as the
    // host's locale does.
    for (int64_t id : ids) out << std::to_string(id) << ';';
}

// The values of the names that are not stored texts; false for a name that
// has none.
bool special_parameter(TTracker& t, const std::string& name, std::string& result) {
    if (name == "MemorySize") {
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
        result = std::to_string(t.memory.size());
        return true;
    }
    if (name == "GetAllIDs") {
        std::ostringstream out;
        write_all_ids(t, out);
        result = out.str();
        return true;
    }
    if (name == "GetAllIDsStringLength") {
        streambuf_counter counter;
        std::ostream out(&counter);
        write_all_ids(t, out);
        out << '\0';
        result = std::to_string(counter.count());
        return true;
    }
    if (name == "TFaceInfoSize") {
        result = std::to_string(sizeof(TFaceInfo));
        return true;
    }
    if (name == "FaceDetectionModel") {
        WithContext(t.contextID, [&](TParamsEntry& e) { result = e.holder ? e.holder->name : std::string(); });
        return true;
    }
    const bool trimOut = name == "TrimOutOfScreenFaces";
    if (trimOut || name == "TrimFacesWithUncertainFacialFeatures") {
        WithContext(t.contextID, [&](TParamsEntry& e) {
            result = (trimOut ? e.TrimOutOfScreenFaces : e.TrimFacesWithUncertainFacialFeatures) ? "true" : "false";
        });
        return true;
    }
    return false;
}

}  // namespace

extern "C" ZEVA_API int ZEVA_CreateTracker(ZEVA_TrackerHandle* handle) {
    return zeva::exported_call([&] { return CreateTrackerInTable(handle); });
}

extern "C" ZEVA_API int ZEVA_FreeTracker(ZEVA_TrackerHandle handle) {
    return zeva::exported_call([&] { return FreeTrackerInTable(handle); });
}

extern "C" ZEVA_API int ZEVA_ClearTracker(ZEVA_TrackerHandle handle) {
    return zeva::exported_call([&] { return with_tracker(handle, [](TTracker& t) { return t.clearTracker(); }); });
}

ZEVA_API int ZEVA_InitFeeder() {
    return zeva::exported_call([] {
        FreeAllTrackers();
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_SetTrackerParameter(ZEVA_TrackerHandle tracker, const char* name, const char* value) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!name || !value) return ZEVA_E_BAD_ARGUMENT;
            return t.setTrackerParameter(name, value);
        });
    });
}

extern "C" ZEVA_API int ZEVA_SetTrackerMultipleParameters(ZEVA_TrackerHandle tracker, const char* text,
                                                          int* errorPosition) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!text || !errorPosition) return ZEVA_E_BAD_ARGUMENT;
            // Unreadable at its end: refused whole, at the first position an
            // int cannot pass.
            if (!TextFitsIntPositions(text)) {
                *errorPosition = INT_MAX;
                return ZEVA_E_PARSE;
            }
            return t.setTrackerMultipleParameters(text, errorPosition);
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetTrackerParameter(ZEVA_TrackerHandle tracker, const char* name, char* value,
                                                 int64_t maxSizeInBytes) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!name || !value || maxSizeInBytes <= 0) return ZEVA_E_BAD_ARGUMENT;
            std::string result;
            // A stored text comes first, even for the special names.
            if (!t.params.text(name, result) && !special_parameter(t, name, result)) return ZEVA_E_NAME_ABSENT;
            if (int64_t(result.size()) + 1 > maxSizeInBytes) return ZEVA_E_SHORT_BUFFER;
            std::memcpy(value, result.c_str(), result.size() + 1);
            return ZEVA_SUCCESS;
        });
    });
}

ZEVA_API int ZEVA_SetTrackerSimilarityCacheRemap(ZEVA_TrackerHandle tracker, const int* remap, int count) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!remap || count < 0) return ZEVA_E_BAD_ARGUMENT;
            std::vector<int32_t> copy(remap, remap + count);
            auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
            t.similarityCacheRemap.swap(copy);
            return ZEVA_SUCCESS;
        });
    });
}

namespace {

// Both trackers looked up under one hold of the table, locked in handle
// order, so opposite copies cannot wait on each other.
template <class F>
int with_tracker_pair(ZEVA_TrackerHandle source, ZEVA_TrackerHandle destination, F&& copy) {
    TrackerPairHold pair(source, destination);
    if (!pair.found) return ZEVA_E_BAD_ARGUMENT;
    if (pair.same) return ZEVA_SUCCESS;
    copy(*pair.second.get(), *pair.first.get(), source < destination);
    return ZEVA_SUCCESS;
}

}  // namespace

extern "C" ZEVA_API int ZEVA_CopyTracker(ZEVA_TrackerHandle source, ZEVA_TrackerHandle destination) {
    return zeva::exported_call([&] {
        return with_tracker_pair(source, destination, [](TTracker& d, TTracker& s, bool sourceFirst) {
            d.copyTrackerFrom(s, sourceFirst);
        });
    });
}

extern "C" ZEVA_API int ZEVA_CopyTrackerParameters(ZEVA_TrackerHandle source, ZEVA_TrackerHandle destination) {
    return zeva::exported_call([&] {
        return with_tracker_pair(source, destination, [](TTracker& d, TTracker& s, bool sourceFirst) {
            d.copyTrackerParametersFrom(s, sourceFirst);
        });
    });
}

// The face frame of a set of points or of a face position. The corners are
// written one after the other: corners that share bytes are refused.

ZEVA_API int ZEVA_GetFaceFrame(const ZEVA_Features* features, int* x1, int* y1, int* x2, int* y2) {
    return zeva::exported_call([&] {
        if (!features || !x1 || !y1 || !x2 || !y2) return ZEVA_E_BAD_ARGUMENT;
        if (zeva::ObjectsOverlap(x1, y1, x2, y2)) return ZEVA_E_BAD_ARGUMENT;
        return GetFaceFrame(*features, *x1, *y1, *x2, *y2);
    });
}

ZEVA_API int ZEVA_GetFaceFrameByFacePosition(const TFacePosition* position, int* x1, int* y1, int* x2, int* y2) {
    return zeva::exported_call([&] {
        if (!position || !x1 || !y1 || !x2 || !y2) return ZEVA_E_BAD_ARGUMENT;
        if (zeva::ObjectsOverlap(x1, y1, x2, y2)) return ZEVA_E_BAD_ARGUMENT;
        return GetFaceFrameByFacePosition(position, *x1, *y1, *x2, *y2);
    });
}
