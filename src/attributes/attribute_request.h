// The steps of an attribute request, shared by the exported request, the
// tracker and the tools.
#pragma once

#include <string>
#include <vector>

#include "attributes/lbp_codes.h"
#include "zeva.h"

namespace zeva {

// The crop points and code images of one face.
struct FaceCodes {
    std::vector<TPoint> cropPoints;
    std::vector<Transformer16> transformers;
};

// Splits a request into its names; false for an empty request, an empty
// name before a ";" or an unknown name.
bool ParseAttributeRequest(const char* request, std::vector<std::string>& names);
// The 128 x 128 attribute crop of the face and its code images.
int ComputeFaceCodes(ZEVA_ImageHandle image, const ZEVA_Features& features, FaceCodes& out);
// The attribute text of the requested names.
int WriteAttributeText(ZEVA_ImageHandle image, const ZEVA_Features& features, const std::vector<std::string>& names,
                       const FaceCodes& codes, int context, std::string& text);

}  // namespace zeva
