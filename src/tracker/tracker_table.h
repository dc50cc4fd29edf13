// The process-wide tracker table: tracker pointers indexed by tracker
// handle, guarded by mtxTrackerList, and the look-up every tracker call
// makes.
//
// Look-up: mtxTrackerList as reader, the handle checked, the tracker's
// mtxApi taken as reader, the table released; mtxApi is held until the call
// returns. ZEVA_FreeTracker empties the slot under the table's writer lock
// and then waits for mtxApi as writer, so a tracker is destroyed only when
// no call is inside it and none can enter.
#pragma once

#include <vector>

#include "frame/locks.h"
#include "zeva.h"

class TTracker;

extern std::vector<TTracker*>& TrackerList;
extern mt_rwmutex& mtxTrackerList;

// Start-up and shutdown (after the contexts): empties the table. The
// trackers it held are destroyed; their contexts are gone already.
void ResetTrackerTable();

// A tracker held through its mtxApi as reader; empty when the handle names
// no tracker.
class TrackerHold {
public:
    TrackerHold() = default;
    explicit TrackerHold(ZEVA_TrackerHandle handle);
    ~TrackerHold() { release(); }
    TrackerHold(TrackerHold&& other) noexcept : tracker_(other.tracker_), handle_(other.handle_) {
        other.tracker_ = nullptr;
    }
    TrackerHold& operator=(TrackerHold&&) = delete;
    TrackerHold(const TrackerHold&) = delete;

    explicit operator bool() const { return tracker_ != nullptr; }
    TTracker* get() const { return tracker_; }
    TTracker* operator->() const { return tracker_; }
    ZEVA_TrackerHandle handle() const { return handle_; }
    void release();

private:
    friend struct TrackerPairHold;
    TTracker* tracker_ = nullptr;
    ZEVA_TrackerHandle handle_ = 0;
};

// Two trackers looked up under one hold of the table's lock. When both
// handles name the same tracker it is held once (second stays empty and
// same() is true).
struct TrackerPairHold {
    TrackerHold first, second;
    bool found = false;
    bool same = false;
    TrackerPairHold(ZEVA_TrackerHandle a, ZEVA_TrackerHandle b);
};

// Creates a tracker with its own context and default parameters and puts
// it into the lowest empty slot. Statuses as ZEVA_CreateTracker.
int CreateTrackerInTable(ZEVA_TrackerHandle* handle);
// Builds a tracker outside the table (context created, defaults applied).
int BuildTracker(TTracker*& tracker);
// Frees the context of a tracker that is in no table and destroys it.
void DestroyTracker(TTracker* tracker);
// Puts a built tracker into the lowest empty slot and returns its handle.
ZEVA_TrackerHandle InsertTracker(TTracker* tracker);
// ZEVA_FreeTracker's work; ZEVA_E_BAD_ARGUMENT for an empty slot.
int FreeTrackerInTable(ZEVA_TrackerHandle handle);
// ZEVA_InitFeeder's work: empties the table, freeing every tracker (each
// after the calls in flight on it have returned) with its context.
void FreeAllTrackers();
