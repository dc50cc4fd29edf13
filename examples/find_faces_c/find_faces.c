/* A host in plain C: loads a picture, finds its faces and prints each face's
 * position and the similarity of its face template to the first face's.
 *   find_faces PICTURE
 * Every call's status is checked; the image handle and the library are
 * released on every path. */
#include <stdio.h>

#include <zeva.h>

/* Room for this many faces; a picture with more reports the first ones. */
#define MAX_FACES 64

/* True when status is ZEVA_SUCCESS; otherwise says which call failed. */
static int succeeded(int status, const char* call) {
    if (status != ZEVA_SUCCESS) fprintf(stderr, "%s failed with status %d\n", call, status);
    return status == ZEVA_SUCCESS;
}

static int report_faces(ZEVA_ImageHandle image) {
    TFacePosition faces[MAX_FACES];
    int count = 0;
    int status = ZEVA_DetectMultipleFaces(image, &count, faces, (int)sizeof faces);
    if (status == ZEVA_E_NO_FACE) count = 0;
    else if (!succeeded(status, "ZEVA_DetectMultipleFaces")) return 0;
    printf("faces found: %d\n", count);

    ZEVA_FaceTemplate2 first = {0};
    for (int i = 0; i < count; i++) {
        ZEVA_FaceTemplate2 face_template;
        float similarity = 0;
        if (!succeeded(ZEVA_GetFaceTemplateInRegion(image, &faces[i], &face_template), "ZEVA_GetFaceTemplateInRegion"))
            return 0;
        if (i == 0) first = face_template;
        if (!succeeded(ZEVA_MatchFaces(&first, &face_template, &similarity), "ZEVA_MatchFaces")) return 0;
        printf("face %d: centre (%d, %d), width %d, rotation %.1f degrees, similarity to face 1: %.3f\n", i + 1,
               faces[i].centerX, faces[i].centerY, faces[i].width, faces[i].rotation, similarity);
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PICTURE\n", argv[0]);
        return 2;
    }
    if (!succeeded(ZEVA_Initialize(), "ZEVA_Initialize")) return 1;

    /* A load that fails before it creates an image leaves this value, which
     * names no image; one that fails while decoding leaves an empty image
     * that must be freed too. Freeing a handle that names no image does
     * nothing. */
    ZEVA_ImageHandle image = (ZEVA_ImageHandle)-1;
    int ok = succeeded(ZEVA_LoadImageFromFile(&image, argv[1]), "ZEVA_LoadImageFromFile") && report_faces(image);
    ok = succeeded(ZEVA_FreeImage(image), "ZEVA_FreeImage") && ok;
    ok = succeeded(ZEVA_Finalize(), "ZEVA_Finalize") && ok;
    return ok ? 0 : 1;
}
