// Identity assignment of a fed face: matching against the memory, the
// decision, merging of identities, learning and eviction.
#include <algorithm>
#include <cstdio>

#include "pool/parallel_for.h"
#include "tracker/feed_match_batch.h"
#include "tracker/similarity_cache.h"
#include "tracker/template_similarity.h"
#include "tracker/tracker.h"

namespace {

using Counts = std::map<int64_t, uint64_t>;

// Records per ID of the named identities, and of the locked unnamed ones:
// the only counts the decisions read (the count of any other identity is
// asked for only when one of its records is evicted). A memory with neither
// names nor locks costs no pass; a pass builds entries for the few
// identities asked about, not one per identity.
void count_records(const TTracker& t, Counts& named, Counts& other) {
    // Both maps are cleared first because the step calls this again after a merge relabels
    // records, reusing the same maps.
    named.clear();
    other.clear();
    if (t.names.empty() && t.lockedIDs.empty()) return;
    for (const FaceStruct& record : t.memory) {
        // A named identity is counted in named even when it is also locked, so other only ever
        // holds locked unnamed IDs.
        if (t.names.count(record.ID)) ++named[record.ID];
        else if (t.lockedIDs.count(record.ID)) ++other[record.ID];
    }
}

uint64_t count_of(const Counts& counts, int64_t id) {
    auto it = counts.find(id);
    return it == counts.end() ? 0 : it->second;
}

// The record to evict when the memory is full; false when none may go.
bool eviction_choice(const TTracker& t, const Counts& named, const Counts& other, uint64_t quota,
                     uint64_t& index) {
    // First pass: when a named identity holds more records than quota, its earliest record goes.
    // Ties go to the lowest ID, since only a strictly larger count replaces most. Example: with
    // quota 3 and named ID 5 holding 4 records, the first record of 5 is chosen.
    const uint64_t n = t.memory.size();
    int64_t biggest = 0;
    uint64_t most = 0;
    for (const auto& entry : named)
        if (entry.second > most) {
            most = entry.second;
            biggest = entry.first;
        }
    if (n != 0 && most > quota) {
        for (uint64_t i = 0; i < n; ++i)
            if (t.memory[i].ID == biggest) {
                index = i;
                return true;
            }
    }
    // Otherwise the earliest record of an unnamed identity goes, unless it is locked and that is
    // its only record; named records are never chosen here.
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t id = t.memory[i].ID;
        if (t.names.count(id)) continue;
        if (!t.lockedIDs.count(id) || count_of(other, id) > 1) {
            index = i;
            return true;
        }
    }
    return false;
}

// The similarity of face numbers a and b from the loaded cache; false when
// the cache does not cover the pair (which is then compared by templates).
bool cached_similarity(const SimilarityCacheReader& cache, const std::vector<int32_t>& remap, int64_t a, int64_t b,
                       float& out) {
    // Pairs are packed as a triangle. Without remap, k = a(a+1)/2 + b, so a=3, b=1 gives 7.
    // Keeping a below 2^31 keeps a(a+1) inside 64 bits.
    if (a < 0 || b < 0) return false;
    uint64_t k = 0;
    if (remap.empty()) {
        const uint64_t ua = uint64_t(a);
        if (ua >= (uint64_t(1) << 31)) return false;
        k = ua * (ua + 1) / 2 + uint64_t(b);
    } else {
        if (uint64_t(std::max(a, b)) >= remap.size()) {
            std::printf("%lld\t%lld\t%llu\t\nsimilarityCacheRemap idx error\n", (long long)a, (long long)b,
                        (unsigned long long)remap.size());
            return false;
        }
        // A negative remap entry marks a face outside the cache. The remapped pair is ordered, so
        // ra=2, rb=5 gives k = 2 + 15 = 17 either way round.
        const int64_t ra = remap[size_t(a)], rb = remap[size_t(b)];
        if (ra < 0 || rb < 0) return false;
        const uint64_t hi = uint64_t(std::max(ra, rb)), lo = uint64_t(std::min(ra, rb));
        k = lo + hi * (hi + 1) / 2;
    }
    if (k >= cache.values().size() || a >= cache.width() || b >= cache.width()) return false;
    out = cache.values()[size_t(k)];
    return true;
}

