// Library-wide objects that live until the process is gone. A host may
// return from main (or call exit) while other threads are still inside
// library calls; exit then runs the destructors of static objects, and a
// call that still reads a model, a table or a lock would meet freed memory.
// So no static object of the library has a destructor that does anything:
// function-local ones are made with `static T& x = *new T(...)`, objects
// at namespace scope live in a NeverDestroyed and are used through a
// reference:
//
//   namespace { zeva::NeverDestroyed<LayerMap> g_layers; }
//   LayerMap& layers = g_layers.value;  // bound at load, before any constructor runs
//
// What they own stays reachable from static storage, so leak checkers do
// not count it.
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
