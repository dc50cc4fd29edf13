// Objects each thread keeps between library calls (scratch rows, plans,
// recent tables), in place of C++ thread_local objects with destructors.
//
// A thread_local object with a destructor pins the library: glibc does not
// unmap a library while a live thread still has such destructors pending,
// and a host's main thread lives on, so a plug-in host that used the
// library on its main thread could never unload it, and the thread's
// buffers stayed until it ended. Here each thread's objects hang from a
// record in a library-wide list instead:
// - a thread that ends gives its record back (through a pthread key, whose
//   destructor glibc does not call once the key is deleted);
// - release_all() (ZEVA_Finalize) destroys every thread's objects, the
//   calling thread's included, and deletes the key, so nothing of the
//   library stays with the host's threads; unloading the library deletes
//   the key too (a host of the C++ families alone never finalises), so no
//   thread that ends later calls into it;
// - a thread that comes back after release_all() starts with fresh
//   objects.
//
//   T& rows() {
//       static zeva::ThreadLocal<T> rows;  // constant-initialised, no guard, no destructor
//       return rows.get();
//   }
//
// get() costs two reads of the thread's own variables and an index; a
// thread's first get() of an object builds it (T must be default-
// constructible). As with thread_local, nothing else may use the object
// while its thread does.
#pragma once

#include <atomic>

namespace zeva {
namespace thread_store {

using Make = void* (*)();
using Destroy = void (*)(void*);

// The calling thread's object of `slot` (assigned at the first call, -1
// before), made by `make` if the thread has none yet. Throws
// std::bad_alloc.
void* get(std::atomic<int>& slot, Make make, Destroy destroy);

// Destroys every thread's objects (library shutdown: no call may run).
void release_all();

// Records of threads that hold objects now (for the tests).
int threads_holding();

namespace testing {
// Runs, when set, as an ending thread gives its record back, the list's
// lock held: lets a test fork at that moment.
extern std::atomic<void (*)()> while_giving_back;
}  // namespace testing

}  // namespace thread_store

template <class T>
class ThreadLocal {
public:
    constexpr ThreadLocal() = default;
    ThreadLocal(const ThreadLocal&) = delete;
    ThreadLocal& operator=(const ThreadLocal&) = delete;

    T& get() { return *static_cast<T*>(thread_store::get(slot_, &make, &destroy)); }

private:
    static void* make() { return new T(); }
    static void destroy(void* p) { delete static_cast<T*>(p); }

    std::atomic<int> slot_{-1};
};

}  // namespace zeva
