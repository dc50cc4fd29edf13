// Exported parameter and context functions: parameters by name
// (ZEVA_SetParameter_C) and as a Name=Value;... text (ZEVA_SetParameters_C),
// and the context table.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "attributes/liveness_models.h"
#include "detection/layers_holder.h"
#include "frame/export_guard.h"
#include "frame/param_text.h"
#include "frame/parameters.h"
#include "frame/unit_hooks.h"
#include "pool/never_destroyed.h"
#include "zeva.h"

namespace {

int set_parameter(const char* name, const char* value, int context) {
    if (!name || !value || context < 0) return ZEVA_E_BAD_ARGUMENT;
    int status = ZEVA_E_BAD_ARGUMENT;

    if (std::strcmp(name, "FaceDetectionModel") == 0) {
        if (context == 0) return LoadWeightsFromFile(value, layers_holder::default_holder);
        // Lock order: the context table, then the models' mutex inside the loader.
        if (!WithContext(context, [&](TParamsEntry& e) { status = LoadWeightsFromFile(value, *e.holder); }))
            return ZEVA_E_BAD_ARGUMENT;
        return status;
    }
    if (std::strcmp(name, "LivenessModel") == 0) {
        if (context == 0) return LoadModelFromFile(value, zeva::LibraryLivenessModel());
        if (!WithContext(context, [&](TParamsEntry& e) { status = LoadModelFromFile(value, e.liveness); }))
            return ZEVA_E_BAD_ARGUMENT;
        return status;
    }
    const bool trimOut = std::strcmp(name, "TrimOutOfScreenFaces") == 0;
    const bool trimUncertain = std::strcmp(name, "TrimFacesWithUncertainFacialFeatures") == 0;
    if (trimOut || trimUncertain) {
        bool flag = false;
        if (!str_to_bool(value, flag)) return ZEVA_E_BAD_ARGUMENT;
        if (context == 0) {
            if (trimOut) set_paramTrimOutOfScreenFaces(flag);
            else set_paramTrimFacesWithUncertainFacialFeatures(flag);
            return ZEVA_SUCCESS;
        }
        const bool found = WithContext(context, [&](TParamsEntry& e) {
            (trimOut ? e.TrimOutOfScreenFaces : e.TrimFacesWithUncertainFacialFeatures) = flag;
        });
        return found ? ZEVA_SUCCESS : ZEVA_E_BAD_ARGUMENT;
    }
    if (std::strcmp(name, "ComputationDelegate") == 0) {
        const int delegate = LivenessDelegateFromName(value);
        if (delegate == 0) return ZEVA_E_BAD_ARGUMENT;
        if (context == 0) return zeva::SetLivenessDelegate(zeva::LibraryLivenessModel(), delegate);
        // Switched under the context table's mutex so that the context cannot
        // be freed meanwhile (the model's own lock comes after it).
        if (!WithContext(context, [&](TParamsEntry& e) { status = zeva::SetLivenessDelegate(e.liveness, delegate); }))
            return ZEVA_E_BAD_ARGUMENT;
        return status;
    }
    return ZEVA_E_BAD_ARGUMENT;
}

// Applies Name=Value pairs until the text ends. A syntax error stores where
// the offending token's reading began and gives ZEVA_E_PARSE; a rejected
// pair stores the position just past it and gives the setter's status.
int set_parameters(const char* text, int* errorPosition, int context) {
    if (context < 0 || !errorPosition || !text) return ZEVA_E_BAD_ARGUMENT;
    // Unreadable at its end: refused whole, at the first position an int
    // cannot pass.
    if (!TextFitsIntPositions(text)) {
        *errorPosition = INT_MAX;
        return ZEVA_E_PARSE;
    }
    const std::string copy(text);
    int position = 0, tokenStart = 0;
    auto fail = [&] {
        *errorPosition = tokenStart;
        return ZEVA_E_PARSE;
    };
    for (;;) {
        const std::string name = GetToken(copy, position, tokenStart);
        if (name.empty()) return ZEVA_SUCCESS;
        if (name == ";") return fail();
        if (GetToken(copy, position, tokenStart) != "=") return fail();
        const std::string value = GetToken(copy, position, tokenStart);
        if (value.empty() || value == ";") return fail();
        const std::string end = GetToken(copy, position, tokenStart);
        if (!end.empty() && end != ";") return fail();
        const int status = set_parameter(name.c_str(), value.c_str(), context);
        if (status != ZEVA_SUCCESS) {
            *errorPosition = position;
            return status;
        }
    }
}

}  // namespace

extern "C" ZEVA_API int ZEVA_SetParameter_C(const char* name, const char* value, int context) {
    return zeva::exported_call([&] { return set_parameter(name, value, context); });
}

extern "C" ZEVA_API int ZEVA_SetParameter(const char* name, const char* value) {
    return zeva::exported_call([&] { return set_parameter(name, value, 0); });
}

extern "C" ZEVA_API int ZEVA_SetParameters_C(const char* text, int* errorPosition, int context) {
    return zeva::exported_call([&] { return set_parameters(text, errorPosition, context); });
}

extern "C" ZEVA_API int ZEVA_SetParameters(const char* text, int* errorPosition) {
    return zeva::exported_call([&] { return set_parameters(text, errorPosition, 0); });
}

// The context table and the context functions of the interface.
namespace {
zeva::NeverDestroyed<std::vector<TParamsEntry*>> g_contexts;
}  // namespace
std::vector<TParamsEntry*>& Params = g_contexts.value;

TParamsEntry* GetParamsByIDUnsafe(int id) {
    if (id <= 0 || size_t(id) > Params.size()) return nullptr;
    return Params[size_t(id) - 1];
}

TParamsEntry* GetParamsByID(int id) {
    corvaneMutex::scoped_lock lock(corvaneMutex_params);
    return GetParamsByIDUnsafe(id);
}

namespace {

// Releases everything a context owns, then the record.
void release_context(TParamsEntry* entry) {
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
    for (TParamsEntry*& slot : Params) {
        if (slot) release_context(slot);
        slot = nullptr;
    }
    std::vector<TParamsEntry*>().swap(Params);
}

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
        if (size_t(id) == Params.size()) Params.pop_back();
        else Params[size_t(id) - 1] = nullptr;
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_SetContextUserField(int id, void* field) {
    return zeva::exported_call([&] {
        if (id < 1 || !field) return ZEVA_E_BAD_ARGUMENT;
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
        const bool found = WithContext(id, [&](TParamsEntry& e) { *field = e.userField; });
        return found ? ZEVA_SUCCESS : ZEVA_E_BAD_ARGUMENT;
    });
}
