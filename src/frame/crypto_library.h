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

// OpenSSL frees its global state in an exit handler that it registers when
// it is first initialised. A library thread still inside libcrypto when the
// host returns from main (a camera's TLS handshake, a base64 conversion)
// would then use freed memory, so the library initialises OpenSSL first,
// telling it to register no such handler: its state lasts until the process
// is gone. `handle` is a dlopen handle of libcrypto; a host that initialised
// OpenSSL before keeps its handler (OpenSSL's choice is made once), and one
// that initialises it later loses nothing but the freeing at exit.
void initialise_openssl_without_exit_handler(void* handle);

// Test hook: the file name to load from now on (null: the default,
// libcrypto.so.3); the next crypto_library() loads it.
void set_crypto_library_name(const char* name);
