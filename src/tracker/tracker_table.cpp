#include "tracker/tracker_table.h"

std::vector<TTracker*> TrackerList;
mt_rwmutex mtxTrackerList;

void ResetTrackerTable() { TrackerList.clear(); }
