// Identities through the host: sequence IDs, names, locks, purges,
// reassignments, record counts and the similar identities of the current
// frames.
#include <cstring>
#include <string>
#include <vector>

#include "frame/export_guard.h"
#include "tracker/tracker.h"
#include "tracker/tracker_table.h"

namespace {

// The hold lasts until the body returns, so the tracker stays held for the whole body. A handle
// that cannot be resolved gives ZEVA_E_BAD_ARGUMENT without running the body.
template <class F>
int with_tracker(ZEVA_TrackerHandle handle, F&& body) {
    TrackerHold hold(handle);
    if (!hold) return ZEVA_E_BAD_ARGUMENT;
    return body(*hold.get());
}

// The name of the reassigned ID (empty when it has records but no name).
int name_of(TTracker& t, int64_t id, std::string& name) {
    // The reader lock on mtxMemory covers the names map and the reassignment and presence lookups
    // made below.
    auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
    // Names are keyed by the reassigned ID, so a name given to the target of a reassignment is
    // also found through the old ID.
    const int64_t c = t.getIDReassignment(id);
    auto found = t.names.find(c);
    if (found != t.names.end()) {
        name = found->second;
        return ZEVA_SUCCESS;
    }
    // A name is returned even when the ID has no records. Only an ID with neither a name nor
    // presence gives ZEVA_E_NO_SUCH_ID.
    if (!t.getIDPresence(c)) return ZEVA_E_NO_SUCH_ID;
    name.clear();
    return ZEVA_SUCCESS;
}

// The size of the ID's similar set in one camera (the caller holds
// mtxCameras).
int similar_count(TTracker& t, int64_t camera, int64_t id, int64_t* count) {
    if (!count) return ZEVA_E_BAD_ARGUMENT;
    auto cam = t.cameras.find(camera);
    if (cam == t.cameras.end() || !cam->second) return ZEVA_E_NO_SUCH_CAMERA;
    // The history reader lock guards the camera's similarIDs map while the set is looked up and
    // measured.
    auto_rwlocker history(cam->second->mtxHistory, auto_rwlocker::reader);
    auto found = cam->second->similarIDs.find(id);
    if (found == cam->second->similarIDs.end()) return ZEVA_E_NO_SUCH_ID;
    *count = int64_t(found->second.size());
    return ZEVA_SUCCESS;
}

// size is in bytes, with 8 bytes per entry. For example, size 20 holds 2 entries. At most
// min(room, set size) reassigned IDs are written, and truncation still returns success, so the
// caller compares against the count. Locks are taken in the order history, then memory.
int similar_list(TTracker& t, int64_t camera, int64_t id, int64_t* list, int64_t size) {
    if (!list || size == 0) return ZEVA_E_BAD_ARGUMENT;
    auto cam = t.cameras.find(camera);
    if (cam == t.cameras.end() || !cam->second) return ZEVA_E_NO_SUCH_CAMERA;
    auto_rwlocker history(cam->second->mtxHistory, auto_rwlocker::reader);
    // The memory lock covers getIDReassignment, because each similar ID is reported as its current
    // reassignment.
    auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
    auto found = cam->second->similarIDs.find(id);
    if (found == cam->second->similarIDs.end()) return ZEVA_E_NO_SUCH_ID;
    const int64_t room = size >= 8 ? size / 8 : 0;
    int64_t n = 0;
    for (auto it = found->second.begin(); it != found->second.end() && n < room; ++it)
        list[n++] = t.getIDReassignment(*it);
    return ZEVA_SUCCESS;
}

// Sums the similar-set sizes over every camera and skips cameras without the ID. It returns
// ZEVA_E_NO_SUCH_ID only if cameras exist and none has the ID. With no cameras at all, it succeeds
// with 0.
int total_similar_count(TTracker& t, int64_t id, int64_t* count) {
    auto_rwlocker cams(t.mtxCameras, auto_rwlocker::reader);
    *count = 0;
    bool found = false;
    for (const auto& cam : t.cameras) {
        int64_t n = 0;
        const int status = similar_count(t, cam.first, id, &n);
        if (status == ZEVA_E_NO_SUCH_ID) continue;
        if (status != ZEVA_SUCCESS) return status;
        *count += n;
        found = true;
    }
    return found || t.cameras.empty() ? ZEVA_SUCCESS : ZEVA_E_NO_SUCH_ID;
}

// Packs each camera's list back to back. Example with size 40 (5 entries): camera A has 3, so 3
// are written and 16 bytes remain. Camera B also has 3, but only 2 fit, so the call stops with
// ZEVA_E_SHORT_BUFFER after writing those 2.
int total_similar_list(TTracker& t, int64_t id, int64_t* list, int64_t size) {
    auto_rwlocker cams(t.mtxCameras, auto_rwlocker::reader);
    bool found = false;
    int64_t* position = list;
    int64_t remaining = size;
    for (const auto& cam : t.cameras) {
        int64_t n = 0;
        int status = similar_count(t, cam.first, id, &n);
        if (status == ZEVA_E_NO_SUCH_ID) continue;
        if (status != ZEVA_SUCCESS) return status;
        if (n > 0) {
            status = similar_list(t, cam.first, id, position, remaining);
            // The history lock is dropped between the count and the list. A set that is gone by
            // then makes this camera be skipped rather than failing the call.
            if (status == ZEVA_E_NO_SUCH_ID) continue;
            if (status != ZEVA_SUCCESS) return status;
            // This check runs after similar_list has already written what fit. On
            // ZEVA_E_SHORT_BUFFER the buffer therefore holds a partial list.
            if (remaining / 8 < n) return ZEVA_E_SHORT_BUFFER;
            position += n;
            remaining -= 8 * n;
        }
        found = true;
    }
    return found || t.cameras.empty() ? ZEVA_SUCCESS : ZEVA_E_NO_SUCH_ID;
}

}  // namespace

