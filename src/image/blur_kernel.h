// Kernel size of the colour-matching blur for a sigma: sigma * 1.5 rounded
// (ties to even); 3 below 4, otherwise the next odd number.
#pragma once

int BlurKernelSize(float sigma);
