// Loading image files and encoded data into image handles, and saving
// images to files. The exported functions of this family are thin shells
// around these workers; the camera code calls the memory loader directly.
#pragma once

#include <string>
#include <vector>

#include "zeva.h"

// Kind of an image file by its first four bytes, read as a little-endian
// number: 1 JPEG, 2 PNG, 3 BMP family, 0 unknown.
int get_image_file_format(unsigned int firstFourBytes);

// Reads a whole file; false when it cannot be opened or read, or is 4 GiB
// or larger.
bool ReadBinaryFile(const char* path, std::vector<char>& bytes);

int _ZEVA_LoadImageFromFile(ZEVA_ImageHandle* handle, const char* path, bool withAlpha);
int _ZEVA_LoadImageFromPngOrJpgBuffer(ZEVA_ImageHandle* handle, const unsigned char* data, int length,
                                      bool withAlpha);
int SaveImageToFile_C(ZEVA_ImageHandle handle, const char* path, int context);

// Applies the EXIF orientation of JPEG data to the image of *image; a
// quarter turn puts the upright picture into a new handle, frees the old one
// and stores the new one through image.
void EXIFAdjustImageOrientation(unsigned int* image, unsigned char* data, unsigned int length);
