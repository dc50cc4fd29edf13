// One parallel pass of a feed's templates against the memory.
#include "tracker/feed_match_batch.h"

#include <algorithm>

#include "pool/parallel_for.h"
#include "recognition/template_block_match.h"
#include "tracker/template_similarity.h"

namespace {

// Every probe against one block of records per task index; the block
// matcher packs the block's templates once for all probes.
constexpr int kColumns = zeva::kBlockMatchColumns;

// Each task index is one block of kColumns records, written into every probe's row at those
// columns with a row stride of memory.size(), so tasks write disjoint values.
void match_blocks(const FaceRecords& memory, const std::vector<const ZEVA_FaceTemplate2*>& probes,
                  std::vector<float>& values) {
    struct _TaskRunner_ : mt_Task {
        const FaceRecords& memory;
        const std::vector<const ZEVA_FaceTemplate2*>& probes;
        std::vector<float>& values;
        _TaskRunner_(const FaceRecords& m, const std::vector<const ZEVA_FaceTemplate2*>& p, std::vector<float>& v)
            : memory(m), probes(p), values(v) {}
        void run(int block) override {
            const size_t first = size_t(block) * kColumns;
            // The last block holds only the records that remain.
            const int n = int(std::min<size_t>(kColumns, memory.size() - first));
            const ZEVA_FaceTemplate2* columns[kColumns];
            for (int c = 0; c < n; ++c) columns[c] = &memory[first + size_t(c)].info.faceTemplate;
            zeva::MatchTemplateBlock(probes.data(), int(probes.size()), columns, n, values.data() + first,
                                     memory.size());
        }
    } runner(memory, probes, values);
    // The block count is rounded up, so a partial last block is still matched.
    runner.execute(0, int((memory.size() + kColumns - 1) / kColumns));
}

}  // namespace

FeedMatchBatch::FeedMatchBatch(const FaceRecords& memory, const std::vector<const ZEVA_FaceTemplate2*>& probes)
    : columns_(memory.size()), values_(probes.size() * memory.size()), origin_(memory.size()), probes_(probes) {
    // Column i of the pass starts out as record i.
    for (size_t i = 0; i < origin_.size(); ++i) origin_[i] = uint32_t(i);
    // With no probes or no records there is nothing to match.
    if (!probes.empty() && columns_) match_blocks(memory, probes, values_);
}

void FeedMatchBatch::erased(size_t index) {
    // Removing the entry shifts later records' columns down, matching how the memory's own erase
    // shifts the records; an index past the pass is ignored.
    if (index < origin_.size()) origin_.erase(origin_.begin() + std::ptrdiff_t(index));
}

void FeedMatchBatch::appended() { origin_.push_back(kNew); }

void FeedMatchBatch::similarities(size_t probe, const FaceRecords& memory, std::vector<float>& out) const {
    out.resize(memory.size());
    // columns_ is the record count at the time of the pass, which is the row stride.
    const float* row = values_.data() + probe * columns_;
    const ZEVA_FaceTemplate2& t = *probes_[probe];
    for (size_t i = 0; i < memory.size(); ++i) {
        // Positions past origin_ and records learnt since the pass have no column, so they are
        // compared directly.
        const uint32_t c = i < origin_.size() ? origin_[i] : kNew;
        out[i] = c != kNew ? row[c] : TemplateSimilarity(t, memory[i].info.faceTemplate);
    }
}
