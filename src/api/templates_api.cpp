// Exported template and matching functions. Templates: the image looked up, its grey copy made or
// reused, and the work of face_template.h run with no lock held.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/export_guard.h"
#include "frame/image_table.h"
#include "pool/parallel_for.h"
#include "recognition/descriptor_tile.h"
#include "recognition/face_template.h"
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
        // A rate that is not a number has no threshold (1 - NaN is no answer).
        if (!threshold || std::isnan(far)) return ZEVA_E_BAD_ARGUMENT;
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
