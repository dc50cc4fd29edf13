// Exported template and matching functions. Templates: the image looked up, its grey copy made or
// reused, and the work of face_template.h run with no lock held.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/export_guard.h"
#include "frame/image_table.h"
#include "frame/overlap.h"
#include "pool/parallel_for.h"
#include "recognition/face_template.h"
#include "recognition/template_block_match.h"
#include "recognition/template_matching.h"
#include "zeva.h"

namespace {

// Looks the handle up and runs work(image, grey). ZEVA_E_BAD_ARGUMENT for an
// invalid handle; with needPixels, also for an image without pixels (there
// is no face to cut from it).
template <class Work>
int WithImage(ZEVA_ImageHandle handle, bool needPixels, Work work) {
    ippiImgStruct* slot = zeva::FindImage(handle);
    if (!slot) return ZEVA_E_BAD_ARGUMENT;
    if (needPixels && !slot->image->HasPixels()) return ZEVA_E_BAD_ARGUMENT;
    TIppiImage* grey = zeva::GreyCopy(slot);
    return work(*slot->image, *grey);
}

}  // namespace

extern "C" ZEVA_API int ZEVA_GetFaceTemplate(ZEVA_ImageHandle image, ZEVA_FaceTemplate2* result) {
    return zeva::exported_call([&] {
        if (!result) return ZEVA_E_BAD_ARGUMENT;
        return WithImage(image, false, [&](TIppiImage& img, TIppiImage& grey) {
            // A result written only on success: the detector may fail.
            ZEVA_FaceTemplate2 fresh;
            std::memcpy(&fresh, result, sizeof fresh);
            const int status = GetFaceTemplate_CNN(img, grey, fresh);
            if (status == ZEVA_SUCCESS) std::memcpy(result, &fresh, sizeof fresh);
            return status;
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetFaceTemplateInRegion(ZEVA_ImageHandle image, const TFacePosition* position,
                                                     ZEVA_FaceTemplate2* result) {
    return zeva::exported_call([&] {
        if (!position || !result) return ZEVA_E_BAD_ARGUMENT;
        const TFacePosition face = *position;
        return WithImage(image, true, [&](TIppiImage& img, TIppiImage& grey) {
            return GetFaceTemplateInRegion_CNN(img, grey, face, *result);
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetFaceTemplateUsingFeatures_GetCropped(ZEVA_ImageHandle image,
                                                                     const ZEVA_Features* points,
                                                                     ZEVA_FaceTemplate2* result,
                                                                     ZEVA_ImageHandle* cropHandle,
                                                                     ZEVA_Features* pointsCopy) {
    return zeva::exported_call([&] {
        if (!points || !result) return ZEVA_E_BAD_ARGUMENT;
        // The three outputs are written one after the other: overlapping,
        // a later one would spoil an earlier one.
        if (zeva::ObjectsOverlap(result, cropHandle, pointsCopy))
            return ZEVA_E_BAD_ARGUMENT;
        ZEVA_Features copy;
        std::memcpy(copy, *points, sizeof copy);
        return WithImage(image, true, [&](TIppiImage& img, TIppiImage& grey) {
            return GetFaceTemplateUsingFeatures_CNN(img, grey, copy, *result, ZEVA_FEATURE_POINT_COUNT, cropHandle,
                                                    pointsCopy);
        });
    });
}

extern "C" ZEVA_API int ZEVA_GetFaceTemplateUsingFeatures(ZEVA_ImageHandle image, const ZEVA_Features* points,
                                                          ZEVA_FaceTemplate2* result) {
    return ZEVA_GetFaceTemplateUsingFeatures_GetCropped(image, points, result, nullptr, nullptr);
}

extern "C" ZEVA_API int ZEVA_GetFaceTemplateUsingEyes(ZEVA_ImageHandle image, const TPoint* eyes,
                                                      ZEVA_FaceTemplate2* result) {
    return zeva::exported_call([&] {
        if (!eyes || !result) return ZEVA_E_BAD_ARGUMENT;
        ZEVA_Features points{};
        points[0] = eyes[0];
        points[1] = eyes[1];
        return WithImage(image, true, [&](TIppiImage& img, TIppiImage& grey) {
            return GetFaceTemplateUsingFeatures_CNN(img, grey, points, *result, 2, nullptr, nullptr);
        });
    });
}

// Exported template matching: one pair, two lists, and the thresholds for a
// false acceptance or rejection rate. These read the host's records and the
// built-in tables only; no table of handles is touched.
namespace {

// Every pair of the two lists into the row-major output. Each task takes a
// block of columns of B, packed once into the cache, and a run of rows of A
// that pass over it a few at a time; list B is read once per run of rows.
// Runs are as long as the thread count allows: several tasks a thread
// balance the load. A one-against-many search (one row) is cut into column
// blocks only, so it reads list B once and still spreads over every thread.
// The loop's task lives here, outside the exported function, so its type
// stays internal.
void MatchLists(const ZEVA_FaceTemplate2* listA, int countA, const ZEVA_FaceTemplate2* listB, int countB,
                float* similarities) {
    const int threads = std::max(1, GET_NUM_THREADS());
    // Blocks of whole column steps (the last may be short): 10,000 columns
    // are 19 blocks of 512 and one of 272, not 20 of 500 that would each
    // end in a tile with 12 idle lanes.
    const int step = zeva::kBlockMatchColumnStep;
    int columnBlocks = (countB + zeva::kBlockMatchColumns - 1) / zeva::kBlockMatchColumns;
    const int columnsPerBlock = std::min(countB, ((countB + columnBlocks - 1) / columnBlocks + step - 1) / step * step);
    columnBlocks = (countB + columnsPerBlock - 1) / columnsPerBlock;
    const int64_t wanted = int64_t(4) * threads;
    int rowRuns = columnBlocks >= wanted ? 1 : int((wanted + columnBlocks - 1) / columnBlocks);
    rowRuns = std::min(rowRuns, (countA + 11) / 12);  // runs of whole register tiles
    const int rowsPerRun = (countA + rowRuns - 1) / rowRuns;
    rowRuns = (countA + rowsPerRun - 1) / rowsPerRun;
    std::vector<const ZEVA_FaceTemplate2*> rows(size_t(countA), nullptr);
    for (int r = 0; r < countA; ++r) rows[size_t(r)] = listA + r;

    struct _TaskRunner_ : mt_Task {
        const ZEVA_FaceTemplate2* const* rows;
        const ZEVA_FaceTemplate2* b;
        int countA, countB, rowsPerRun, columnsPerBlock, columnBlocks;
        float* out;
        _TaskRunner_(const ZEVA_FaceTemplate2* const* rows_, const ZEVA_FaceTemplate2* b_, int ca, int cb, int rpr,
                     int cpb, int cbl, float* o)
            : rows(rows_), b(b_), countA(ca), countB(cb), rowsPerRun(rpr), columnsPerBlock(cpb), columnBlocks(cbl),
              out(o) {}
        void run(int index) override {
            const int r0 = (index / columnBlocks) * rowsPerRun;
            const int c0 = (index % columnBlocks) * columnsPerBlock;
            const int nr = std::min(rowsPerRun, countA - r0);
            const int nc = std::min(columnsPerBlock, countB - c0);
            const ZEVA_FaceTemplate2* columns[zeva::kBlockMatchColumns];
            for (int c = 0; c < nc; ++c) columns[c] = b + c0 + c;
            zeva::MatchTemplateBlock(rows + r0, nr, columns, nc, out + size_t(r0) * size_t(countB) + size_t(c0),
                                     size_t(countB));
        }
    } runner(rows.data(), listB, countA, countB, rowsPerRun, columnsPerBlock, columnBlocks, similarities);
    runner.execute(0, rowRuns * columnBlocks);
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
        // The pairs run in parallel: an output over a list would be written
        // while other pairs still read it.
        const size_t outputBytes = size_t(countA) * size_t(countB) * sizeof(float);
        if (zeva::Overlap(similarities, outputBytes, listA, size_t(countA) * sizeof(ZEVA_FaceTemplate2)) ||
            zeva::Overlap(similarities, outputBytes, listB, size_t(countB) * sizeof(ZEVA_FaceTemplate2)))
            return ZEVA_E_BAD_ARGUMENT;
        MatchLists(listA, countA, listB, countB, similarities);
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_GetMatchingThresholdAtFAR(float far, float* threshold) {
    return zeva::exported_call([&] {
        // A rate that is not a number has no threshold (1 - NaN is no answer).
        if (!threshold || std::isnan(far)) return ZEVA_E_BAD_ARGUMENT;
        *threshold = zeva::GetMatchingThresholdAtFAR_CNN(far);
        return ZEVA_SUCCESS;
    });
}

extern "C" ZEVA_API int ZEVA_GetMatchingThresholdAtFRR(float frr, float* threshold) {
    return zeva::exported_call([&] {
        // As for the acceptance rate: NaN is no rate.
        if (!threshold || std::isnan(frr)) return ZEVA_E_BAD_ARGUMENT;
        *threshold = zeva::GetMatchingThresholdAtFRR_CNN(frr);
        return ZEVA_SUCCESS;
    });
}
