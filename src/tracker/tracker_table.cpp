/*
 * Keeps the process-wide table of trackers: a handle is an index into a vector of tracker
 * pointers, and a freed slot holds null until a new tracker reuses it. A tracker gets its own
 * detection context and its default parameters before it gets a slot. Holds take the table lock as
 * reader and then the tracker's mtxApi as reader. Freeing takes the table as writer, nulls the
 * slot, waits on mtxApi as writer for calls in flight, and only then deletes the tracker.
 */
#include "tracker/tracker_table.h"

#include <memory>

#include "pool/never_destroyed.h"
#include "tracker/tracker.h"

namespace {
zeva::NeverDestroyed<std::vector<TTracker*>> g_trackers;
zeva::NeverDestroyed<mt_rwmutex> g_trackersLock;
}  // namespace
std::vector<TTracker*>& TrackerList = g_trackers.value;
mt_rwmutex& mtxTrackerList = g_trackersLock.value;

namespace {

// Slot lookup with mtxTrackerList held.
TTracker* slot_of(ZEVA_TrackerHandle handle) {
    // A handle past the end of the vector, or one whose slot was freed, yields null.
    return handle < TrackerList.size() ? TrackerList[handle] : nullptr;
}

// Waits for every call in flight, then frees the context and the tracker.
void retire(TTracker* tracker, bool freeContext) {
    // lock_w returns only once every hold has released its reader lock. The lock is released
    // before delete because the mutex lives inside the tracker.
    tracker->mtxApi.lock_w();
    if (freeContext) ZEVA_FreeContext_ID(tracker->contextID);
    tracker->mtxApi.unlock_w();
    delete tracker;
}

}  // namespace

void ResetTrackerTable() {
    // Shutdown has released every context, the trackers' own too.
    for (TTracker* tracker : TrackerList)
        if (tracker) retire(tracker, false);
    // Swapping with an empty vector also gives back the vector's capacity.
    std::vector<TTracker*>().swap(TrackerList);
}

TrackerHold::TrackerHold(ZEVA_TrackerHandle handle) {
    auto_rwlocker table(mtxTrackerList, auto_rwlocker::reader);
    TTracker* tracker = slot_of(handle);
    if (!tracker) return;
    // The reader lock is taken while the table is still held, so a free cannot delete the tracker
    // between the lookup and the lock.
    tracker->mtxApi.lock_r();
    tracker_ = tracker;
    handle_ = handle;
}

void TrackerHold::release() {
    if (tracker_) tracker_->mtxApi.unlock_r();
    tracker_ = nullptr;
}

TrackerPairHold::TrackerPairHold(ZEVA_TrackerHandle a, ZEVA_TrackerHandle b) {
    auto_rwlocker table(mtxTrackerList, auto_rwlocker::reader);
    TTracker* ta = slot_of(a);
    TTracker* tb = slot_of(b);
    if (!ta || !tb) return;
    // While the table is held as reader no free can wait for mtxApi as
    // writer, so these reader locks never block.
    ta->mtxApi.lock_r();
    first.tracker_ = ta;
    first.handle_ = a;
    found = true;
    // Two handles to the same tracker lock it once and leave `second` empty.
    same = ta == tb;
    if (same) return;
    tb->mtxApi.lock_r();
    second.tracker_ = tb;
    second.handle_ = b;
}

int BuildTracker(TTracker*& out) {
    auto tracker = std::make_unique<TTracker>();
    int context = 0;
    // The context comes first; every later failure frees it again, and the unique_ptr deletes the
    // tracker on return.
    const int status = ZEVA_CreateContext_ID(&context);
    if (status != ZEVA_SUCCESS) return status;
    tracker->contextID = context;
    int reset = ZEVA_E_GENERAL;
    try {
        reset = tracker->clearTracker();
    } catch (...) {
        reset = ZEVA_E_GENERAL;
    }
    if (reset != ZEVA_SUCCESS) {
        ZEVA_FreeContext_ID(context);
        return ZEVA_E_GENERAL;
    }
    // Ownership leaves the unique_ptr only once the reset has succeeded.
    out = tracker.release();
    return ZEVA_SUCCESS;
}

void DestroyTracker(TTracker* tracker) {
    if (tracker) retire(tracker, true);
}

ZEVA_TrackerHandle InsertTracker(TTracker* tracker) {
    auto_rwlocker table(mtxTrackerList, auto_rwlocker::writer);
    size_t slot = 0;
    while (slot < TrackerList.size() && TrackerList[slot]) ++slot;
    if (slot == TrackerList.size()) TrackerList.push_back(tracker);
    else TrackerList[slot] = tracker;
    return ZEVA_TrackerHandle(slot);
}

int CreateTrackerInTable(ZEVA_TrackerHandle* handle) {
    if (!handle) return ZEVA_E_BAD_ARGUMENT;
    TTracker* tracker = nullptr;
    const int status = BuildTracker(tracker);
    if (status != ZEVA_SUCCESS) return status;
    try {
        *handle = InsertTracker(tracker);
    } catch (...) {
        // If the table cannot grow, the built tracker and its context are freed before the
        // exception goes on.
        DestroyTracker(tracker);
        throw;
    }
    return ZEVA_SUCCESS;
}

int FreeTrackerInTable(ZEVA_TrackerHandle handle) {
    auto_rwlocker table(mtxTrackerList, auto_rwlocker::writer);
    TTracker* tracker = slot_of(handle);
    if (!tracker) return ZEVA_E_BAD_ARGUMENT;
    // The slot is nulled before retiring, so no new hold can find the tracker while retire waits
    // for the existing ones.
    TrackerList[handle] = nullptr;
    retire(tracker, true);
    return ZEVA_SUCCESS;
}

void FreeAllTrackers() {
    auto_rwlocker table(mtxTrackerList, auto_rwlocker::writer);
    std::vector<TTracker*> dropped;
    // The table is emptied first, and every tracker found in it is then retired with its context.
    dropped.swap(TrackerList);
    for (TTracker* tracker : dropped)
        if (tracker) retire(tracker, true);
}