// Translates a sequence ID of the camera's current frame into the ID stored on that face. The
// result is not passed through reassignment. Locks are taken in the order cameras, then history.
extern "C" ZEVA_API int ZEVA_GetIDBySequenceID(ZEVA_TrackerHandle tracker, int64_t camera, int64_t sequenceID,
                                               int64_t* ID) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!ID) return ZEVA_E_BAD_ARGUMENT;
            auto_rwlocker cams(t.mtxCameras, auto_rwlocker::reader);
            auto cam = t.cameras.find(camera);
            if (cam == t.cameras.end() || !cam->second) return ZEVA_E_NO_SUCH_CAMERA;
            auto_rwlocker history(cam->second->mtxHistory, auto_rwlocker::reader);
            auto face = cam->second->currentFrame->find(sequenceID);
            if (face == cam->second->currentFrame->end() || !face->second) return ZEVA_E_NO_SUCH_ID;
            *ID = face->second->ID;
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetName(ZEVA_TrackerHandle tracker, int64_t ID, char* name, int64_t size) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!name || size == 0) return ZEVA_E_BAD_ARGUMENT;
            std::string text;
            const int status = name_of(t, ID, text);
            if (status != ZEVA_SUCCESS) return status;
            // size counts the terminator. For example, "abc" needs size 4. A size of 3, or a
            // negative size, gives ZEVA_E_SHORT_BUFFER and nothing is written.
            if (size < int64_t(text.size()) + 1) return ZEVA_E_SHORT_BUFFER;
            std::memcpy(name, text.c_str(), text.size() + 1);
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_LockID(ZEVA_TrackerHandle tracker, int64_t ID) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
            const int64_t c = t.getIDReassignment(ID);
            // A named identity is not added to lockedIDs because its name already protects it. The
            // call still reports success.
            if (t.names.count(c)) return ZEVA_SUCCESS;
            if (!t.getIDPresence(c)) return ZEVA_E_NO_SUCH_ID;
            t.lockedIDs.insert(c);
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_UnlockID(ZEVA_TrackerHandle tracker, int64_t ID) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
            const int64_t c = t.getIDReassignment(ID);
            // Unlocking succeeds if the ID was locked or has records. Only an ID that is neither
            // fails.
            if (!t.lockedIDs.erase(c) && !t.getIDPresence(c)) return ZEVA_E_NO_SUCH_ID;
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_PurgeID(ZEVA_TrackerHandle tracker, int64_t ID) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
            const int64_t c = t.getIDReassignment(ID);
            // Memory is rebuilt without the reassigned ID's records, keeping the order of the
            // rest. If nothing was removed, memory is left as it was and ZEVA_E_NO_SUCH_ID is
            // returned. Names and locks are not changed here.
            const size_t before = t.memory.size();
            FaceRecords kept;
            kept.reserve(before);
            for (const FaceStruct& r : t.memory)
                if (r.ID != c) kept.push_back(r);
            if (kept.size() == before) return ZEVA_E_NO_SUCH_ID;
            t.memory.swap(kept);
            t.attributeInfo.erase(c);
            // Reassignments pointing at the purged ID are dropped only when PurgeIDReassignment is
            // set.
            if (t.params.get<bool>("PurgeIDReassignment")) t.dropReassignmentsOf(c);
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_SetName(ZEVA_TrackerHandle tracker, int64_t ID, const char* name) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!name) return ZEVA_E_BAD_ARGUMENT;
            auto_rwlocker mem(t.mtxMemory, auto_rwlocker::writer);
            const int64_t c = t.getIDReassignment(ID);
            // A naming ends the explicit lock in every outcome: a name
            // protects the identity instead, and a refused or empty name
            // leaves the host to lock it again.
            t.lockedIDs.erase(c);
            if (!t.getIDPresence(c)) return ZEVA_E_NO_SUCH_ID;
            const std::string text = name;
            auto named = t.names.find(c);
            // For an already named ID, an empty name removes the name and any other text replaces
            // it.
            if (named != t.names.end()) {
                if (text.empty()) t.names.erase(named);
                else named->second = text;
            } else if (!text.empty()) {
                // A new name needs MemoryLimit / (names + 1) ≥ 1, meaning fewer names than the
                // limit. For example, with limit 100 and 100 names, 100/101 = 0, so the call
                // returns ZEVA_E_MEMORY_FULL. A limit of zero or less refuses every new name.
                const int limit = t.params.get<int>("MemoryLimit");
                if (int64_t(limit) / int64_t(t.names.size() + 1) <= 0) return ZEVA_E_MEMORY_FULL;
                t.names[c] = text;
            } else {
                // An empty name for an unnamed ID changes nothing but the lock.
                return ZEVA_SUCCESS;
            }
            if (text.empty()) return ZEVA_SUCCESS;
            // Every other ID already carrying the same text is grouped with c under
            // pendingMerges[text]. The set ignores repeats, so naming twice adds nothing new.
            for (const auto& entry : t.names)
                if (entry.first != c && entry.second == text) {
                    auto& set = t.pendingMerges[text];
                    set.insert(entry.first);
                    set.insert(c);
                }
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetIDReassignment(ZEVA_TrackerHandle tracker, int64_t ID, int64_t* reassigned) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!reassigned) return ZEVA_E_BAD_ARGUMENT;
            auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
            *reassigned = t.getIDReassignment(ID);
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetIDMemoryAmount(ZEVA_TrackerHandle tracker, int64_t ID, int64_t* count) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!count) return ZEVA_E_BAD_ARGUMENT;
            auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
            *count = t.getIDMemoryAmount(ID);
            return ZEVA_SUCCESS;
        });
    });
}