// Similarities of one template to every record, on the pool; a block of
// records per index keeps the hand-out cost small against the comparisons.
void match_all(const FaceRecords& memory, const ZEVA_FaceTemplate2& probe, std::vector<float>& out) {
    // Each task index covers 32 consecutive records, so 70 records make 3 tasks (0-31, 32-63,
    // 64-69). Tasks write disjoint entries of out, which must already hold memory.size() entries.
    constexpr int kBlock = 32;
    struct _TaskRunner_ : mt_Task {
        const FaceRecords& memory;
        const ZEVA_FaceTemplate2& probe;
        std::vector<float>& out;
        _TaskRunner_(const FaceRecords& m, const ZEVA_FaceTemplate2& p, std::vector<float>& o)
            : memory(m), probe(p), out(o) {}
        void run(int block) override {
            const size_t end = std::min(memory.size(), size_t(block + 1) * kBlock);
            for (size_t i = size_t(block) * kBlock; i < end; ++i)
                out[i] = TemplateSimilarity(probe, memory[i].info.faceTemplate);
        }
    } runner(memory, probe, out);
    runner.execute(0, int((memory.size() + kBlock - 1) / kBlock));
}

}  // namespace

// One lookup only: an ID with no entry stands for itself.
int64_t TTracker::getIDReassignment(int64_t id) const {
    auto it = idReassignment.find(id);
    return it == idReassignment.end() ? id : it->second;
}

bool TTracker::getIDPresence(int64_t id) const {
    for (const FaceStruct& record : memory)
        if (record.ID == id) return true;
    return false;
}

int64_t TTracker::getIDMemoryAmount(int64_t id) const {
    int64_t n = 0;
    for (const FaceStruct& record : memory) n += record.ID == id;
    return n;
}

// Only faces with a valid gender and an identity are folded in. The face's female value becomes
// its identity's running mean, and operator[] creates the entry on first sight.
void TTracker::processAttributesNoMutex(FaceStruct& face) {
    if (face.info.genderValid != 1 || face.ID == -1) return;
    AttributeInfo& info = attributeInfo[face.ID];
    AddToAttributeMean(info, 1, face.info.female);
    face.info.female = info.sum / float(info.count);
}

void TTracker::dropReassignmentsOf(int64_t id) {
    for (auto it = idReassignment.begin(); it != idReassignment.end();) {
        if (it->first == id || it->second == id) it = idReassignment.erase(it);
        else ++it;
    }
}

int64_t TTracker::mergeIdentifiers(const std::set<int64_t>& idSet) {
    // Fewer than two IDs merge nothing: the sole ID comes back, or -1 for an empty set.
    if (idSet.size() < 2) {
        std::printf("invalid mergeIdentifiers call\n");
        return idSet.empty() ? -1 : *idSet.begin();
    }
    // The target is the smallest ID because std::set is ordered, so {3, 7, 9} merges into 3.
    const int64_t target = *idSet.begin();
    // Redirecting every entry that points into the set keeps mappings one step long, which is why
    // getIDReassignment needs only one lookup.
    for (auto& entry : idReassignment)
        if (idSet.count(entry.second)) entry.second = target;
    for (int64_t x : idSet) {
        idReassignment[x] = target;
        if (x == target) continue;
        auto name = names.find(x);
        // Members are visited in ascending order, so when several carry names, the last named one
        // overwrites the target's name.
        if (name != names.end()) {
            names[target] = name->second;
            names.erase(x);
        }
        if (lockedIDs.erase(x)) lockedIDs.insert(target);
        for (FaceStruct& record : memory)
            if (record.ID == x) record.ID = target;
        auto info = attributeInfo.find(x);
        if (info != attributeInfo.end()) {
            const AttributeInfo merged = info->second;
            // The member's count and sum are folded into the target's mean before its entry is
            // dropped.
            AddToAttributeMean(attributeInfo[target], merged.count, merged.sum);
            attributeInfo.erase(x);
        }
    }
    return target;
}

void TTracker::evictFor(const Counts& namedCounts, const Counts& otherCounts, uint64_t index,
                        FeedMatchBatch* batch) {
    eraseFaceEntry(namedCounts, otherCounts, index);
    if (batch) batch->erased(size_t(index));
}

