// The context table and the context functions of the interface.
#include <cstdlib>

#include "attributes/liveness_models.h"
#include "frame/export_guard.h"
#include "frame/parameters.h"
#include "frame/unit_hooks.h"
#include "zeva.h"

// Slot i holds the context whose identifier is i+1, and a null slot is a freed identifier waiting
// to be reused. All reads and writes happen under corvaneMutex_params.
std::vector<TParamsEntry*> Params;

// Callers must already hold corvaneMutex_params. For example, id 3 reads Params[2]. Zero, negative
// ids, ids past the table's end and freed slots all give null.
TParamsEntry* GetParamsByIDUnsafe(int id) {
    if (id <= 0 || size_t(id) > Params.size()) return nullptr;
    return Params[size_t(id) - 1];
}

// The lock is held only for the lookup itself and is released on return.
TParamsEntry* GetParamsByID(int id) {
    corvaneMutex::scoped_lock lock(corvaneMutex_params);
    return GetParamsByIDUnsafe(id);
}

namespace {

// Releases everything a context owns, then the record.
void release_context(TParamsEntry* entry) {
    // The user field is released with std::free, the same way ZEVA_SetContextUserField releases a
    // replaced field.
    std::free(entry->userField);
    zeva::DestroyLivenessModel(entry->liveness);
    delete entry->holder;  // not the model it names
    delete entry;
}

}  // namespace

// Shutdown: every context goes; the table keeps its length, so identifiers
// restart at 1 after the next initialisation.
void ReleaseAllContexts() {
    corvaneMutex::scoped_lock lock(corvaneMutex_params);
    // The slot is taken by reference so that the null written below lands in the table itself.
    for (TParamsEntry*& slot : Params) {
        if (slot) release_context(slot);
        slot = nullptr;
    }
}

// The new record is put into the table only after both its holder and its liveness model exist, so
// a throw never leaves a slot pointing at a released record. The first null slot is reused: with a
// table of [A, null, B] the new identifier is 2. A table with no holes grows by one, and the
// identifier is the new size.
extern "C" ZEVA_API int ZEVA_CreateContext_ID(int* id) {
    return zeva::exported_call([&] {
        if (!id) return ZEVA_E_BAD_ARGUMENT;
        corvaneMutex::scoped_lock lock(corvaneMutex_params);
        auto* entry = new TParamsEntry();
        try {
            entry->holder = new layers_holder(layers_holder::copy_default());
            entry->liveness = zeva::CreateContextLivenessModel();
            size_t slot = 0;
            while (slot < Params.size() && Params[slot]) ++slot;
            if (slot == Params.size()) Params.push_back(entry);
            else Params[slot] = entry;
            *id = int(slot + 1);
        } catch (...) {
            // The partly built record is released and the exception is rethrown for exported_call
            // to turn into a status.
            release_context(entry);
            throw;
        }
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_FreeContext_ID(int id) {
    return zeva::exported_call([&] {
        if (id < 1) return ZEVA_E_BAD_ARGUMENT;
        corvaneMutex::scoped_lock lock(corvaneMutex_params);
        TParamsEntry* entry = GetParamsByIDUnsafe(id);
        if (!entry) return ZEVA_E_BAD_ARGUMENT;
        release_context(entry);
        // Freeing the last slot shrinks the table instead of nulling it. Freeing id 3 of three
        // leaves a table of size 2, while freeing id 2 leaves a hole that the next create fills.
        if (size_t(id) == Params.size()) Params.pop_back();
        else Params[size_t(id) - 1] = nullptr;
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_SetContextUserField(int id, void* field) {
    return zeva::exported_call([&] {
        if (id < 1 || !field) return ZEVA_E_BAD_ARGUMENT;
        // WithContext's result decides between success and ZEVA_E_BAD_ARGUMENT for an unknown
        // identifier.
        const bool found = WithContext(id, [&](TParamsEntry& e) {
            // The library owns the field: a replaced one is released.
            if (e.userField != field) std::free(e.userField);
            e.userField = field;
        });
        return found ? ZEVA_SUCCESS : ZEVA_E_BAD_ARGUMENT;
    });
}

extern "C" ZEVA_API int ZEVA_GetContextUserField(int id, void** field) {
    return zeva::exported_call([&] {
        if (id < 1 || !field) return ZEVA_E_BAD_ARGUMENT;
        // The caller gets the stored pointer only; the library keeps owning it.
        const bool found = WithContext(id, [&](TParamsEntry& e) { *field = e.userField; });
        return found ? ZEVA_SUCCESS : ZEVA_E_BAD_ARGUMENT;
    });
}
