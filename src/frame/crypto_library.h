// libcrypto, loaded with dlopen at the first base64 conversion instead of
// linked: only its base64 filter is used, and linking it makes every
// process map it and apply its twenty thousand relocations at start-up.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

struct CryptoLibrary {
    decltype(&::BIO_f_base64) f_base64;
    decltype(&::BIO_s_mem) s_mem;
    decltype(&::BIO_new) bio_new;
    decltype(&::BIO_new_mem_buf) new_mem_buf;
    decltype(&::BIO_push) push;
    decltype(&::BIO_write) write;
    decltype(&::BIO_read) read;
    decltype(&::BIO_ctrl) ctrl;
    decltype(&::BIO_free) free;
    decltype(&::BIO_free_all) free_all;
};

// The system's libcrypto, or null when it cannot be loaded (missing, or
// without one of the functions above). Thread-safe; the library stays
// loaded for the rest of the process.
const CryptoLibrary* crypto_library();

// Test hook: the file name to load from now on (null: the default,
// libcrypto.so.3); the next crypto_library() loads it.
void set_crypto_library_name(const char* name);
