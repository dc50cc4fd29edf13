// Image files and encoded data: the workers behind the exported loaders and
// savers, and the EXIF orientation of loaded JPEG data.
#include "frame/image_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "frame/image_table.h"
#include "frame/overlap.h"
#include "frame/parameters.h"
#include "frame/replace_file.h"
#include "image/decode_limits.h"
#include "image/exif_reader.h"
#include "image/ippi_image.h"
#include "image/regular_file.h"

namespace {

enum FileKind { kUnknown = 0, kJpeg = 1, kPng = 2, kBmp = 3 };

TIppiImageMode LoadMode(bool withAlpha) { return withAlpha ? TIM_RGBA_8U : TIM_RGB_8U; }

// Decodes into a fresh image of the slot's mode and puts it into the slot
// when decode() returns 0. Returns decode()'s result.
template <class Decode>
int DecodeIntoHandle(ZEVA_ImageHandle handle, Decode decode) {
    ippiImgStruct* slot = zeva::FindImage(handle);
    if (!slot) return -1;
    auto image = std::make_unique<TIppiImage>(slot->image->mode);
    const int result = decode(*image);
    if (result == 0) {
        slot = zeva::FindImageForWriting(handle);
        if (slot) zeva::ReplaceImage(slot, std::move(image));
    }
    return result;
}

// A quarter-turn EXIF orientation makes the load hold the decoded picture
// and its turned copy at once; the decoder is told so, so that the two
// together stay within its limit.
int DecodeCopies(const unsigned char* data, unsigned int length) {
    const int orientation = exif_reader::orientation_of(data, length);
    return orientation >= 5 && orientation <= 8 ? 2 : 1;
}

bool EndsWith(const std::string& text, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

int get_image_file_format(unsigned int firstFourBytes) {
    if (firstFourBytes == 0x474E5089u) return kPng;
    const unsigned firstTwo = firstFourBytes & 0xFFFFu;
    switch (firstTwo) {
        case 0x4D42:  // BM
        case 0x4142:  // BA
        case 0x4943:  // CI
        case 0x5043:  // CP
        case 0x4349:  // IC
        case 0x5450:  // PT
            return kBmp;
        case 0xD8FF: return kJpeg;
        default: return kUnknown;
    }
}

bool ReadBinaryFile(const char* path, std::vector<char>& bytes) {
    FILE* file = zeva::open_regular_file(path);
    if (!file) return false;
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long length = ok ? std::ftell(file) : -1;
    ok = ok && length >= 0 && uint64_t(length) < (uint64_t(1) << 32) && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        try {
            bytes.resize(size_t(length));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    if (ok && length > 0) ok = std::fread(bytes.data(), 1, size_t(length), file) == size_t(length);
    std::fclose(file);
    return ok;
}

void EXIFAdjustImageOrientation(unsigned int* image, unsigned char* data, unsigned int length) {
    if (!image) return;
    const int orientation = exif_reader::orientation_of(data, length);
    if (orientation < 2 || orientation > 8) return;
    ippiImgStruct* slot = zeva::FindImageForWriting(*image);
    if (!slot) return;
    TIppiImage& source = *slot->image;
    auto turned = std::make_unique<TIppiImage>(source.mode);
    const int result = ApplyExifOrientation(source, orientation, *turned);
    if (result != 1) return;  // mirrored in place, or no change

    // A quarter turn: the upright picture gets a new handle, created while
    // the old one is still held, so it always differs from the old one.
    ZEVA_ImageHandle fresh = 0;
    if (zeva::CreateImageHandle(&fresh, std::move(turned)) != ZEVA_SUCCESS) return;
    zeva::FreeImageHandle(*image);
    *image = fresh;
}

int _ZEVA_LoadImageFromFile(ZEVA_ImageHandle* handle, const char* path, bool withAlpha) {
    if (!handle || !path) return ZEVA_E_BAD_ARGUMENT;
    // The handle is stored before the path is read again: inside the path's
    // text it would change the path.
    if (zeva::Overlap(zeva::Bytes(handle), zeva::HostBytes{path, std::strlen(path) + 1})) return ZEVA_E_BAD_ARGUMENT;
    unsigned char first[4];
    {
        FILE* file = zeva::open_regular_file(path);
        if (!file) return ZEVA_E_OPEN_INPUT;
        const size_t got = std::fread(first, 1, 4, file);
        std::fclose(file);
        if (got < 4) return ZEVA_E_READ_WRITE;
    }
    const unsigned int firstFour = unsigned(first[0]) | (unsigned(first[1]) << 8) | (unsigned(first[2]) << 16) |
                                   (unsigned(first[3]) << 24);

    ZEVA_ImageHandle created = 0;
    const int status = zeva::CreateImageHandle(&created, LoadMode(withAlpha));
    if (status != ZEVA_SUCCESS) return status;
    *handle = created;

    void* filePath = const_cast<char*>(path);
    switch (get_image_file_format(firstFour)) {
        case kPng:
            return DecodeIntoHandle(created, [&](TIppiImage& img) { return img.LoadFromPngFile(filePath, 0); }) == 0
                       ? ZEVA_SUCCESS
                       : ZEVA_E_MALFORMED_DATA;
        case kBmp:
            return DecodeIntoHandle(created, [&](TIppiImage& img) { return img.LoadFromFile(filePath, 0); }) == 0
                       ? ZEVA_SUCCESS
                       : ZEVA_E_MALFORMED_DATA;
        case kJpeg: {
            std::vector<char> bytes;
            if (!ReadBinaryFile(path, bytes)) return ZEVA_E_READ_WRITE;
            auto* data = reinterpret_cast<unsigned char*>(bytes.data());
            const auto length = static_cast<unsigned int>(bytes.size());
            const zeva::ScopedDecodeCopies copies(DecodeCopies(data, length));
            if (DecodeIntoHandle(created, [&](TIppiImage& img) { return img.LoadFromJpegBuffer(data, length); }) != 0)
                return ZEVA_E_MALFORMED_DATA;
            EXIFAdjustImageOrientation(handle, data, length);
            return ZEVA_SUCCESS;
        }
        default: return ZEVA_E_UNKNOWN_IMAGE_TYPE;
    }
}

int _ZEVA_LoadImageFromPngOrJpgBuffer(ZEVA_ImageHandle* handle, const unsigned char* data, int length,
                                      bool withAlpha) {
    if (!handle || !data) return ZEVA_E_BAD_ARGUMENT;
    if (length <= 3) return ZEVA_E_READ_WRITE;
    // The handle is stored before the bytes are decoded: among them it
    // would change them.
    if (zeva::Overlap(zeva::Bytes(handle), zeva::Bytes(data, length))) return ZEVA_E_BAD_ARGUMENT;
    ZEVA_ImageHandle created = 0;
    const int status = zeva::CreateImageHandle(&created, LoadMode(withAlpha));
    if (status != ZEVA_SUCCESS) return status;
    *handle = created;

    // The decoders only read the host's bytes.
    auto* bytes = const_cast<unsigned char*>(data);
    const auto size = static_cast<unsigned int>(length);
    const bool isJpeg = data[0] == 0xFF && data[1] == 0xD8;
    const zeva::ScopedDecodeCopies copies(isJpeg ? DecodeCopies(bytes, size) : 1);
    const int result = DecodeIntoHandle(created, [&](TIppiImage& img) {
        return isJpeg ? img.LoadFromJpegBuffer(bytes, size) : img.LoadFromPngBuffer(bytes, size);
    });
    if (result != 0) return ZEVA_E_READ_WRITE;
    if (isJpeg) EXIFAdjustImageOrientation(handle, bytes, size);
    return ZEVA_SUCCESS;
}

int SaveImageToFile_C(ZEVA_ImageHandle handle, const char* path, int context) {
    if (!path) return ZEVA_E_BAD_ARGUMENT;
    // Everything that can be checked is checked before the path is touched.
    ippiImgStruct* slot = zeva::FindImage(handle);
    if (!slot) return ZEVA_E_BAD_ARGUMENT;
    TIppiImage& image = *slot->image;
    if (!image.HasPixels()) return ZEVA_E_READ_WRITE;

    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    const bool bmp = lower.size() >= 4 && EndsWith(lower, ".bmp");
    const bool png = !bmp && lower.size() >= 4 && EndsWith(lower, ".png");

    zeva::ReplacementFile output;
    if (!output.open(path)) return ZEVA_E_OPEN_OUTPUT;
    void* temporary = const_cast<char*>(output.temporary_path().c_str());
    const int result = bmp ? image.SaveToFile(temporary, 0)
                       : png ? image.SaveToPngFile(temporary, 0)
                             : image.SaveToJpegFile(temporary, 0, GetJpegQualityForContext(context));
    if (result != 0) return ZEVA_E_READ_WRITE;
    return output.commit() ? ZEVA_SUCCESS : ZEVA_E_OPEN_OUTPUT;
}
