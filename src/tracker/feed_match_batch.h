// The similarities of all templates of one feed to the tracker memory,
// computed in a single parallel pass: each record's template is read once
// for all faces instead of once per face. The identity step keeps the batch
// in step with the records it evicts and learns while the feed holds the
// memory, so a face sees exactly the similarities a face-by-face match
// would give (bit for bit: the block matcher sums each pair in index order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tracker/face_struct.h"

class FeedMatchBatch {
public:
    // Matches every probe against every record. The caller holds the memory.
    FeedMatchBatch(const FaceRecords& memory, const std::vector<const ZEVA_FaceTemplate2*>& probes);

    // Record edits of the identity step, so positions stay matched.
    void erased(size_t index);
    void appended();

    // Similarities of probe `probe` to the current records; records learnt
    // since the pass are compared directly.
    void similarities(size_t probe, const FaceRecords& memory, std::vector<float>& out) const;

private:
    static constexpr uint32_t kNew = UINT32_MAX;
    size_t columns_ = 0;
    std::vector<float> values_;      // probe-major: values_[probe * columns_ + column]
    std::vector<uint32_t> origin_;   // per current record: its column in the pass, or kNew
    std::vector<const ZEVA_FaceTemplate2*> probes_;
};
