#include "detection/tensor_store.h"

namespace tensor_store {

Values take(size_t n) { return Values(n, 0.f); }

Values take_for_overwrite(size_t n) { return Values(n); }  // default-initialised (TensorAllocator)

void give(Values& v) { Values().swap(v); }

}  // namespace tensor_store

namespace {

// A tensor of the given shape whose data is taken from the store by take.
template <class Take>
Tensor3 shaped_tensor(int depth, int width, int height, int layout, PointT<int> valid, Take take) {
    Tensor3 t;
    t.depth = depth;
    t.width = width;
    t.height = height;
    t.layout = layout;
    t.valid = valid;
    t.data = take(size_t(depth) * size_t(width) * size_t(height));
    return t;
}

}  // namespace

Tensor3 stored_tensor(int depth, int width, int height, int layout, PointT<int> valid) {
    return shaped_tensor(depth, width, height, layout, valid, tensor_store::take);
}

Tensor3 stored_tensor_for_overwrite(int depth, int width, int height, int layout, PointT<int> valid) {
    return shaped_tensor(depth, width, height, layout, valid, tensor_store::take_for_overwrite);
}
