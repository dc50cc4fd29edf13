// Reuse of tensor storage between layers and between passes. Fresh memory
// costs a page fault per page on first touch, which for the detector's
// megabyte-sized maps can cost as much as the layer itself; the forward
// pass hands its finished tensors back here and the kernels take their
// outputs from here.
#pragma once

#include <vector>

#include "detection/cnn_types.h"

namespace tensor_store {

using Values = std::vector<float, TensorAllocator<float>>;

// n zero floats, in storage that was used before when some is free.
Values take(size_t n);
// n floats for a caller that writes every one of them: reused storage keeps
// whatever it held, fresh storage is not zero-filled either.
Values take_for_overwrite(size_t n);
// Keeps the storage for later (up to a bounded total); the vector is left
// empty. What stays unused for page_store::kIdleRelease goes back with the
// library's other kept pages.
void give(Values& v);
// Of maps of the given float counts, those no kept buffer serves yet (each
// kept buffer serves one map), largest first. Counts below what the store
// keeps are left out.
std::vector<size_t> unserved(const size_t* floats, size_t count);
// Keeps a buffer of n floats for later, every page written once.
void keep_written(size_t n);
// Makes storage for maps of the given float counts ready in the store,
// where no kept buffer serves them yet (unserved, then keep_written), so
// that a pass that takes maps of these sizes finds them without page
// faults.
void reserve(const size_t* floats, size_t count);
// Releases everything kept, here and by the tensor allocator.
void clear();
// True when nothing is kept, here or by the tensor allocator: the next pass
// gets all its storage fresh (the first pass of a process, the first after
// clear(), or the first after both went unused for a while).
bool holds_nothing();

}  // namespace tensor_store

// A zero-filled tensor whose values come from the store.
Tensor3 stored_tensor(int depth, int width, int height, int layout, PointT<int> valid);
// The same for a producer that writes every value itself.
Tensor3 stored_tensor_for_overwrite(int depth, int width, int height, int layout, PointT<int> valid);
// Hands a finished tensor's values back to the store.
inline void recycle(Tensor3& t) { tensor_store::give(t.data); }
