// The boundary of every exported function: refuse calls while the library
// is not initialised and never let an exception reach the host.
#pragma once

#include <new>
#include <stdexcept>

#include "frame/globals.h"
#include "pool/large_buffers.h"
#include "zeva.h"

namespace zeva {

// Runs body() and returns its status. Network failures arrive as
// std::logic_error and become ZEVA_E_MODEL; anything else thrown,
// allocation failure included, becomes ZEVA_E_GENERAL.
template <class F>
int guarded_call(F&& body) noexcept {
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

// guarded_call for functions that need an initialised library. Every such
// call also gives back large picture buffers kept idle too long, so that a
// host that went back to small pictures does not hold them.
template <class F>
int exported_call(F&& body) noexcept {
    if (!library_initialized()) return ZEVA_E_GENERAL;
    large_buffers::release_idle_if_due();
    return guarded_call(static_cast<F&&>(body));
}

}  // namespace zeva
