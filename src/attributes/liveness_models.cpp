// The liveness models as the frame uses them (liveness_models.h), over
// PassiveLivenessModel and the built-in model embedded at build time.
#include <cstring>
#include <mutex>
#include <new>

#include "attributes/liveness_models.h"
#include "attributes/passive_liveness.h"
#include "frame/embedded_data.h"
#include "zeva.h"

ZEVA_EMBEDDED(zeva_builtin_liveness_model);

namespace zeva {
namespace {
constexpr unsigned long kInputSide = 224;

// Guards the making and the dropping of the library-wide model.
std::mutex& library_model_mutex() {
    static std::mutex m;
    return m;
}

// Builds the library-wide model when there is none; the caller holds
// library_model_mutex.
int build_library_model_locked() {
    if (PassiveLivenessModel::default_model) return ZEVA_SUCCESS;
    try {
        PassiveLivenessModel::default_model = CreateContextLivenessModel();
    } catch (const std::bad_alloc&) {
        return ZEVA_E_MODEL;
    }
    return PassiveLivenessModel::default_model->error();
}
}  // namespace

buffer<unsigned long long> BuiltinLivenessWords() {
    const EmbeddedBytes bytes = embedded_bytes(zeva_builtin_liveness_model, zeva_builtin_liveness_model_end);
    // As many words as the embedded bytes fill; the unset bytes of a last
    // partial word stay zero.
    buffer<unsigned long long> words((bytes.size + 7) / 8);
    if (bytes.size) std::memcpy(words.data(), bytes.data, bytes.size);
    words.pass_through();
    return words;
}

PassiveLivenessModel* CreateContextLivenessModel() {
    return new PassiveLivenessModel(BuiltinLivenessWords(), kInputSide, TFLiteModel::cpu);
}

void DestroyLivenessModel(PassiveLivenessModel* model) { delete model; }

PassiveLivenessModel* LibraryLivenessModel() {
    // Built at its first use: most processes never ask for liveness, and
    // the model's buffers are the largest part of the library's start-up.
    std::lock_guard<std::mutex> lock(library_model_mutex());
    (void)build_library_model_locked();
    return PassiveLivenessModel::default_model;
}

int ReloadLivenessModel(PassiveLivenessModel* model, buffer<unsigned long long>& words) {
    if (!model) return ZEVA_E_MODEL;
    model->reload(std::move(words));
    return model->error();
}

int SetLivenessDelegate(PassiveLivenessModel* model, int delegate) {
    if (!model) return ZEVA_E_MODEL;
    if (delegate < TFLiteModel::none || delegate > TFLiteModel::nnapi) return ZEVA_E_BAD_ARGUMENT;
    model->set_delegate(TFLiteModel::delegate(delegate));
    return model->error();
}

int BuildDefaultLivenessModel() {
    std::lock_guard<std::mutex> lock(library_model_mutex());
    return build_library_model_locked();
}

void DropDefaultLivenessModel() {
    PassiveLivenessModel* model = nullptr;
    {
        std::lock_guard<std::mutex> lock(library_model_mutex());
        model = PassiveLivenessModel::default_model;
        PassiveLivenessModel::default_model = nullptr;
    }
    delete model;
}

}  // namespace zeva

int LivenessDelegateFromName(const char* name) {
    static const char* const kNames[] = {"none", "cpu", "gpu", "nnapi"};
    if (!name) return 0;
    for (int i = 0; i < 4; ++i)
        if (std::strcmp(name, kNames[i]) == 0) return i + 1;
    return 0;
}

int LoadModelFromFile(const char* path, PassiveLivenessModel* model) {
    if (!model) return ZEVA_E_MODEL;
    buffer<unsigned long long> words;
    if (std::strcmp(path, "default") == 0) {
        buffer<unsigned long long> builtIn = zeva::BuiltinLivenessWords();
        words.swap(builtIn);
    } else if (buffer<unsigned long long>::ReadFile(path, words) ==
               buffer<unsigned long long>::FileOutcome::kTooLarge) {
        // No liveness network is that large: refused unread, as a model that
        // does not build is, and the model stays as it was.
        return ZEVA_E_MODEL;
    }
    return zeva::ReloadLivenessModel(model, words);
}
