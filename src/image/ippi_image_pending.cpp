// Bitmap bridge placeholders until the BMP codec lands.
#include "image/ippi_image.h"

int TIppiImage::LoadFromBitmap(BMP&) { return -1; }
int TIppiImage::SaveToBitmap(BMP&) { return -1; }
