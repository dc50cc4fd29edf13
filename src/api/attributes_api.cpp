// Exported attribute functions: attribute text for a face with its feature
// points, values read back from such a text, and the filter description.
#include <cstring>
#include <string>
#include <vector>

#include "attributes/attribute_request.h"
#include "attributes/attribute_text.h"
#include "attributes/filter_desc.h"
#include "frame/export_guard.h"
#include "frame/number_text.h"
#include "frame/param_text.h"
#include "zeva.h"

// Uses guarded_call, unlike the detection and lookup entry points below, which use exported_call.
// The status it returns is whatever DescribeAttributeFilters returns.
extern "C" ZEVA_API int ZEVA_InitializeAttributeDetection(void) {
    // Runs inside ZEVA_Initialize too, before the library counts as initialised.
    return zeva::guarded_call([] { return zeva::DescribeAttributeFilters(); });
}

// Works in a fixed order: argument checks, request parsing, face codes, text writing, then the
// copy. The caller's buffer is therefore written only after every earlier step has succeeded.
extern "C" ZEVA_API int ZEVA_DetectFacialAttributeUsingFeatures_C(ZEVA_ImageHandle image,
                                                                  const ZEVA_Features* features,
                                                                  const char* attributeNames, char* attributeValues,
                                                                  long long bufferSize, int context) {
    return zeva::exported_call([&]() -> int {
        // Only the three pointers are checked here; the image handle goes on unchanged to
        // ComputeFaceCodes and WriteAttributeText.
        if (!features || !attributeNames || !attributeValues) return ZEVA_E_BAD_ARGUMENT;
        std::vector<std::string> names;
        // A request that does not parse is a bad argument, and no face work is done for it.
        if (!zeva::ParseAttributeRequest(attributeNames, names)) return ZEVA_E_BAD_ARGUMENT;
        zeva::FaceCodes codes;
        // The codes computed from the image and feature points feed WriteAttributeText; any
        // failing status is returned unchanged.
        int rc = zeva::ComputeFaceCodes(image, *features, codes);
        if (rc != ZEVA_SUCCESS) return rc;
        std::string text;
        rc = zeva::WriteAttributeText(image, *features, names, codes, context, text);
        if (rc != ZEVA_SUCCESS) return rc;
        // The text and its NUL must both fit. With bufferSize 10, a text of 9 characters fits (10
        // bytes copied), while one of 10 gives ZEVA_E_SHORT_BUFFER. The casts happen only after
        // bufferSize is known to be positive, so a negative size cannot wrap into a large one.
        if (bufferSize <= 0 || static_cast<unsigned long long>(text.size()) >= static_cast<unsigned long long>(bufferSize))
            return ZEVA_E_SHORT_BUFFER;
        // Copies text.size() + 1 bytes, so the NUL from c_str() ends the output.
        std::memcpy(attributeValues, text.c_str(), text.size() + 1);
        return ZEVA_SUCCESS;
    });
}

// Same as the _C variant, with ZEVA_DEFAULT_CONTEXT as the context.
extern "C" ZEVA_API int ZEVA_DetectFacialAttributeUsingFeatures(ZEVA_ImageHandle image, const ZEVA_Features* features,
                                                                const char* attributeNames, char* attributeValues,
                                                                long long bufferSize) {
    return ZEVA_DetectFacialAttributeUsingFeatures_C(image, features, attributeNames, attributeValues, bufferSize,
                                                     ZEVA_DEFAULT_CONTEXT);
}

// Reads the text as name = value pairs, each ended by ';' or by the end of the text, and returns
// the value of the first pair whose name equals valueName.
extern "C" ZEVA_API int ZEVA_GetValueConfidence(const char* attributeText, const char* valueName, float* value) {
    return zeva::exported_call([&]() -> int {
        if (!attributeText || !valueName || !value) return ZEVA_E_BAD_ARGUMENT;
        // Texts rejected by TextFitsIntPositions are a parse error before any tokenising; the
        // positions below are held in int.
        if (!TextFitsIntPositions(attributeText)) return ZEVA_E_PARSE;
        const std::string text(attributeText);
        int pos = 0, start = 0;
        for (;;) {
            const std::string name = GetToken_attribute(text, pos, start);
            // Running out of tokens where a name should start means no pair matched: this is
            // ZEVA_E_NAME_ABSENT, not a parse error.
            if (name.empty()) return ZEVA_E_NAME_ABSENT;
            if (name == ";") return ZEVA_E_PARSE;
            if (GetToken_attribute(text, pos, start) != "=") return ZEVA_E_PARSE;
            const std::string v = GetToken_attribute(text, pos, start);
            if (v.empty() || v == ";") return ZEVA_E_PARSE;
            const std::string end = GetToken_attribute(text, pos, start);
            // The token after a value must be ';' or nothing, so the last pair may omit its ';'.
            if (!end.empty() && end != ";") return ZEVA_E_PARSE;
            // Every pair is checked for form even when its name does not match, so a malformed
            // pair before the wanted one fails the whole call.
            if (name != valueName) continue;
            // Read as a classic-locale stream reads a float: characters it
            // would leave over are an error, a number it cannot make of
            // them all ("-") is 0.
            float f = 0.f;
            const zeva::NumberScan scan = zeva::ScanFloat(v, f);
            if (!scan.ok) f = 0.f;
            // Leftover characters are an error, so "0.5x" gives ZEVA_E_PARSE. *value is written
            // only when the call succeeds.
            if (scan.used != v.size()) return ZEVA_E_PARSE;
            *value = f;
            return ZEVA_SUCCESS;
        }
    });
}
