// Scratch memory of the calling thread, kept between calls: a kernel that
// needs a buffer per thread for the length of one call (a band of input
// rows, say) takes it here instead of allocating it. The pool's workers
// make theirs ready as they start, so that the first loop they run does
// not pay a page fault per page of it (costly above all in a virtual
// machine).
#pragma once

#include <cstddef>

// At least n floats, zero where never written before; valid on this thread
// until its next call here, so its user must not run a parallel loop while
// it holds them (the thread may help with another loop meanwhile).
float* thread_scratch_floats(size_t n);

// Gives this thread's scratch its usual size (enough for the detector's
// widest band), every page written once.
void prepare_thread_scratch();

// Makes a scratch of the usual size ready on behalf of a thread that will
// ask later: the first thread whose scratch is still empty when it asks
// takes it (the host thread that runs the first detection, typically).
void prepare_spare_thread_scratch();
// Gives back a spare no thread has taken (library shutdown).
void release_spare_thread_scratch();
