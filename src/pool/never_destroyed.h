// Library-wide objects that live until the process is gone. A host may
// return from main (or call exit) while other threads are still inside
// library calls; exit then runs the destructors of static objects, and a
// call that still reads a model, a table or a lock would meet freed memory.
// So no static object of the library has a destructor that does anything:
// they live in a NeverDestroyed, at namespace scope used through a
// reference, in a function as a local static:
//
//   namespace { zeva::NeverDestroyed<LayerMap> g_layers; }
//   LayerMap& layers = g_layers.value;  // bound at load, before any constructor runs
//
//   Cache& cache() {
//       static zeva::NeverDestroyed<Cache> c;
//       return c.value;
//   }
//
// The object itself lies in the library's own storage, not on the heap, so
// a host that unloads the library loses nothing to it; what it owns (a
// model, a cache) ZEVA_Finalize gives back (frame/unit_hooks.h), and
// nothing is built into it as the library loads. What it owns stays
// reachable from static storage until then, so leak checkers do not count
// it.
#pragma once

#include <utility>

namespace zeva {

template <class T>
union NeverDestroyed {
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) : value(std::forward<Args>(args)...) {}
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;
    ~NeverDestroyed() {}  // leaves value alone

    T value;
};

}  // namespace zeva
