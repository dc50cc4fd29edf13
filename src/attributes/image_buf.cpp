/*
 * Fills a byte buffer from an image handle in grey 8-bit layout.
 */
#include "attributes/image_buf.h"

template <>
int ImageBuf<uint8_t>::FromImage(ZEVA_ImageHandle handle) {
    int w = 0, h = 0, bytes = 0;
    int rc = ZEVA_GetImageWidth(handle, &w);
    if (rc != ZEVA_SUCCESS) return rc;
    rc = ZEVA_GetImageHeight(handle, &h);
    if (rc != ZEVA_SUCCESS) return rc;
    rc = ZEVA_GetImageBufferSize(handle, &bytes, ZEVA_LAYOUT_GREY8);
    if (rc != ZEVA_SUCCESS) return rc;
    width = w;
    height = h;
    stride = w;
    // Stride is set to the width, so the grey layout is taken as packed rows; a zero size skips
    // the copy call.
    pixels.assign(size_t(bytes > 0 ? bytes : 0), 0);
    if (bytes != 0) rc = ZEVA_SaveImageToBuffer(handle, pixels.data(), ZEVA_LAYOUT_GREY8);
    return rc;
}
