// The boundary of every exported C function: refuse calls while the library
// is not initialised, never let an exception reach the host, and give back
// idle pages.
#pragma once

#include <new>
#include <stdexcept>

#include "frame/globals.h"
#include "pool/page_store.h"
#include "zeva.h"

namespace zeva {

// What every exported C function does first, whether the library is
// initialised or not: gives back the library's pages kept unused too long,
// so that a host that went back to small pictures does not hold them (the
// C++ families look only when they take or free such pages).
inline void release_idle_buffers() noexcept { page_store::release_idle_if_due(); }

// Runs body() and returns its status. Network failures arrive as
// std::logic_error and become ZEVA_E_MODEL; anything else thrown,
// allocation failure included, becomes ZEVA_E_GENERAL.
template <class F>
int guarded_call(F&& body) noexcept {
    release_idle_buffers();
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ZEVA_E_GENERAL;
    } catch (const std::logic_error&) {
        return ZEVA_E_MODEL;
    } catch (...) {
        return ZEVA_E_GENERAL;
    }
}

// guarded_call for functions that need an initialised library.
template <class F>
int exported_call(F&& body) noexcept {
    if (!library_initialized()) {
        release_idle_buffers();
        return ZEVA_E_GENERAL;
    }
    return guarded_call(static_cast<F&&>(body));
}

}  // namespace zeva
