// The storage of the network's maps, taken for each layer's output and
// handed back as soon as a map is used up. Its blocks are the library's
// own pages (detection/tensor_allocator.h): what a map hands back is kept
// present by the page store and serves the next layer's map and the next
// pass, so warm passes take no page faults.
#pragma once

#include <vector>

#include "detection/cnn_types.h"

namespace tensor_store {

using Values = std::vector<float, TensorAllocator<float>>;

// n zero floats.
Values take(size_t n);
// n floats for a caller that writes every one of them: storage kept by the
// page store keeps whatever it held, fresh storage is not zero-filled
// either.
Values take_for_overwrite(size_t n);
// Hands the storage back; the vector is left empty.
void give(Values& v);

}  // namespace tensor_store

// A zero-filled tensor whose values come from the store.
Tensor3 stored_tensor(int depth, int width, int height, int layout, PointT<int> valid);
// The same for a producer that writes every value itself.
Tensor3 stored_tensor_for_overwrite(int depth, int width, int height, int layout, PointT<int> valid);
// Hands a finished tensor's values back to the store.
inline void recycle(Tensor3& t) { tensor_store::give(t.data); }
