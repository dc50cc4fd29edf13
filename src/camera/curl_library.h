// libcurl, loaded with dlopen at the first camera open instead of linked.
// Linking it makes every process load the three dozen libraries it depends
// on (TLS, Kerberos, LDAP ...) at start-up, although most hosts never open
// a camera.
#pragma once

#include <curl/curl.h>

struct CurlLibrary {
    CURLcode (*global_init)(long flags);
    void (*global_cleanup)();
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
    CURLcode (*easy_perform)(CURL* curl);
    void (*easy_cleanup)(CURL* curl);
};

// The system's libcurl with its global state set up, or null when it
// cannot be loaded (missing, or without one of the functions above).
// Thread-safe; the library stays loaded for the rest of the process.
const CurlLibrary* curl_library();

// Ends libcurl's global state if curl_library() set it up in this process
// (library shutdown); the next curl_library() sets it up again. A child of
// a fork keeps the state its parent set up.
void release_curl_library();

// Test hook, for when no camera is open: the file name to load from now on
// (null: the default, libcurl.so.4); the next curl_library() loads it.
void set_curl_library_name(const char* name);
