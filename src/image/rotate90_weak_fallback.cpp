// Stand-in for the quarter turn until the imaging layer provides it; the
// real definition replaces this weak one at link time.
#include "image/ippi_image.h"

__attribute__((weak)) int TIppiImage::Rotate90(TIppiImage&, int) { return -1; }
