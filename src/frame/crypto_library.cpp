/*
 * Loads libcrypto with dlopen once, under one mutex, and resolves the BIO entry points the base64
 * code needs into the CryptoLibrary that crypto_library() hands out. A failed load marks nothing
 * loaded, so each later call tries again; set_crypto_library_name clears the mark so the next call
 * loads the newly named file.
 */
#include "frame/crypto_library.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "pool/never_destroyed.h"

namespace {

std::mutex g_mutex;
CryptoLibrary g_library;  // guarded by g_mutex
bool g_loaded = false;    // every entry point found
zeva::NeverDestroyed<std::string> g_nameStorage("libcrypto.so.3");
std::string& g_name = g_nameStorage.value;

template <class F>
bool find(void* handle, const char* symbol, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, symbol));
    return out != nullptr;
}

bool load(CryptoLibrary& lib, const std::string& name) {
    // RTLD_LOCAL keeps libcrypto's symbols out of the host's name space.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    // OpenSSL is initialised before any of its functions is resolved or used, so that it registers
    // no exit handler.
    initialise_openssl_without_exit_handler(handle);
    if (find(handle, "BIO_f_base64", lib.f_base64) && find(handle, "BIO_s_mem", lib.s_mem) &&
        find(handle, "BIO_new", lib.bio_new) && find(handle, "BIO_new_mem_buf", lib.new_mem_buf) &&
        find(handle, "BIO_push", lib.push) && find(handle, "BIO_write", lib.write) &&
        find(handle, "BIO_read", lib.read) && find(handle, "BIO_ctrl", lib.ctrl) &&
        find(handle, "BIO_free", lib.free) && find(handle, "BIO_free_all", lib.free_all))
        return true;
    // One missing function makes the whole library unusable, so its handle is closed again.
    dlclose(handle);
    return false;
}

}  // namespace

void initialise_openssl_without_exit_handler(void* handle) {
    using Init = int (*)(uint64_t options, const OPENSSL_INIT_SETTINGS* settings);
    Init init = nullptr;
    if (handle && find(handle, "OPENSSL_init_crypto", init)) (void)init(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

const CryptoLibrary* crypto_library() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_loaded) {
        // Filled in a local first, so a failed load never leaves g_library partly overwritten.
        CryptoLibrary lib{};
        if (!load(lib, g_name)) return nullptr;
        g_library = lib;
        g_loaded = true;
    }
    return &g_library;
}

void set_crypto_library_name(const char* name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_loaded = false;  // a handle loaded before stays open
    g_name = name ? name : "libcrypto.so.3";
}
