// One parallel pass of a feed's templates against the memory.
#include "tracker/feed_match_batch.h"

#include <algorithm>

#include "pool/parallel_for.h"
#include "recognition/descriptor_tile.h"
#include "recognition/template_matching.h"
#include "tracker/template_similarity.h"

float SimilarityFromDot(const ZEVA_FaceTemplate2& a, const ZEVA_FaceTemplate2& b, float dot) {
    if (zeva::CheckTemplatePair(a, b) != ZEVA_SUCCESS) return 0.0f;
    return zeva::SimilarityFromCosine(dot, zeva::TemplateIsWeak(a) || zeva::TemplateIsWeak(b));
}

namespace {

// Tiles of up to kTileRows probes by kTileColumns records, one record block
// per task index.
constexpr int kColumns = zeva::kTileColumns;

void match_tiles(const FaceRecords& memory, const std::vector<const ZEVA_FaceTemplate2*>& probes,
                 std::vector<float>& values) {
    struct _TaskRunner_ : mt_Task {
        const FaceRecords& memory;
        const std::vector<const ZEVA_FaceTemplate2*>& probes;
        std::vector<float>& values;
        _TaskRunner_(const FaceRecords& m, const std::vector<const ZEVA_FaceTemplate2*>& p, std::vector<float>& v)
            : memory(m), probes(p), values(v) {}
        void run(int block) override {
            const size_t first = size_t(block) * kColumns;
            const int n = int(std::min<size_t>(kColumns, memory.size() - first));
            const float* columns[kColumns];
            for (int c = 0; c < n; ++c) columns[c] = memory[first + size_t(c)].info.faceTemplate.descriptor;
            float dots[zeva::kTileRows * kColumns];
            for (size_t p0 = 0; p0 < probes.size(); p0 += zeva::kTileRows) {
                const int rows = int(std::min<size_t>(zeva::kTileRows, probes.size() - p0));
                const float* rowPointers[zeva::kTileRows];
                for (int r = 0; r < rows; ++r) rowPointers[r] = probes[p0 + size_t(r)]->descriptor;
                zeva::DescriptorDotTile(rowPointers, rows, columns, n, dots, kColumns);
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < n; ++c)
                        values[(p0 + size_t(r)) * memory.size() + first + size_t(c)] = SimilarityFromDot(
                            *probes[p0 + size_t(r)], memory[first + size_t(c)].info.faceTemplate, dots[r * kColumns + c]);
            }
        }
    } runner(memory, probes, values);
    runner.execute(0, int((memory.size() + kColumns - 1) / kColumns));
}

}  // namespace

FeedMatchBatch::FeedMatchBatch(const FaceRecords& memory, const std::vector<const ZEVA_FaceTemplate2*>& probes)
    : columns_(memory.size()), values_(probes.size() * memory.size()), origin_(memory.size()), probes_(probes) {
    for (size_t i = 0; i < origin_.size(); ++i) origin_[i] = uint32_t(i);
    if (!probes.empty() && columns_) match_tiles(memory, probes, values_);
}

void FeedMatchBatch::erased(size_t index) {
    if (index < origin_.size()) origin_.erase(origin_.begin() + std::ptrdiff_t(index));
}

void FeedMatchBatch::appended() { origin_.push_back(kNew); }

void FeedMatchBatch::similarities(size_t probe, const FaceRecords& memory, std::vector<float>& out) const {
    out.resize(memory.size());
    const float* row = values_.data() + probe * columns_;
    const ZEVA_FaceTemplate2& t = *probes_[probe];
    for (size_t i = 0; i < memory.size(); ++i) {
        const uint32_t c = i < origin_.size() ? origin_[i] : kNew;
        out[i] = c != kNew ? row[c] : TemplateSimilarity(t, memory[i].info.faceTemplate);
    }
}