ZEVA_API int ZEVA_GetIDPresence(ZEVA_TrackerHandle tracker, long long ID, int* flag) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!flag) return ZEVA_E_BAD_ARGUMENT;
            auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
            *flag = t.getIDPresence(ID) ? 0 : 1;
            return ZEVA_SUCCESS;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetSimilarIDCount(ZEVA_TrackerHandle tracker, int64_t ID, int64_t* count) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!count) return ZEVA_E_BAD_ARGUMENT;
            return total_similar_count(t, ID, count);
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetSimilarIDList(ZEVA_TrackerHandle tracker, int64_t ID, int64_t* list, int64_t size) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            // size is in bytes, with 8 per entry. The list follows the truncation rules of
            // total_similar_list.
            if (!list || size == 0) return ZEVA_E_BAD_ARGUMENT;
            return total_similar_list(t, ID, list, size);
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetAllNames(ZEVA_TrackerHandle tracker, int64_t ID, char* names, int64_t size) {
    return zeva::exported_call([&] {
        return with_tracker(tracker, [&](TTracker& t) {
            if (!names || size <= 0) return ZEVA_E_BAD_ARGUMENT;
            // kNameRoom caps each single name, own or similar, at 65534 characters. A longer name
            // fails the whole call with ZEVA_E_SHORT_BUFFER.
            constexpr size_t kNameRoom = 65535;
            std::string result;
            int status = name_of(t, ID, result);
            if (status != ZEVA_SUCCESS) return status;
            if (result.size() + 1 > kNameRoom) return ZEVA_E_SHORT_BUFFER;
            int64_t n = 0;
            // The count and the list are taken separately. If a set grows in between, the exactly
            // sized buffer makes total_similar_list return ZEVA_E_SHORT_BUFFER.
            status = total_similar_count(t, ID, &n);
            if (status != ZEVA_SUCCESS) return status;
            std::vector<int64_t> similar(size_t(n > 0 ? n : 0));
            if (n > 0) {
                status = total_similar_list(t, ID, similar.data(), 8 * n);
                if (status != ZEVA_SUCCESS) return status;
            }
            for (int64_t other : similar) {
                std::string name;
                status = name_of(t, other, name);
                // A similar ID that has neither a name nor records fails the whole call.
                if (status != ZEVA_SUCCESS) return status;
                if (name.size() + 1 > kNameRoom) return ZEVA_E_SHORT_BUFFER;
                // Empty names are skipped, so the result never has empty segments. If the ID
                // itself has no name, the result starts at the first similar name with no leading
                // ';'. Repeated names are kept.
                if (name.empty()) continue;
                if (!result.empty()) result += ';';
                result += name;
            }
            // The output is always NUL-terminated and truncated to size - 1 characters. For
            // example, "Ann;Bob" with size 5 gives "Ann;" and ZEVA_E_SHORT_BUFFER, while size 8
            // gives the whole string and success.
            const size_t copied = std::min<uint64_t>(result.size(), uint64_t(size) - 1);
            std::memcpy(names, result.data(), copied);
            names[copied] = '\0';
            return int64_t(result.size()) < size ? ZEVA_SUCCESS : ZEVA_E_SHORT_BUFFER;
        });
    });
}