void TTracker::eraseFaceEntry(const Counts& namedCounts, const Counts& otherCounts, uint64_t index) {
    if (index >= memory.size()) return;
    const int64_t x = memory[index].ID;
    // Whether the record is its identity's last comes from the counts made before the erase when
    // they hold the ID, and from a full count otherwise. Only a last record drops the attribute
    // mean and, with PurgeIDReassignment, the ID's reassignments.
    bool last = false;
    auto named = namedCounts.find(x);
    auto other = otherCounts.find(x);
    if (named != namedCounts.end()) last = named->second == 1;
    else if (other != otherCounts.end()) last = other->second == 1;
    else last = getIDMemoryAmount(x) == 1;
    memory.erase(memory.begin() + std::ptrdiff_t(index));
    if (!last) return;
    attributeInfo.erase(x);
    if (params.get<bool>("PurgeIDReassignment")) dropReassignmentsOf(x);
}

FaceStruct TTracker::ProcessTemplate(const FaceStruct& face, bool matched, const FaceStruct& previous,
                                     const FrameMap& frameSoFar, std::set<int64_t>& similar, int64_t frameNumber) {
    // Runs the step without a batch, so similarities are computed here and the probe index is
    // unused.
    auto_rwlocker mem(mtxMemory, auto_rwlocker::writer);
    return processTemplateNoMutex(face, matched, previous, frameSoFar, similar, frameNumber, nullptr, 0);
}

