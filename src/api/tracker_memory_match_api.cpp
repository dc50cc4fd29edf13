// Who a host-given template is, by the tracker's memory, without a feed.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "frame/export_guard.h"
#include "frame/overlap.h"
#include "pool/parallel_for.h"
#include "recognition/template_block_match.h"
#include "tracker/tracker.h"
#include "tracker/tracker_table.h"

namespace {

// Best similarity per identity over one block of records per task (the
// block matcher compares the probe with the block's records side by side,
// reading each record's template once); each task merges its hits into the
// shared map once.
constexpr int kBlock = zeva::kBlockMatchColumns;

// Task k covers records k·kBlock up to the end of its block. For example, if kBlock were 4, then
// 10 records would give three tasks of 4, 4 and 2 records.
void best_per_identity(const FaceRecords& memory, const ZEVA_FaceTemplate2& probe, float threshold,
                       std::unordered_map<int64_t, float>& best) {
    struct _TaskRunner_ : mt_Task {
        const FaceRecords& memory;
        const ZEVA_FaceTemplate2& probe;
        float threshold;
        std::unordered_map<int64_t, float>& best;
        // One mutex per runner is shared by all its tasks. It guards every update of best.
        std::mutex mutex;
        _TaskRunner_(const FaceRecords& m, const ZEVA_FaceTemplate2& p, float t, std::unordered_map<int64_t, float>& b)
            : memory(m), probe(p), threshold(t), best(b) {}
        void run(int task) override {
            const size_t first = size_t(task) * kBlock;
            // A task index past the last record does nothing.
            if (first >= memory.size()) return;
            const int n = int(std::min<size_t>(kBlock, memory.size() - first));
            const ZEVA_FaceTemplate2* columns[kBlock];
            for (int c = 0; c < n; ++c) columns[c] = &memory[first + size_t(c)].info.faceTemplate;
            const ZEVA_FaceTemplate2* row = &probe;
            float similarities[kBlock];
            // Compares one row (the probe) with n columns. Results are written with a row stride
            // of kBlock, which is why similarities has kBlock slots.
            zeva::MatchTemplateBlock(&row, 1, columns, n, similarities, kBlock);
            std::pair<int64_t, float> hits[kBlock];
            size_t count = 0;
            for (int c = 0; c < n; ++c)
                if (similarities[c] >= threshold) hits[count++] = {memory[first + size_t(c)].ID, similarities[c]};
            if (!count) return;
            std::lock_guard<std::mutex> lock(mutex);
            for (size_t k = 0; k < count; ++k) {
                auto inserted = best.emplace(hits[k].first, hits[k].second);
                // emplace keeps the first value found. A later hit replaces it only if it is
                // strictly greater, so each identity ends with its best similarity over all its
                // records.
                if (!inserted.second && hits[k].second > inserted.first->second) inserted.first->second = hits[k].second;
            }
        }
    } runner(memory, probe, threshold, best);
    // The task count is the number of blocks, rounded up. Empty memory gives no tasks and leaves
    // best empty.
    runner.execute(0, int((memory.size() + kBlock - 1) / kBlock));
}

}  // namespace

extern "C" ZEVA_API int ZEVA_TrackerMatchFaces(ZEVA_TrackerHandle tracker, const ZEVA_FaceTemplate2* faceTemplate,
                                               TIDSimilarity* results, int64_t* count, int64_t sizeInBytes,
                                               float threshold) {
    return zeva::exported_call([&] {
        TrackerHold hold(tracker);
        if (!hold) return ZEVA_E_BAD_ARGUMENT;
        if (!faceTemplate || !results || !count) return ZEVA_E_BAD_ARGUMENT;
        // The count is written after the results: among them, it would
        // spoil one.
        if (zeva::Overlap(zeva::Bytes(count), zeva::Bytes(results, sizeInBytes))) return ZEVA_E_BAD_ARGUMENT;
        TTracker& t = *hold.get();
        // The reader lock on memory is held from matching through copying, so the records cannot
        // change while results are built.
        auto_rwlocker mem(t.mtxMemory, auto_rwlocker::reader);
        std::unordered_map<int64_t, float> best;
        best.reserve(64);
        best_per_identity(t.memory, *faceTemplate, threshold, best);

        // A negative size is no room.
        const uint64_t room = sizeInBytes > 0 ? uint64_t(sizeInBytes) / sizeof(TIDSimilarity) : 0;
        // The number of results written is the smaller of the identities above the threshold and
        // the room in the buffer.
        const size_t c = size_t(std::min<uint64_t>(best.size(), room));
        std::vector<std::pair<int64_t, float>> entries(best.begin(), best.end());
        // Higher similarity comes first, and ties go to the smaller ID. The output order therefore
        // does not depend on hash order or task timing.
        const auto better = [](const std::pair<int64_t, float>& a, const std::pair<int64_t, float>& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        };
        // Only the first c entries are sorted. For example, best {5: 0.9, 2: 0.9, 7: 0.8} with
        // room for 2 yields (2, 0.9), (5, 0.9) and count 2.
        std::partial_sort(entries.begin(), entries.begin() + std::ptrdiff_t(c), entries.end(), better);
        for (size_t i = 0; i < c; ++i) {
            results[i].ID = entries[i].first;
            results[i].similarity = entries[i].second;
        }
        *count = int64_t(c);
        return ZEVA_SUCCESS;
    });
}
