// Exported template matching: one pair, two lists, and the thresholds for a
// false acceptance or rejection rate. These read the host's records and the
// built-in tables only; no table of handles is touched.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "frame/export_guard.h"
#include "pool/parallel_for.h"
#include "recognition/descriptor_tile.h"
#include "recognition/template_matching.h"
#include "zeva.h"

namespace {

// What the list matcher needs of each record, worked out once per record.
struct RecordInfo {
    std::vector<const float*> descriptor;
    std::vector<char> usable;  // magic and version in order
    std::vector<char> weak;    // damped when paired
    RecordInfo(const ZEVA_FaceTemplate2* list, int count) : descriptor(size_t(count)), usable(size_t(count)), weak(size_t(count)) {
        for (int i = 0; i < count; ++i) {
            descriptor[i] = list[i].descriptor;
            usable[i] = zeva::TemplateMagicOk(list[i]) && zeva::TemplateVersionOk(list[i]);
            weak[i] = zeva::TemplateIsWeak(list[i]);
        }
    }
};

// Every pair of the two lists into the row-major output. The loop's task
// lives here, outside the exported function, so its type stays internal.
void MatchLists(const ZEVA_FaceTemplate2* listA, int countA, const ZEVA_FaceTemplate2* listB, int countB,
                float* similarities) {
    const RecordInfo a(listA, countA), b(listB, countB);

    // Tiles of rows of A by columns of B: a tile's columns stay in the
    // cache while its rows pass over them, and a one-against-many
    // search still spreads over every thread.
    const int rowTiles = (countA + zeva::kTileRows - 1) / zeva::kTileRows;
    const int columnTiles = (countB + zeva::kTileColumns - 1) / zeva::kTileColumns;
    struct _TaskRunner_ : mt_Task {
        const RecordInfo &a, &b;
        int countA, countB, columnTiles;
        float* out;
        _TaskRunner_(const RecordInfo& a_, const RecordInfo& b_, int ca, int cb, int ct, float* o)
            : a(a_), b(b_), countA(ca), countB(cb), columnTiles(ct), out(o) {}
        void run(int index) override {
            const int r0 = (index / columnTiles) * zeva::kTileRows;
            const int c0 = (index % columnTiles) * zeva::kTileColumns;
            const int nr = countA - r0 < zeva::kTileRows ? countA - r0 : zeva::kTileRows;
            const int nc = countB - c0 < zeva::kTileColumns ? countB - c0 : zeva::kTileColumns;
            float* tile = out + size_t(r0) * size_t(countB) + size_t(c0);
            zeva::DescriptorDotTile(&a.descriptor[r0], nr, &b.descriptor[c0], nc, tile, size_t(countB));
            for (int r = 0; r < nr; ++r) {
                float* row = tile + size_t(r) * size_t(countB);
                const int i = r0 + r;
                if (!a.usable[i]) {
                    std::fill(row, row + nc, 0.0f);
                    continue;
                }
                zeva::SimilaritiesFromCosines(row, nc);
                // Bad records give 0, weak ones are damped.
                for (int c = 0; c < nc; ++c) {
                    const int j = c0 + c;
                    if (!b.usable[j])
                        row[c] = 0.0f;
                    else if (a.weak[i] || b.weak[j])
                        row[c] = std::pow(row[c], 20.0f);
                }
            }
        }
    } runner(a, b, countA, countB, columnTiles, similarities);
    runner.execute(0, rowTiles * columnTiles);
}

}  // namespace

extern "C" ZEVA_API int ZEVA_MatchFaces(const ZEVA_FaceTemplate2* a, const ZEVA_FaceTemplate2* b, float* similarity) {
    return zeva::exported_call([&] {
        if (!a || !b || !similarity) return ZEVA_E_BAD_ARGUMENT;
        const int status = zeva::CheckTemplatePair(*a, *b);
        *similarity = status == ZEVA_SUCCESS ? zeva::MatchFaces_CNN(*a, *b) : 0.0f;
        return status;
    });
}

extern "C" ZEVA_API int ZEVA_MatchMultipleFaces(const ZEVA_FaceTemplate2* listA, int countA,
                                                const ZEVA_FaceTemplate2* listB, int countB, float* similarities) {
    return zeva::exported_call([&] {
        if (countA <= 0 || countB <= 0 || !listA || !listB || !similarities) return ZEVA_E_BAD_ARGUMENT;
        // The output has countA x countB floats: a count the host cannot
        // have allocated is refused before anything is written.
        if (int64_t(countA) * countB > INT32_MAX) return ZEVA_E_BAD_ARGUMENT;
        MatchLists(listA, countA, listB, countB, similarities);
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_GetMatchingThresholdAtFAR(float far, float* threshold) {
    return zeva::exported_call([&] {
        if (!threshold) return ZEVA_E_BAD_ARGUMENT;
        *threshold = zeva::GetMatchingThresholdAtFAR_CNN(far);
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_GetMatchingThresholdAtFRR(float frr, float* threshold) {
    return zeva::exported_call([&] {
        if (!threshold) return ZEVA_E_BAD_ARGUMENT;
        *threshold = zeva::GetMatchingThresholdAtFRR_CNN(frr);
        return ZEVA_SUCCESS;
    });
}
