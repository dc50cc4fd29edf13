// A host that already holds nearly as many mappings as the system allows
// (vm.max_map_count; a JVM, a database): loading many pictures and freeing
// every other one takes none of its last slots, and what the library frees
// still goes back to the system and serves the next pictures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host_children.h"
#include "zeva.h"

namespace {

constexpr long kSlotsLeft = 100;  // below the limit when the pictures come
constexpr int kSide = 262;        // 206 KB of RGB
constexpr int kPictures = 300;

// The child's side; its exit code tells which step failed.
[[noreturn]] void run_near_the_limit(long limit) {
    if (ZEVA_Initialize() != ZEVA_SUCCESS || ZEVA_SetNumThreads(1) != ZEVA_SUCCESS) ::_exit(10);
    ZEVA_ImageHandle warm = 0;  // the library's start-up work done and its threads gone
    if (ZEVA_LoadImageFromFile(&warm, host_children::Picture()) != ZEVA_SUCCESS ||
        host_children::DetectFaces(warm) < 1 || ZEVA_FreeImage(warm) != ZEVA_SUCCESS)
        ::_exit(11);
    const host_children::HostMappings hosts(limit - kSlotsLeft - host_children::Mappings());
    if (!hosts.made()) ::_exit(12);
    const long full = host_children::Mappings();

    const std::vector<unsigned char> rgb(size_t(kSide) * kSide * 3, 77);
    std::vector<ZEVA_ImageHandle> pictures(kPictures);
    for (ZEVA_ImageHandle& h : pictures)
        if (ZEVA_LoadImageFromBuffer(&h, rgb.data(), kSide, kSide, kSide * 3, ZEVA_LAYOUT_RGB24) != ZEVA_SUCCESS)
            ::_exit(13);
    const size_t loaded = host_children::ResidentBytes();
    for (int i = 0; i < kPictures; i += 2)
        if (ZEVA_FreeImage(pictures[size_t(i)]) != ZEVA_SUCCESS) ::_exit(14);
    // A few regions of the library's own at most, however many frees.
    std::printf("mappings: %ld with the host's, %ld with the pictures loaded and every other freed (limit %ld)\n", full,
                host_children::Mappings(), limit);
    std::fflush(stdout);
    if (host_children::Mappings() > full + 8) ::_exit(15);

    // The freed pictures' pages go back to the system once idle, a share
    // at each of the next calls (every other picture was freed: a system
    // call each, kShareCalls of them a call).
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const size_t freed = size_t(kPictures / 2) * rgb.size();
    for (int call = 0; call < 40 && host_children::ResidentBytes() + freed * 9 / 10 > loaded; ++call) {
        int threads = 0;
        ZEVA_GetNumThreads(&threads);
    }
    std::printf("resident: %.1f MB loaded, %.1f MB after freeing %.1f MB\n", loaded / 1e6,
                host_children::ResidentBytes() / 1e6, freed / 1e6);
    std::fflush(stdout);
    if (host_children::ResidentBytes() + freed * 9 / 10 > loaded) ::_exit(16);

    // The next pictures take the freed room: no further mapping.
    for (int i = 0; i < kPictures; i += 2)
        if (ZEVA_LoadImageFromBuffer(&pictures[size_t(i)], rgb.data(), kSide, kSide, kSide * 3, ZEVA_LAYOUT_RGB24) !=
            ZEVA_SUCCESS)
            ::_exit(17);
    if (host_children::Mappings() > full + 8) ::_exit(18);
    // The host's own slots are still there.
    const host_children::HostMappings more(kSlotsLeft - 20);
    if (!more.made()) ::_exit(19);
    for (ZEVA_ImageHandle h : pictures) ZEVA_FreeImage(h);
    ::_exit(ZEVA_Finalize() == ZEVA_SUCCESS ? 0 : 20);
}

TEST(MappingLimit, PicturesLoadedAndFreedTakeNoneOfTheHostsLastSlots) {
    if (host_children::kSanitizerBuild) GTEST_SKIP() << "sanitizers map memory of their own";
    const long limit = host_children::ReadNumber("/proc/sys/vm/max_map_count");
    if (limit <= 0 || limit > 300000) GTEST_SKIP() << "vm.max_map_count is " << limit << ": too many to fill here";
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) run_near_the_limit(limit);
    EXPECT_EQ(host_children::WaitForChild(child), "")
        << "exit codes: 13/14 a load or free failed, 15/18 the library took the host's slots, 16 freed memory "
           "stayed, 19 the host could not map";
}

}  // namespace
