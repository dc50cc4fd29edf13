#include "camera/curl_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "frame/crypto_library.h"
#include "pool/never_destroyed.h"

namespace {

std::mutex g_mutex;
CurlLibrary g_library;      // guarded by g_mutex until g_loaded is set
bool g_loaded = false;      // every entry point found
bool g_initialised = false; // curl_global_init done and not yet ended
pid_t g_initialisedBy = 0;  // the process that did it
zeva::NeverDestroyed<std::string> g_nameStorage("libcurl.so.4");
std::string& g_name = g_nameStorage.value;

template <class F>
bool find(void* handle, const char* symbol, F& out) {
    out = reinterpret_cast<F>(dlsym(handle, symbol));
    return out != nullptr;
}

bool load(CurlLibrary& lib, const std::string& name) {
    // RTLD_LOCAL keeps libcurl's symbols out of the host's name space.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    if (find(handle, "curl_global_init", lib.global_init) && find(handle, "curl_global_cleanup", lib.global_cleanup) &&
        find(handle, "curl_easy_init", lib.easy_init) && find(handle, "curl_easy_setopt", lib.easy_setopt) &&
        find(handle, "curl_easy_perform", lib.easy_perform) && find(handle, "curl_easy_cleanup", lib.easy_cleanup))
        return true;
    dlclose(handle);
    return false;
}

}  // namespace

const CurlLibrary* curl_library() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_loaded) {
        CurlLibrary lib{};
        if (!load(lib, g_name)) return nullptr;
        g_library = lib;
        g_loaded = true;
    }
    if (!g_initialised) {
        // Transfer threads may be inside a TLS handshake when the host
        // returns from main: OpenSSL, loaded with libcurl, must not free its
        // state at exit. It is initialised before libcurl initialises it.
        if (void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
            initialise_openssl_without_exit_handler(crypto);
            dlclose(crypto);  // drops only the reference just taken
        }
        if (g_library.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
        g_initialised = true;
        g_initialisedBy = getpid();
    }
    return &g_library;
}

void release_curl_library() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_initialised) return;
    // A child of a fork leaves the parent's global state as it is: the
    // transfers copied from the parent still refer to it, and a lock a
    // transfer thread held at the fork would stop the cleanup for ever. The
    // child's own cameras go on with it.
    if (g_initialisedBy != getpid()) return;
    g_library.global_cleanup();
    g_initialised = false;
}

void set_curl_library_name(const char* name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_initialised) g_library.global_cleanup();
    g_initialised = false;
    g_loaded = false;  // a handle loaded before stays open
    g_name = name ? name : "libcurl.so.4";
}
