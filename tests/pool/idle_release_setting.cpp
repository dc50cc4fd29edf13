// ZEVA_TEST_IDLE_RELEASE_MS=N runs the suite with kept pages going back
// once unused for N ms, rather than the store's 2 s: a check that counts on
// pages staying kept without a page_store::IdleHold then fails on any
// machine, as it would on a machine slow enough.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pool/page_store.h"

namespace {

const bool g_applied = [] {
    const char* text = std::getenv("ZEVA_TEST_IDLE_RELEASE_MS");
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const long ms = std::strtol(text, &end, 10);
    constexpr long kDay = 24L * 3600 * 1000;
    if (*text < '0' || *text > '9' || errno != 0 || *end != '\0' || ms > kDay) {
        std::fprintf(stderr, "ZEVA_TEST_IDLE_RELEASE_MS=%s: a number of milliseconds, 0 to %ld\n", text, kDay);
        std::exit(2);
    }
    page_store::set_idle_release(std::chrono::milliseconds(ms));
    return true;
}();

}  // namespace
