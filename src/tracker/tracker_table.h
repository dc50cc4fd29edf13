// The process-wide tracker table: tracker pointers indexed by tracker
// handle, guarded by mtxTrackerList.
#pragma once

#include <vector>

#include "frame/locks.h"

class TTracker;

extern std::vector<TTracker*> TrackerList;
extern mt_rwmutex mtxTrackerList;

// Sets the table's length to 0 without destroying what it held: the host
// frees its trackers before shutting the library down.
void ResetTrackerTable();