FaceStruct TTracker::processTemplateNoMutex(const FaceStruct& face, bool matched, const FaceStruct& previous,
                                            const FrameMap& frameSoFar, std::set<int64_t>& similar,
                                            int64_t frameNumber, FeedMatchBatch* batch, size_t probe) {
    FaceStruct r = face;
    {
        // Every processed face gets a fresh face ID, whether or not it is later learnt.
        auto_rwlocker counters(mtxCounters, auto_rwlocker::writer);
        r.frameNumber = frameNumber;
        r.faceID = faceCounter++;
    }
    const bool continuous = params.get<bool>("ContinuousVideoFeed");

    // Queued merges run before matching, each on its IDs as mapped now, so the face is matched
    // against merged identities. An entry that maps to fewer than two IDs is simply dropped.
    for (const auto& entry : pendingMerges) {
        std::set<int64_t> ids;
        for (int64_t id : entry.second) ids.insert(getIDReassignment(id));
        if (ids.size() >= 2) mergeIdentifiers(ids);
    }
    pendingMerges.clear();

    // Identities that faces of this frame already hold, as merges have left
    // them: a merge (this frame's or another camera's) may have moved an
    // earlier face's identity into another.
    std::set<int64_t> taken;
    // Without DistinctIDsWithinFrame, taken stays empty and two faces of one frame may get the
    // same identity.
    if (params.get<bool>("DistinctIDsWithinFrame"))
        for (const auto& entry : frameSoFar)
            if (entry.second && entry.second->ID != -1) taken.insert(getIDReassignment(entry.second->ID));

    std::set<int64_t> candidates;
    const int64_t p = getIDReassignment(previous.ID);
    bool feedMatch = false;
    // The track's own identity is no shortcut when another face of the frame
    // holds it (the track's identity merged into theirs).
    if (matched && continuous && p != -1 && previous.info.templateValid == 1 && !taken.count(p)) {
        const float s = TemplateSimilarity(r.info.faceTemplate, previous.info.faceTemplate);
        if (s > params.get<float>("ThresholdFeed")) {
            feedMatch = true;
            candidates.insert(p);
        }
    }

    const size_t n = memory.size();
    std::vector<float> similarity(n, 0.0f);
    // Similarities come from the batch, else from the loaded cache with a per-pair template
    // fallback, else from the pool.
    if (batch) {
        batch->similarities(probe, memory, similarity);
    } else if (params.contains("UseLoadedSimilarityCache")) {
        SimilarityCacheReader cache;
        for (size_t i = 0; i < n; ++i)
            if (!cached_similarity(cache, similarityCacheRemap, r.faceID, memory[i].faceID, similarity[i]))
                similarity[i] = TemplateSimilarity(r.info.faceTemplate, memory[i].info.faceTemplate);
    } else if (n) {
        match_all(memory, r.info.faceTemplate, similarity);
    }

    const float threshold = params.get<float>("Threshold");
    const float threshold2 = params.get<float>("Threshold2");
    // Confidence starts at 0, so a record must score above 0 to become best; ties keep the earlier
    // record because the comparison is strict.
    r.info.confidence = 0.0f;
    size_t best = 0;
    for (size_t i = 0; i < n; ++i) {
        // Only a record above the threshold or the best so far matters;
        // its ID is read only then.
        if (!(similarity[i] > threshold) && !(similarity[i] > r.info.confidence)) continue;
        if (taken.count(memory[i].ID)) continue;
        if (similarity[i] > threshold) candidates.insert(memory[i].ID);
        if (similarity[i] > r.info.confidence) {
            r.info.confidence = similarity[i];
            best = i;
        }
    }
    // With no candidate the face is unrecognized, and its incoming unrecognized count grows by
    // one.
    if (candidates.empty()) {
        r.ID = -1;
        r.framesUnrecognized += 1;
    } else {
        r.ID = feedMatch ? p : memory[best].ID;
        r.framesUnrecognized = 0;
    }
    // The candidate count before merging decides below whether the face opens a new identity.
    const size_t c0 = candidates.size();

    const int limit = params.get<int>("MemoryLimit");
    // Worked cases: limit 1000 with 3 names gives 1000/4 = 250; limit 2 with 4 names gives 0,
    // which is raised to 1.
    const int64_t quota = std::max<int64_t>(1, int64_t(limit) / int64_t(names.size() + 1));
    Counts named, other;
    count_records(*this, named, other);
    const auto full = [&] { return uint64_t(memory.size()) >= uint64_t(int64_t(limit)); };
    uint64_t evict = 0;
    // Learning needs either spare room or a record that may be evicted.
    bool canEvict = full() && eviction_choice(*this, named, other, uint64_t(quota), evict);
    // A face without a computed template is no evidence for any identity.
    const bool learning = params.get<bool>("Learning") && (!full() || canEvict) && r.info.templateValid == 1;

    similar = candidates;
    if (learning) {
        if (candidates.size() >= 2) {
            const bool ownNamed = names.count(r.ID) != 0;
            std::set<int64_t> merged;
            // No merge happens when the face's own identity is named and at quota. At most one
            // named identity joins: named candidates at quota are skipped, and so are all further
            // named ones once one has joined or the own identity is named. Example: candidates {4
            // named, 8, 11} below quota, own 8 unnamed, all merge into 4.
            if (!(ownNamed && count_of(named, r.ID) >= uint64_t(quota))) {
                bool namedTaken = false;
                for (int64_t c : candidates) {
                    if (names.count(c)) {
                        if (count_of(named, c) >= uint64_t(quota) || ownNamed || namedTaken) continue;
                        namedTaken = true;
                    }
                    merged.insert(c);
                    similar.erase(c);
                }
            }
            if (merged.size() >= 2) r.ID = mergeIdentifiers(merged);
            // Counts and the eviction choice as the merge left them.
            count_records(*this, named, other);
            canEvict = full() && eviction_choice(*this, named, other, uint64_t(quota), evict);
        } else {
            similar.clear();
        }

        const bool room = !full() || canEvict;
        if (c0 == 0) {
            // In a continuous feed, a new identity opens only once the incoming unrecognized count
            // is already 2 or more; otherwise it opens at once. The new ID is one above the last
            // handed out.
            if (!(continuous && face.framesUnrecognized < 2) && room) {
                r.framesUnrecognized = 0;
                {
                    auto_rwlocker counters(mtxCounters, auto_rwlocker::writer);
                    r.ID = ++idCounter;
                }
                // Evicting before the push keeps the memory at the limit.
                if (full()) evictFor(named, other, evict, batch);
                memory.push_back(r);
                if (batch) batch->appended();
            }
        } else if (r.info.confidence < threshold2) {
            const bool saturated = names.count(r.ID) && count_of(named, r.ID) >= uint64_t(quota);
            if (!saturated && room) {
                if (full()) evictFor(named, other, evict, batch);
                memory.push_back(r);
                if (batch) batch->appended();
            }
        }
    }
    // Attributes are averaged under the final identity, after any merge.
    processAttributesNoMutex(r);
    if (r.ID != -1) similar.erase(r.ID);
    return r;
}
