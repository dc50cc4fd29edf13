// Start-up work that makes the first detection pass of a process cost what
// later ones do: the model pages a pass reads are read once, the layers'
// regrouped weights built, and the storage of a pass at the default
// working size made ready, with a spare per-thread scratch for the thread
// that runs it (page faults cost the first pass more than its arithmetic,
// above all in a virtual machine); then a small pass runs the network's
// code once; last, 50 ms on and only if no pass has begun by then, the
// facial-feature model is built (the first full detection builds it
// otherwise).
//
// The work is a list of small independent steps. ZEVA_Initialize starts a
// thread of its own that, after a pause of 2 ms (so that a tool that ends
// at once pays for no step), starts a second; the two take steps in turn,
// so that neither the host's start nor a short-lived tool waits for them. The first detection
// pass takes the steps still left and does not wait for the steps under
// way (none is needed for the pass to be right: it only pays the page
// faults a step would have saved it); ZEVA_Finalize stops the work after
// the steps under way. The work runs no pool loop (the small pass runs its
// loops on its own thread): a host that runs no parallel loop still starts
// no pool threads.
#pragma once

#include "detection/detection_cnn.h"

// Starts the work for passes over `layers` and `boxes` (which must outlive
// it) at `workingSize`; a run still going is finished first.
void start_detection_warm_up(const DetectionLayers& layers, const CNN_Weights* boxes, int workingSize);
// Runs the steps still left on the calling thread and waits for those
// under way; returns at once when no work runs.
void finish_detection_warm_up();
// For a detection pass: runs the steps still left on the calling thread;
// steps under way on the warm-up's threads go on beside the pass.
void take_over_detection_warm_up();
// Asks the work to stop after the steps under way and waits for them.
void stop_detection_warm_up();
