// Start-up work that makes the first detection pass of a process cost what
// later ones do: the built-in model's pages read once, and the storage of a
// pass at the default working size made ready, with a spare per-thread
// scratch for the thread that runs it (page faults cost the first
// pass more than its arithmetic, above all in a virtual machine).
//
// ZEVA_Initialize starts it on a thread of its own, so that neither the
// host's start nor a short-lived tool waits for it; the first detection
// pass waits for it to end, and ZEVA_Finalize stops it early. It runs no
// pool loop: a host that runs no parallel loop still starts no pool
// threads.
#pragma once

#include "detection/detection_cnn.h"

// Starts the work for passes over `layers` (which must outlive it) at
// `workingSize`; a run still going is finished first.
void start_detection_warm_up(const DetectionLayers& layers, int workingSize);
// Waits until the work has ended; returns at once when none runs.
void finish_detection_warm_up();
// Asks the work to stop where it is and waits for it.
void stop_detection_warm_up();
