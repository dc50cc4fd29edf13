#include "pool/thread_store.h"

#include <pthread.h>

#include <mutex>
#include <vector>

#include "pool/never_destroyed.h"

namespace zeva {
namespace thread_store {

std::atomic<void (*)()> testing::while_giving_back{nullptr};

namespace {

struct Entry {
    void* object = nullptr;
    Destroy destroy = nullptr;
};

// One thread's objects, by slot. Only its thread touches `entries`, but
// for release_all(), which runs while no call can.
struct Record {
    std::vector<Entry> entries;
    pthread_t owner;
    Record* prev = nullptr;
    Record* next = nullptr;
};

struct Registry {
    std::mutex mutex;
    Record* head = nullptr;  // guarded by mutex, as are the fields below
    int slots = 0;           // slots handed out
    pthread_key_t key{};     // gives an ending thread's record back
    bool keyMade = false;
    bool unloading = false;  // no key is made once the library goes
    // Counts release_all() calls: a record of an earlier count was freed.
    std::atomic<unsigned> generation{1};
};

Registry& registry() {
    static NeverDestroyed<Registry> r;  // threads may ask during exit
    return r.value;
}

// Trivially destructible, so that they register nothing at thread exit.
thread_local Record* t_record = nullptr;
thread_local unsigned t_generation = 0;

void destroy_record(Record* r) {
    for (Entry& e : r->entries)
        if (e.object) e.destroy(e.object);
    delete r;
}

void unlink_locked(Registry& reg, Record* r) {
    (r->prev ? r->prev->next : reg.head) = r->next;
    if (r->next) r->next->prev = r->prev;
}

// The key's destructor, run by glibc as a thread ends. The record is freed
// only if it is still listed and still its own (release_all may have freed
// it meanwhile, and the room gone to another thread's record).
void on_thread_exit(void* p) {
    Record* r = static_cast<Record*>(p);
    Registry& reg = registry();
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        Record* listed = reg.head;
        while (listed && listed != r) listed = listed->next;
        if (!listed || !pthread_equal(r->owner, pthread_self())) return;
        unlink_locked(reg, r);
        if (void (*hook)() = testing::while_giving_back.load(std::memory_order_acquire)) hook();
    }
    t_record = nullptr;
    destroy_record(r);
}

void delete_key_locked(Registry& reg) {
    if (!reg.keyMade) return;
    pthread_key_delete(reg.key);
    reg.keyMade = false;
}

// A child of fork() finds the list whole and its lock free: the forking
// thread holds the lock across the fork, so no ending thread (which takes
// it outside any library call) is halfway through giving its record back.
// The records of the parent's other threads stay listed in the child until
// release_all(). Registered as the library loads, before the handlers that
// wait for the library's own threads, whose work may make records: fork
// runs the handlers registered first last.
__attribute__((constructor)) void hold_list_across_fork() {
    pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                   [] { registry().mutex.unlock(); });
}

// Unloading the library deletes the key, so that no thread that ends
// later calls into an unmapped library. A destructor function (the
// library's fini array) runs as dlclose unmaps the library; at exit it runs
// only after every exit handler, once nothing of the process looks at the
// key any more.
__attribute__((destructor)) void delete_key_at_unload() {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    delete_key_locked(reg);
    reg.unloading = true;
}

Record* new_record(Registry& reg) {
    Record* r = new Record;
    r->owner = pthread_self();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (!reg.keyMade && !reg.unloading) {
        reg.keyMade = pthread_key_create(&reg.key, on_thread_exit) == 0;
    }
    // Without a key (none left, or the library going) the record stays
    // listed until release_all().
    if (reg.keyMade) pthread_setspecific(reg.key, r);
    r->next = reg.head;
    if (reg.head) reg.head->prev = r;
    reg.head = r;
    t_generation = reg.generation.load(std::memory_order_relaxed);
    t_record = r;
    return r;
}

void* get_slow(std::atomic<int>& slot, Make make, Destroy destroy) {
    Registry& reg = registry();
    int index = slot.load(std::memory_order_acquire);
    if (index < 0) {
        std::lock_guard<std::mutex> lock(reg.mutex);
        index = slot.load(std::memory_order_relaxed);
        if (index < 0) {
            index = reg.slots++;
            slot.store(index, std::memory_order_release);
        }
    }
    Record* r = t_record;
    if (!r || t_generation != reg.generation.load(std::memory_order_relaxed)) r = new_record(reg);
    if (r->entries.size() <= size_t(index)) r->entries.resize(size_t(index) + 1);
    Entry& e = r->entries[size_t(index)];
    if (!e.object) {
        e.object = make();
        e.destroy = destroy;
    }
    return e.object;
}

}  // namespace

void* get(std::atomic<int>& slot, Make make, Destroy destroy) {
    const int index = slot.load(std::memory_order_acquire);
    Record* r = t_record;
    if (index >= 0 && r && t_generation == registry().generation.load(std::memory_order_relaxed) &&
        size_t(index) < r->entries.size()) {
        if (void* object = r->entries[size_t(index)].object) return object;
    }
    return get_slow(slot, make, destroy);
}

void release_all() {
    Registry& reg = registry();
    Record* list = nullptr;
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        list = reg.head;
        reg.head = nullptr;
        delete_key_locked(reg);
        reg.generation.fetch_add(1, std::memory_order_relaxed);
    }
    t_record = nullptr;
    while (list) {
        Record* next = list->next;
        destroy_record(list);
        list = next;
    }
}

int threads_holding() {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    int n = 0;
    for (Record* r = reg.head; r; r = r->next) ++n;
    return n;
}

}  // namespace thread_store
}  // namespace zeva
